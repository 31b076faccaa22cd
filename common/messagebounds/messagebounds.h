#pragma once

// What one server message may hold. The managers that take server messages
// (monitoring, patch, package) refuse a larger message before they parse
// it, and refuse a monitor, set, procedure, task or operation whose
// identifier or name is longer than the bound, each with one log line; the
// programs that hand messages to them read no more than one message's
// bound at a time. And what one portal reply may hold.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace MessageBounds {

// One serialized server message, far above any real deploy.
constexpr int kMaxMessageBytes = 16 * 1024 * 1024;

// One identifier or name in a server message.
constexpr int kMaxIdentifierBytes = 4 * 1024;

// One portal reply read into memory (a discovery answer, the answer to an
// upload), far above any real one: a discovery answer for 10 000 packages
// is a few MiB. A reply over it is aborted as it comes and its request
// fails. Downloads go to their file as they come and have no such bound.
constexpr int kMaxPortalReplyBytes = 64 * 1024 * 1024;

// An identifier or name: a single string field named "id" or "name", or
// whose name ends in "Id" or "Name" ("monitorSetId", "alertHandlerId").
inline bool isIdentifierField(const google::protobuf::FieldDescriptor *field)
{
    if (!field || field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING)
        return false;
    const std::string &name = field->name();
    const auto endsWith = [&name](const char *tail) {
        const std::string t(tail);
        return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
    };
    return name == "id" || name == "name" || endsWith("Id") || endsWith("Name");
}

// Why an item is refused for its identifiers, for the log line: the first
// identifier or name of the message itself (not of the messages inside it)
// that is over the bound, as "monitorId is 4097 bytes, over the bound of
// 4096 bytes". Empty when there is none.
inline std::string identifierRefusal(const google::protobuf::Message &message)
{
    const google::protobuf::Descriptor *descriptor = message.GetDescriptor();
    const google::protobuf::Reflection *reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const google::protobuf::FieldDescriptor *field = descriptor->field(i);
        if (!isIdentifierField(field) || !reflection->HasField(message, field))
            continue;
        std::string scratch;
        const std::size_t length = reflection->GetStringReference(message, field, &scratch).size();
        if (length > std::size_t(kMaxIdentifierBytes))
            return field->name() + " is " + std::to_string(length) + " bytes, over the bound of "
                + std::to_string(kMaxIdentifierBytes) + " bytes";
    }
    return std::string();
}

// Removes the items for which refuse(item) is true, keeping the order of
// the others; returns how many went.
template <class T, class Refuse>
int removeItems(google::protobuf::RepeatedPtrField<T> *items, Refuse refuse)
{
    int kept = 0;
    const int count = items->size();
    for (int i = 0; i < count; ++i) {
        if (refuse(items->Get(i)))
            continue;
        if (kept != i)
            items->SwapElements(kept, i);
        ++kept;
    }
    while (items->size() > kept)
        items->RemoveLast();
    return count - kept;
}

namespace detail {

inline std::string elided(std::size_t length)
{
    return "<" + std::to_string(length) + " bytes>";
}

inline void elideLongTexts(google::protobuf::UnknownFieldSet *unknown)
{
    for (int i = 0; i < unknown->field_count(); ++i) {
        google::protobuf::UnknownField *field = unknown->mutable_field(i);
        if (field->type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED
            && field->length_delimited().size() > std::size_t(kMaxIdentifierBytes))
            field->set_length_delimited(elided(field->length_delimited().size()));
        else if (field->type() == google::protobuf::UnknownField::TYPE_GROUP)
            elideLongTexts(field->mutable_group());
    }
}

inline void elideLongTexts(google::protobuf::Message *message)
{
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection *reflection = message->GetReflection();
    std::vector<const FieldDescriptor *> fields;
    reflection->ListFields(*message, &fields);
    for (const FieldDescriptor *field : fields) {
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            std::string scratch;
            if (!field->is_repeated()) {
                const std::size_t length = reflection->GetStringReference(*message, field, &scratch).size();
                if (length > std::size_t(kMaxIdentifierBytes))
                    reflection->SetString(message, field, elided(length));
                continue;
            }
            for (int i = 0; i < reflection->FieldSize(*message, field); ++i) {
                const std::size_t length
                    = reflection->GetRepeatedStringReference(*message, field, i, &scratch).size();
                if (length > std::size_t(kMaxIdentifierBytes))
                    reflection->SetRepeatedString(message, field, i, elided(length));
            }
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (!field->is_repeated()) {
                elideLongTexts(reflection->MutableMessage(message, field));
                continue;
            }
            for (int i = 0; i < reflection->FieldSize(*message, field); ++i)
                elideLongTexts(reflection->MutableRepeatedMessage(message, field, i));
        }
    }
    elideLongTexts(reflection->MutableUnknownFields(message));
}

} // namespace detail

// The text form of a message for a log, with every text in it (known or
// unknown field) that is longer than an identifier's bound shown as
// "<N bytes>": a dump of a message of many megabytes stays small.
inline std::string loggableText(const google::protobuf::Message &message)
{
    std::unique_ptr<google::protobuf::Message> copy(message.New());
    copy->CopyFrom(message);
    detail::elideLongTexts(copy.get());
    return copy->DebugString();
}

} // namespace MessageBounds
