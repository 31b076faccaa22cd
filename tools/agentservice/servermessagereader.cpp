/*
 * Loads a serialized FileDescriptorSet into a protobuf DescriptorPool and turns text-format
 * messages into their binary encoding through a DynamicMessageFactory built on that pool. load has
 * to succeed before textToBinary is useful; until then textToBinary fails with "no schema loaded".
 * Alongside the pool, load fills a table from each top-level message's short name to its
 * package-qualified name, so a caller may name a type either way. Every failure leaves its reason
 * in m_error, and the methods return only true or false.
 */
#include "servermessagereader.h"

#include <QFile>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <memory>

using namespace google::protobuf;

namespace {
class CollectErrors : public io::ErrorCollector
{
public:
    void AddError(int line, int column, const std::string &message) override
    {
        if (text.isEmpty())
            text = QStringLiteral("line %1 column %2: %3")
                       .arg(line + 1).arg(column + 1).arg(QString::fromStdString(message));
    }
    QString text;
};
} // namespace

ServerMessageReader::ServerMessageReader() = default;
ServerMessageReader::~ServerMessageReader() = default;

bool ServerMessageReader::load(const QString &descriptorSetFile)
{
    QFile file(descriptorSetFile);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read %1").arg(descriptorSetFile);
        return false;
    }
    FileDescriptorSet set;
    const QByteArray bytes = file.readAll();
    if (!set.ParseFromArray(bytes.constData(), bytes.size())) {
        m_error = QStringLiteral("%1 is no descriptor set").arg(descriptorSetFile);
        return false;
    }
    auto pool = std::make_unique<DescriptorPool>();
    // Files are built in the order the set lists them, and BuildFile fails for a file whose
    // imports are not yet in the pool. A set must therefore list each file after the ones it
    // imports.
    for (const FileDescriptorProto &proto : set.file()) {
        for (const DescriptorProto &message : proto.message_type()) {
            const QString shortName = QString::fromStdString(message.name());
            // Only top-level message types get a short name, and nested types are not recorded.
            // When two packages share a short name, insert keeps the full name from the later
            // file.
            m_shortNames.insert(shortName, proto.package().empty()
                                    ? shortName
                                    : QString::fromStdString(proto.package()) + '.' + shortName);
        }
        // On failure the partly built pool is discarded, and any pool from an earlier successful
        // load stays in use.
        if (!pool->BuildFile(proto)) {
            m_error = QStringLiteral("schema %1 does not build")
                          .arg(QString::fromStdString(proto.name()));
            return false;
        }
    }
    // The factory holds a raw pointer to the pool, and moving the unique_ptr keeps that address
    // valid. Replacing m_factory before m_pool destroys an older factory while the pool it points
    // at still exists.
    m_factory = std::make_unique<DynamicMessageFactory>(pool.get());
    m_pool = std::move(pool);
    return true;
}

bool ServerMessageReader::textToBinary(const QString &messageName, const QByteArray &text,
                                       QByteArray *out)
{
    if (!m_pool) {
        m_error = QStringLiteral("no schema loaded");
        return false;
    }
    const std::string name = messageName.toStdString();
    const Descriptor *type = m_pool->FindMessageTypeByName(name);
    // The full name is tried first, then the short-name table. A type MsgKEL in package p is found
    // as "p.MsgKEL" either way.
    if (!type && m_shortNames.contains(messageName))
        type = m_pool->FindMessageTypeByName(m_shortNames.value(messageName).toStdString());
    if (!type) {
        m_error = QStringLiteral("the schema has no message %1").arg(messageName);
        return false;
    }
    std::unique_ptr<Message> message(m_factory->GetPrototype(type)->New());
    TextFormat::Parser parser;
    CollectErrors errors;
    parser.RecordErrorsTo(&errors);
    if (!parser.ParseFromString(text.toStdString(), message.get())) {
        m_error = QStringLiteral("text of %1 does not parse: %2").arg(messageName, errors.text);
        return false;
    }
    std::string bytes;
    // SerializeToString checks that required fields are set, so text that parses but leaves one
    // unset fails here.
    if (!message->SerializeToString(&bytes)) {
        m_error = QStringLiteral("%1 does not serialize").arg(messageName);
        return false;
    }
    *out = QByteArray(bytes.data(), int(bytes.size()));
    return true;
}
