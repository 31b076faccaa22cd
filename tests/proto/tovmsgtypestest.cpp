// The monitoring message set: its shape, its byte form and how it treats
// what it does not know. Other components compare serialized monitor sets
// byte for byte and hand procedure rules to another process, so the byte
// form is checked for every message of the set.

#include "msgtypes.pb.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include <QtTest>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::internal::WireFormatLite;

namespace {

const FileDescriptor *schemaFile()
{
    // Calling descriptor() on a generated type makes sure this file is built into the generated
    // pool, so newMessage can then find its types by name.
    return TovProtoMessage::MsgTOV::descriptor()->file();
}

std::unique_ptr<Message> newMessage(const QString &name)
{
    // The name is relative to the package, and nested types use a dot. For example,
    // "MsgProcedureRule.MsgScriptPilot" is looked up as
    // "TovProtoMessage.MsgProcedureRule.MsgScriptPilot".
    const Descriptor *d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
        "TovProtoMessage." + name.toStdString());
    // An unknown name gives null, which is why every caller checks the pointer with QVERIFY before
    // use.
    if (!d)
        return nullptr;
    // New() on the generated prototype creates an empty instance of the generated class, and the
    // caller owns it.
    return std::unique_ptr<Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

std::string fromHex(const QByteArray &hex)
{
    return QByteArray::fromHex(hex).toStdString();
}

QByteArray toHex(const std::string &bytes)
{
    // toHex writes lowercase, so every expected hex literal in this test must be lowercase too.
    return QByteArray::fromStdString(bytes).toHex();
}

// This is a depth-first walk that records each parent before its nested messages, at any depth.
// Nested enums are not collected.
void collectMessages(const Descriptor *d, std::vector<const Descriptor *> *out)
{
    out->push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i)
        collectMessages(d->nested_type(i), out);
}

std::vector<const Descriptor *> allMessages()
{
    // The 44 top-level messages plus their three nested ones make the 47 that everyMessage_data
    // checks.
    std::vector<const Descriptor *> out;
    for (int i = 0; i < schemaFile()->message_type_count(); ++i)
        collectMessages(schemaFile()->message_type(i), &out);
    return out;
}

WireFormatLite::WireType wireTypeOf(const FieldDescriptor *f)
{
    // FieldDescriptor::Type and WireFormatLite::FieldType share their numbering, so the cast is
    // valid. The result is the unpacked wire type, which is how this schema writes repeated enums,
    // as the "repeated enumeration unpacked" row shows.
    return WireFormatLite::WireTypeForFieldType(
        static_cast<WireFormatLite::FieldType>(f->type()));
}

// Sets every field (two elements for a repeated one) with distinct values,
// walking the fields from the highest number down so that the byte form
// cannot follow the order of the calls, and adds unknown fields: high
// numbers of every wire type and field 1 under a wire type of its own.
void fill(Message *m, int *seed)
{
    const Descriptor *d = m->GetDescriptor();
    const Reflection *r = m->GetReflection();
    for (int i = d->field_count() - 1; i >= 0; --i) {
        const FieldDescriptor *f = d->field(i);
        const int count = f->is_repeated() ? 2 : 1;
        for (int k = 0; k < count; ++k) {
            // The seed is shared across nested calls, so every value in the whole tree is
            // distinct. The first value is 1, because the seed starts at 0 and is incremented
            // first.
            const int v = ++*seed;
            switch (f->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
                // negative values take ten bytes on the wire
                f->is_repeated() ? r->AddInt32(m, f, -v) : r->SetInt32(m, f, -v);
                break;
            case FieldDescriptor::CPPTYPE_INT64:
                // The shift moves the value above 32 bits, so a narrowed value would show. For
                // example, v = 1 gives 8589934592.
                f->is_repeated() ? r->AddInt64(m, f, int64_t(v) << 33)
                                 : r->SetInt64(m, f, int64_t(v) << 33);
                break;
            case FieldDescriptor::CPPTYPE_UINT32:
                // Values near the top of the uint32 range take five varint bytes.
                f->is_repeated() ? r->AddUInt32(m, f, 0xffffff00u + v)
                                 : r->SetUInt32(m, f, 0xffffff00u + v);
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                // false is written too once the field is present
                f->is_repeated() ? r->AddBool(m, f, v % 2) : r->SetBool(m, f, v % 2);
                break;
            case FieldDescriptor::CPPTYPE_STRING: {
                // Each string carries a two-byte UTF-8 sequence, so non-ASCII text passes through
                // every parse and copy.
                const std::string s = "t\xc3\xa9xt-" + std::to_string(v);
                f->is_repeated() ? r->AddString(m, f, s) : r->SetString(m, f, s);
                break;
            }
            case FieldDescriptor::CPPTYPE_ENUM: {
                const EnumDescriptor *e = f->enum_type();
                // Taking v modulo the value count picks a declared value by index, so fill never
                // produces an undeclared number.
                const auto *value = e->value(v % e->value_count());
                f->is_repeated() ? r->AddEnum(m, f, value) : r->SetEnum(m, f, value);
                break;
            }
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // Each nested message gets its fields and its own unknown fields, so unknown data
                // sits at every level, not only at the top.
                fill(f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f), seed);
                break;
            // Any C++ type not handled above, such as float or double, fails the test. QFAIL
            // returns from fill itself.
            default:
                QFAIL(qPrintable(QStringLiteral("field type not covered: %1")
                                     .arg(QString::fromStdString(f->full_name()))));
            }
        }
    }
    // Exactly five unknown fields are added at this level, and everyMessage counts them. Numbers
    // 1000 to 1003 must stay above every declared number for them to stay unknown.
    google::protobuf::UnknownFieldSet *unknown = r->MutableUnknownFields(m);
    unknown->AddVarint(1000, uint64_t(++*seed));
    unknown->AddLengthDelimited(1001, "unknown \xe2\x82\xac");
    unknown->AddFixed32(1002, 0xdeadbeefu);
    unknown->AddFixed64(1003, 0x0123456789abcdefull);
    // Field 1 written as fixed32 never matches a declared field 1, so a parse keeps it in the
    // unknown set.
    unknown->AddFixed32(1, 0x01020304u); // a known number under a foreign wire type
}

// One top-level field occurrence as it appears on the wire. Its bytes hold both the tag and the
// payload, so joining chunks in any order gives a parseable message.
struct Chunk
{
    int number;
    // This is true only when the number is declared and the wire type matches the declaration.
    bool known;
    std::string bytes;
};

// Splits a serialized message into its top-level fields as they appear.
bool splitFields(const std::string &bytes, const Descriptor *d, std::vector<Chunk> *out)
{
    google::protobuf::io::CodedInputStream in(
        reinterpret_cast<const uint8_t *>(bytes.data()), int(bytes.size()));
    while (true) {
        const int begin = in.CurrentPosition();
        // ReadTag returns 0 both at the end of input and for a literal zero tag. The position
        // check tells a clean end from a zero tag in the middle.
        const uint32_t tag = in.ReadTag();
        if (tag == 0)
            return in.CurrentPosition() == int(bytes.size());
        // SkipField moves past the payload, including a whole length-delimited body. It fails on
        // truncated data or a stray end-group tag.
        if (!WireFormatLite::SkipField(&in, tag))
            return false;
        const int number = int(WireFormatLite::GetTagFieldNumber(tag));
        const FieldDescriptor *f = d->FindFieldByNumber(number);
        const bool known = f && wireTypeOf(f) == WireFormatLite::GetTagWireType(tag);
        // The substring runs from before the tag to after the payload.
        out->push_back({number, known,
                        bytes.substr(size_t(begin), size_t(in.CurrentPosition() - begin))});
    }
}

} // namespace

// Qt Test runs each slot in its declaration order, and a slot named X_data supplies the rows for
// the slot X.
class MsgTypesTest : public QObject
{
    Q_OBJECT

private slots:
    void fileFrame();
    void noOptionsDefaultsOrRequiredFields();
    void fieldNumbers_data();
    void fieldNumbers();
    void enumValues_data();
    void enumValues();
    void everyMessage_data();
    void everyMessage();
    void wireForm_data();
    void wireForm();
    void undeclaredValuesKeptAsUnknown_data();
    void undeclaredValuesKeptAsUnknown();
    void readsDefaults();
    void malformedInputFails_data();
    void malformedInputFails();
    void monitorSetBytesFollowContent();
};

// The file-level shape is pinned: its name, package, proto2 syntax, no imports, extensions or
// services, and exact message and enum counts.
void MsgTypesTest::fileFrame()
{
    const FileDescriptor *file = schemaFile();
    QCOMPARE(QString::fromStdString(file->name()), QStringLiteral("msgtypes.proto"));
    QCOMPARE(QString::fromStdString(file->package()), QStringLiteral("TovProtoMessage"));
    QCOMPARE(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    QCOMPARE(file->dependency_count(), 0);
    QCOMPARE(file->message_type_count(), 44);
    QCOMPARE(file->enum_type_count(), 6);
    QCOMPARE(file->extension_count(), 0);
    QCOMPARE(file->service_count(), 0);

    std::set<std::string> nested;
    int nestedEnums = 0;
    // Checking every message, nested ones included, for zero oneofs means each field has its own
    // presence rather than sharing it with others.
    for (const Descriptor *d : allMessages()) {
        if (d->containing_type())
            nested.insert(d->full_name());
        nestedEnums += d->enum_type_count();
        QCOMPARE(d->oneof_decl_count(), 0);
    }
    const std::set<std::string> expected{"TovProtoMessage.MsgMonitorSet.MetricsSettings",
                                         "TovProtoMessage.MsgProcedureRule.Variable",
                                         "TovProtoMessage.MsgProcedureRule.MsgScriptPilot"};
    QVERIFY(nested == expected);
    // Eighteen enums are declared inside messages, on top of the six at file level.
    QCOMPARE(nestedEnums, 18);

    // generated names of the nested types
    QCOMPARE(QString::fromStdString(TovProtoMessage::MsgMonitorSet_MetricsSettings::descriptor()->name()),
             QStringLiteral("MetricsSettings"));
    QCOMPARE(QString::fromStdString(TovProtoMessage::MsgProcedureRule_MsgScriptPilot::descriptor()->full_name()),
             QStringLiteral("TovProtoMessage.MsgProcedureRule.MsgScriptPilot"));
}

void MsgTypesTest::noOptionsDefaultsOrRequiredFields()
{
    google::protobuf::FileDescriptorProto proto;
    // Descriptors always hand back an options object, so presence can only be asked of the
    // FileDescriptorProto copy.
    schemaFile()->CopyTo(&proto);
    QVERIFY(!proto.has_options());
    for (const auto &e : proto.enum_type())
        QVERIFY2(!e.has_options(), e.name().c_str());

    // An explicit stack reaches nested messages at any depth. Visiting order does not matter,
    // because only flags and a total are checked.
    std::vector<const google::protobuf::DescriptorProto *> pending;
    for (const auto &m : proto.message_type())
        pending.push_back(&m);
    int fields = 0;
    while (!pending.empty()) {
        const google::protobuf::DescriptorProto *m = pending.back();
        pending.pop_back();
        QVERIFY2(!m->has_options(), m->name().c_str());
        for (const auto &e : m->enum_type())
            QVERIFY2(!e.has_options(), e.name().c_str());
        for (const auto &f : m->field()) {
            ++fields;
            const QByteArray where = QByteArray::fromStdString(m->name() + "." + f.name());
            QVERIFY2(!f.has_options(), where.constData());
            // With no explicit defaults, absent fields read as zero, empty or the first enum
            // value, which readsDefaults relies on.
            QVERIFY2(!f.has_default_value(), where.constData());
            // With no required fields, a parse never fails for something missing, and everyMessage
            // can parse empty bytes.
            QVERIFY2(f.label() != google::protobuf::FieldDescriptorProto::LABEL_REQUIRED,
                     where.constData());
        }
        for (const auto &n : m->nested_type())
            pending.push_back(&n);
    }
    // The count covers every field of all 47 messages, so adding or removing a field anywhere
    // changes it.
    QCOMPARE(fields, 188);
}

void MsgTypesTest::fieldNumbers_data()
{
    // Message names are relative to the package. Field names are as declared, not the lowercase
    // C++ accessors. The type is a full name for message and enum fields and the scalar type name
    // otherwise.
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("repeated");
    QTest::addColumn<QString>("type");

    QTest::newRow("load rule condition") << "MsgLoadGaugeRule" << "relationalCondition" << 3 << false << "TovProtoMessage.TovRelationalOperator";
    QTest::newRow("memory rule condition") << "MsgRAMMonitorRule" << "relationalCondition" << 3 << false << "TovProtoMessage.TovRelationalOperator";
    QTest::newRow("folder rule operator") << "MsgDirGaugeRule" << "relationalOperator" << 3 << false << "TovProtoMessage.TovRelationalOperator";
    QTest::newRow("folder threshold") << "MsgDirGaugeRule" << "folderSizeThreshold" << 2 << false << "int64";
    QTest::newRow("event rule") << "MsgMonitorRule" << "msgEventMonitorRule" << 13 << false << "TovProtoMessage.MsgEventMonitorRule";
    QTest::newRow("web page rule") << "MsgMonitorRule" << "msgSiteWatchRule" << 14 << false << "TovProtoMessage.MsgSiteWatchRule";
    QTest::newRow("online rule") << "MsgMonitorRule" << "msgOnlineMonitorRule" << 15 << false << "TovProtoMessage.MsgOnlineMonitorRule";
    QTest::newRow("online rule name") << "MsgOnlineMonitorRule" << "name" << 8 << false << "string";
    QTest::newRow("monitor list") << "MsgMonitorSet" << "msgMonitorList" << 3 << true << "TovProtoMessage.MsgMonitor";
    QTest::newRow("metrics settings") << "MsgMonitorSet" << "metricsSettings" << 5 << false << "TovProtoMessage.MsgMonitorSet.MetricsSettings";
    QTest::newRow("runner") << "MsgProcedureRule" << "runner" << 7 << false << "TovProtoMessage.MsgProcedureRule.MsgScriptPilot";
    QTest::newRow("rule launcher") << "MsgProcedureRule" << "launcherId" << 6 << false << "uint32";
    // created_at keeps its underscore, and FindFieldByName matches only the declared spelling.
    QTest::newRow("created at") << "MsgProcedureRule" << "created_at" << 3 << false << "uint32";
    QTest::newRow("user list") << "MsgProcedureRule.MsgScriptPilot" << "userList" << 2 << true << "string";
    QTest::newRow("remediation") << "MsgMonitorTask" << "autoRemediationState" << 4 << false << "bool";
    QTest::newRow("task name") << "MsgMonitorTask" << "name" << 5 << false << "string";
    QTest::newRow("days of month") << "MsgSchedule" << "dayOfMonth" << 6 << true << "TovProtoMessage.MsgSchedule.DayOfMonth";
    QTest::newRow("operation") << "MsgTOV" << "operationType" << 3 << false << "TovProtoMessage.MsgTOV.TovOperationType";
    QTest::newRow("process reading") << "MsgMonitorData" << "msgTaskWatchData" << 3 << false << "TovProtoMessage.MsgTaskWatchData";
    QTest::newRow("busy reading") << "MsgMonitorData" << "msgBusyWatchData" << 13 << false << "TovProtoMessage.MsgBusyWatchData";
    QTest::newRow("alert events") << "MsgMonitorSetAlert" << "monitorEvent" << 4 << true << "TovProtoMessage.MsgMonitorEvent";
    QTest::newRow("last communication") << "MsgAdditionalInfo" << "lastCommunicationTime" << 12 << false << "string";
    QTest::newRow("gateway ping") << "MsgAdditionalInfo" << "pingGateway" << 10 << false << "bool";
    QTest::newRow("reply set id") << "MsgProcedureReply" << "monitorsetId" << 10 << false << "string";
    // launcherId is int32 here but uint32 in MsgProcedureRule, so the same negative value has
    // different bytes in the two messages.
    QTest::newRow("reply launcher") << "MsgProcedureReply" << "launcherId" << 11 << false << "int32";
    QTest::newRow("reply profile") << "MsgProcedureReply" << "profileId" << 12 << false << "int32";
    QTest::newRow("reply result") << "MsgTOVReply" << "procedureResult" << 5 << false << "TovProtoMessage.MsgProcedureReply";
    QTest::newRow("reply metrics") << "MsgTOVReply" << "sdTicketInfo" << 6 << false << "TovProtoMessage.MsgAdditionalInfo";
}

void MsgTypesTest::fieldNumbers()
{
    QFETCH(QString, message);
    QFETCH(QString, field);
    QFETCH(int, number);
    QFETCH(bool, repeated);
    QFETCH(QString, type);

    const auto prototype = newMessage(message);
    QVERIFY(prototype);
    const FieldDescriptor *f = prototype->GetDescriptor()->FindFieldByName(field.toStdString());
    QVERIFY2(f, "no field of that name");
    QCOMPARE(f->number(), number);
    QCOMPARE(f->is_repeated(), repeated);
    QString actualType;
    // message_type and enum_type are non-null only for their own kinds. type_name gives the
    // lowercase scalar name, such as "int64".
    if (f->message_type())
        actualType = QString::fromStdString(f->message_type()->full_name());
    else if (f->enum_type())
        actualType = QString::fromStdString(f->enum_type()->full_name());
    else
        actualType = QString::fromLatin1(f->type_name());
    QCOMPARE(actualType, type);
}

void MsgTypesTest::enumValues_data()
{
    // count is the total number of declared values. names and numbers are a sample paired by
    // index, with the default listed first, and undeclared holds numbers that must not resolve.
    QTest::addColumn<QString>("enumName");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<int>>("numbers");
    QTest::addColumn<QList<int>>("undeclared");

    // Sixteen values are declared but only nine are sampled. 14 and 99 sit in the gaps, and 100
    // and 101 follow them.
    QTest::newRow("plug-in types")
        << "TovPluginType" << 16
        << QStringList{"Unknown_Plugin", "CPU_Monitor", "FolderSize_Monitor", "Process_Monitor",
                       "WebPage_Monitor", "EventLog_Monitor", "Online_Monitor", "Python_Procedure",
                       "Python_Procedure2"}
        << QList<int>{0, 1, 6, 7, 11, 12, 13, 100, 101} << QList<int>{14, 99, 102};
    QTest::newRow("threshold prefixes")
        << "TovThresholdValueType" << 3 << QStringList{"THRESH_UNKNOWN", "THRES_EXACT", "THRES_PERCENTAGE"}
        << QList<int>{0, 1, 2} << QList<int>{};
    // The levels are spaced out, so numbers 1 to 5 are not levels and must come through as
    // unknown.
    QTest::newRow("event levels")
        << "MsgEventMonitorRule.EventLevelID" << 6
        << QStringList{"LEVEL_UNKNOWN", "LEVEL_CRITICAL_ERROR", "LEVEL_ERROR", "LEVEL_WARNING",
                       "LEVEL_INFORMATION", "LEVEL_VERBOSE"}
        << QList<int>{0, 30, 40, 50, 80, 100} << QList<int>{1, 2, 3, 4, 5};
    // This enum has no zero value. Its default is SYSTEM (1), and a 0 on the wire is treated as
    // undeclared.
    QTest::newRow("runner types")
        << "MsgProcedureRule.MsgScriptPilot.Type" << 3 << QStringList{"SYSTEM", "LOGGED_IN", "LISTED"}
        << QList<int>{1, 2, 3} << QList<int>{0};
    QTest::newRow("weekdays")
        << "MsgSchedule.Day" << 8 << QStringList{"WEEK_DAY_UNKNOWN", "MONDAY", "SUNDAY"}
        << QList<int>{0, 1, 7} << QList<int>{8};
    // There are 33 values: the unknown 0, DAY_1 to DAY_31, then DAY_LAST at 33. Number 32 is
    // skipped.
    QTest::newRow("days of month")
        << "MsgSchedule.DayOfMonth" << 33 << QStringList{"MONTH_DAY_UNKNOWN", "DAY_1", "DAY_31", "DAY_LAST"}
        << QList<int>{0, 1, 31, 33} << QList<int>{32};
    QTest::newRow("procedure states")
        << "MsgProcedureReply.TovProcedureStatus" << 5
        << QStringList{"STATUS_UNKNOWN", "PROCEDURE_STARTED", "PROCEDURE_INPROGRESS",
                       "PROCEDURE_FINISHED_SUCCESS", "PROCEDURE_FINISHED_FAIL"}
        << QList<int>{0, 1, 2, 3, 4} << QList<int>{};
    QTest::newRow("disk working type")
        << "MsgDiskSpaceMonitorRule.TovDiskSpaceWorkingType" << 4
        << QStringList{"Unknown", "SystemLeft", "TotalLeft", "SystemChange"} << QList<int>{0, 1, 2, 3}
        << QList<int>{};
}

void MsgTypesTest::enumValues()
{
    QFETCH(QString, enumName);
    QFETCH(int, count);
    QFETCH(QStringList, names);
    QFETCH(QList<int>, numbers);
    QFETCH(QList<int>, undeclared);

    // Nested enums are looked up through their containing messages with dots, such as
    // "TovProtoMessage.MsgSchedule.Day".
    const EnumDescriptor *e = google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(
        "TovProtoMessage." + enumName.toStdString());
    QVERIFY(e);
    QCOMPARE(e->value_count(), count);
    // the first declared value is the default
    QCOMPARE(e->value(0)->number(), numbers.first());
    for (int i = 0; i < names.size(); ++i) {
        const auto *value = e->FindValueByName(names.at(i).toStdString());
        QVERIFY2(value, qPrintable(names.at(i)));
        QCOMPARE(value->number(), numbers.at(i));
    }
    for (int number : undeclared)
        QVERIFY2(!e->FindValueByNumber(number), qPrintable(QString::number(number)));
}

void MsgTypesTest::everyMessage_data()
{
    QTest::addColumn<QString>("message");
    const auto messages = allMessages();
    // The count guards against a message being added or removed without its row here.
    QCOMPARE(int(messages.size()), 47);
    for (const Descriptor *d : messages) {
        // section('.', 1) drops only the package. For example,
        // "TovProtoMessage.MsgProcedureRule.Variable" gives the row "MsgProcedureRule.Variable".
        const QString name = QString::fromStdString(d->full_name()).section('.', 1);
        QTest::newRow(qPrintable(name)) << name;
    }
}

// Every message: empty bytes read as all fields absent; a full message with
// unknown fields survives parse, copy and merge byte for byte; its fields
// come out in ascending number order, then the unknown fields as held; and
// the same content given in another order writes the same bytes.
void MsgTypesTest::everyMessage()
{
    QFETCH(QString, message);

    auto empty = newMessage(message);
    QVERIFY(empty);
    QVERIFY(empty->ParseFromString(std::string()));
    std::vector<const FieldDescriptor *> present;
    empty->GetReflection()->ListFields(*empty, &present);
    QVERIFY(present.empty());
    // An empty message writes no bytes, since nothing is present.
    QVERIFY(empty->SerializeAsString().empty());

    auto original = newMessage(message);
    int seed = 0;
    fill(original.get(), &seed);
    const std::string bytes = original->SerializeAsString();
    // The computed size must match the written length, unknown fields included.
    QCOMPARE(original->ByteSizeLong(), bytes.size());

    auto parsed = newMessage(message);
    QVERIFY(parsed->ParseFromString(bytes));
    QCOMPARE(toHex(parsed->SerializeAsString()), toHex(bytes));
    // There are five unknowns at the top level: the four high numbers and field 1 under fixed32.
    // Nested unknowns travel inside their parents' payloads.
    QCOMPARE(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 5);

    auto copied = newMessage(message);
    // Copying and merging into an empty message must both carry the unknown fields along
    // unchanged.
    copied->CopyFrom(*parsed);
    QCOMPARE(toHex(copied->SerializeAsString()), toHex(bytes));
    auto merged = newMessage(message);
    merged->MergeFrom(*parsed);
    QCOMPARE(toHex(merged->SerializeAsString()), toHex(bytes));

    std::vector<Chunk> chunks;
    QVERIFY(splitFields(bytes, original->GetDescriptor(), &chunks));
    int lastKnown = 0;
    bool unknownSeen = false;
    for (const Chunk &c : chunks) {
        if (c.known) {
            QVERIFY2(!unknownSeen, "a known field after the unknown ones");
            // Using >= lets the elements of a repeated field, which share a number, sit next to
            // each other.
            QVERIFY2(c.number >= lastKnown, "fields out of number order");
            lastKnown = c.number;
        } else {
            unknownSeen = true;
        }
    }
    QCOMPARE(int(std::count_if(chunks.begin(), chunks.end(), [](const Chunk &c) { return !c.known; })), 5);

    // unknown fields first, then the known ones from the highest number down
    // (elements of a repeated field stay in their order)
    std::vector<Chunk> shuffled;
    std::copy_if(chunks.begin(), chunks.end(), std::back_inserter(shuffled),
                 [](const Chunk &c) { return !c.known; });
    std::vector<Chunk> known;
    std::copy_if(chunks.begin(), chunks.end(), std::back_inserter(known),
                 [](const Chunk &c) { return c.known; });
    // stable_sort keeps the elements of a repeated field in their order, because swapping them
    // would change the content rather than only the layout.
    std::stable_sort(known.begin(), known.end(),
                     [](const Chunk &a, const Chunk &b) { return a.number > b.number; });
    shuffled.insert(shuffled.end(), known.begin(), known.end());
    std::string reordered;
    for (const Chunk &c : shuffled)
        reordered += c.bytes;
    // This confirms the parser really received a different byte order before it writes the fields
    // back in number order with the unknowns last.
    QVERIFY(reordered != bytes);
    auto fromReordered = newMessage(message);
    QVERIFY(fromReordered->ParseFromString(reordered));
    QCOMPARE(toHex(fromReordered->SerializeAsString()), toHex(bytes));
}

void MsgTypesTest::wireForm_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("hex");

    // 58 is field 11 with wire type 0 (11 << 3 = 88). -1 is sign-extended to 64 bits, giving nine
    // ff bytes and a final 01.
    QTest::newRow("negative int32 takes ten bytes")
        << "MsgProcedureReply" << "launcherId: -1" << QByteArray("58ffffffffffffffffff01");
    // Although the text gives 14 first, field 13 (6a) is written before field 14 (72), each with
    // an empty body.
    QTest::newRow("rule fields 13 and 14")
        << "MsgMonitorRule" << "msgSiteWatchRule {} msgEventMonitorRule {}" << QByteArray("6a007200");
    // 2a is field 5 with a two-byte body. Its 08 00 is field 1 holding false, which is written
    // because it was set.
    QTest::newRow("absent false is not written, present false is")
        << "MsgMonitorSet" << "metricsSettings { performance: false }" << QByteArray("2a020800");
    // 10 is field 2 with wire type 0, and 0x64 = 100 is LEVEL_VERBOSE.
    QTest::newRow("spaced event level")
        << "MsgEventMonitorRule" << "eventLevel: LEVEL_VERBOSE" << QByteArray("1064");
    // Each element gets its own tag: 28 for field 5, and 30 for field 6 with 0x21 = 33.
    QTest::newRow("repeated enumeration unpacked")
        << "MsgSchedule" << "day: MONDAY day: SUNDAY dayOfMonth: DAY_LAST" << QByteArray("280128073021");
    // 3a is field 7. Its 08 01 writes SYSTEM (1) even though that is the default, because the
    // field is present.
    QTest::newRow("runner type written when set to its default")
        << "MsgProcedureRule" << "runner { type: SYSTEM }" << QByteArray("3a020801");
    QTest::newRow("text is UTF-8")
        << "MsgEventTime" << "timeZone: \"\\303\\251\"" << QByteArray("1202c3a9");
    // mdmToken (field 1) comes out before procedureResult (field 5), even though the text gives it
    // last.
    QTest::newRow("procedure reply in field 5")
        << "MsgTOVReply" << "procedureResult { status: PROCEDURE_STARTED } mdmToken: \"t\""
        << QByteArray("0a01742a022801");
}

void MsgTypesTest::wireForm()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    QFETCH(QByteArray, hex);

    auto m = newMessage(message);
    QVERIFY(m);
    // Text parsing fails on an unknown field or value name, so each row also checks those names.
    QVERIFY(google::protobuf::TextFormat::ParseFromString(text.toStdString(), m.get()));
    QCOMPARE(toHex(m->SerializeAsString()), hex);
}

void MsgTypesTest::undeclaredValuesKeptAsUnknown_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("stored");      // 0: absent; else list size
    QTest::addColumn<QByteArray>("output"); // empty: same as input

    // 10 0e is field 2 holding 14, which TovPluginType does not declare.
    QTest::newRow("plug-in type 14") << "MsgMonitor" << QByteArray("100e") << "pluginType" << 0 << QByteArray();
    QTest::newRow("plug-in type 102") << "MsgMonitor" << QByteArray("1066") << "pluginType" << 0 << QByteArray();
    QTest::newRow("event level 3") << "MsgEventMonitorRule" << QByteArray("1003") << "eventLevel" << 0 << QByteArray();
    QTest::newRow("runner type 0") << "MsgProcedureRule.MsgScriptPilot" << QByteArray("0800") << "type" << 0 << QByteArray();
    QTest::newRow("operation 7") << "MsgTOV" << QByteArray("1807") << "operationType" << 0 << QByteArray();
    QTest::newRow("set state 3") << "MsgMonitorSetAlert" << QByteArray("2803") << "status" << 0 << QByteArray();
    // The known field 1 is written first and the unknown varint after it, so the output reorders
    // the input.
    QTest::newRow("unknown after a known field")
        << "MsgMonitor" << QByteArray("100e0a0161") << "pluginType" << 0 << QByteArray("0a0161100e");
    // 32 leaves the list for the unknown set while 33 stays in it, so the known 30 21 is written
    // before the unknown 30 20.
    QTest::newRow("day of month 32 leaves the list")
        << "MsgSchedule" << QByteArray("30203021") << "dayOfMonth" << 1 << QByteArray("30213020");
    // 08 is field 1 as a varint, but monitorId is text, so the mismatch goes to the unknown set
    // and the field stays absent.
    QTest::newRow("text field sent as varint")
        << "MsgMonitor" << QByteArray("0805") << "monitorId" << 0 << QByteArray();
    // 1d is field 3 with wire type fixed32, which does not match the message field there.
    QTest::newRow("message field sent as fixed32")
        << "MsgMonitor" << QByteArray("1d01020304") << "msgMonitorRule" << 0 << QByteArray();
}

void MsgTypesTest::undeclaredValuesKeptAsUnknown()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, input);
    QFETCH(QString, field);
    QFETCH(int, stored);
    QFETCH(QByteArray, output);

    auto m = newMessage(message);
    QVERIFY(m);
    QVERIFY(m->ParseFromString(fromHex(input)));
    const FieldDescriptor *f = m->GetDescriptor()->FindFieldByName(field.toStdString());
    QVERIFY(f);
    // Presence is checked for a singular field and the element count for a repeated one.
    if (f->is_repeated())
        QCOMPARE(m->GetReflection()->FieldSize(*m, f), stored);
    else
        QCOMPARE(m->GetReflection()->HasField(*m, f), stored != 0);
    // An empty output column means reserialization must reproduce the input exactly.
    QCOMPARE(toHex(m->SerializeAsString()), output.isEmpty() ? input : output);
}

void MsgTypesTest::readsDefaults()
{
    TovProtoMessage::MsgMonitor monitor;
    // The undeclared 14 leaves the field absent, so the getter gives the default.
    QVERIFY(monitor.ParseFromString(fromHex("100e")));
    QCOMPARE(monitor.plugintype(), TovProtoMessage::Unknown_Plugin);

    TovProtoMessage::MsgProcedureRule_MsgScriptPilot runner;
    QCOMPARE(runner.type(), TovProtoMessage::MsgProcedureRule_MsgScriptPilot::SYSTEM);
    // An explicit 0 is undeclared for this enum and goes to the unknown fields, so the getter
    // still reads SYSTEM.
    QVERIFY(runner.ParseFromString(fromHex("0800")));
    QCOMPARE(runner.type(), TovProtoMessage::MsgProcedureRule_MsgScriptPilot::SYSTEM);
    runner.set_type(TovProtoMessage::MsgProcedureRule_MsgScriptPilot::LISTED);
    // Clear resets the value and its presence, so the getter falls back to the default again.
    runner.Clear();
    QVERIFY(!runner.has_type());
    QCOMPARE(runner.type(), TovProtoMessage::MsgProcedureRule_MsgScriptPilot::SYSTEM);

    TovProtoMessage::MsgProcedureRule rule;
    // runner() on an unset field returns the default instance, whose type reads SYSTEM.
    QCOMPARE(rule.runner().type(), TovProtoMessage::MsgProcedureRule_MsgScriptPilot::SYSTEM);

    TovProtoMessage::MsgTOV tov;
    QCOMPARE(tov.operationtype(), TovProtoMessage::MsgTOV::OPERATION_UNKNOWN);
    TovProtoMessage::MsgTOVReply reply;
    QCOMPARE(reply.messagetype(), TovProtoMessage::MsgTOVReply::REPLY_UNKNOWN);

    // the packed form of a repeated enumeration is read as well
    TovProtoMessage::MsgSchedule schedule;
    // 32 is field 6 with wire type 2 and a three-byte body of 01, 20 and 21. The 32 (0x20) is
    // dropped, leaving DAY_1 and DAY_LAST.
    QVERIFY(schedule.ParseFromString(fromHex("3203012021")));
    QCOMPARE(schedule.dayofmonth_size(), 2);
    QCOMPARE(schedule.dayofmonth(0), TovProtoMessage::MsgSchedule::DAY_1);
    QCOMPARE(schedule.dayofmonth(1), TovProtoMessage::MsgSchedule::DAY_LAST);
}

void MsgTypesTest::malformedInputFails_data()
{
    QTest::addColumn<QByteArray>("input");
    // 18 is field 3 with wire type 0. The 80 byte has its continuation bit set, but nothing
    // follows it.
    QTest::newRow("truncated varint") << QByteArray("1880");
    // Field 1 claims five bytes, but only one follows.
    QTest::newRow("length beyond the end") << QByteArray("0a0561");
    // A tag of 00 names field 0, which no message may use.
    QTest::newRow("field number 0") << QByteArray("0001");
    // 0c is field 1 with wire type 4, an end-group tag with no group open.
    QTest::newRow("stray end of group") << QByteArray("0c");
    // The two bytes inside field 1 start a field 2 that claims ten bytes of its own.
    QTest::newRow("nested message truncated") << QByteArray("0a02120a");
}

void MsgTypesTest::malformedInputFails()
{
    QFETCH(QByteArray, input);
    // A fresh message is used for each row, so each failure comes from that row's bytes alone.
    TovProtoMessage::MsgTOV tov;
    QVERIFY(!tov.ParseFromString(fromHex(input)));
}

// The manager decides whether a deployed set changed by its bytes.
void MsgTypesTest::monitorSetBytesFollowContent()
{
    TovProtoMessage::MsgMonitorSet a;
    a.set_monitorsetid("{set}");
    a.set_interpretertype(TovProtoMessage::TYPE_ALL);
    a.add_msgmonitorlist()->set_monitorid("m1");

    TovProtoMessage::MsgMonitorSet b; // the same content, set in another order
    b.add_msgmonitorlist()->set_monitorid("m1");
    b.set_interpretertype(TovProtoMessage::TYPE_ALL);
    b.set_monitorsetid("{set}");
    // The same content set in another order writes identical bytes, so the comparison sees no
    // change.
    QCOMPARE(toHex(b.SerializeAsString()), toHex(a.SerializeAsString()));

    TovProtoMessage::MsgMonitorSet withMetrics = a;
    // Calling mutable_metricssettings alone marks field 5 present, so an empty sub-message is
    // written and the bytes differ.
    withMetrics.mutable_metricssettings();
    QVERIFY(withMetrics.SerializeAsString() != a.SerializeAsString());

    TovProtoMessage::MsgMonitorSet withUnknown;
    // Trailing bytes that the set does not declare survive the parse and are written again, so the
    // byte comparison counts the set as changed.
    QVERIFY(withUnknown.ParseFromString(a.SerializeAsString() + fromHex("3001")));
    QVERIFY(withUnknown.SerializeAsString() != a.SerializeAsString());
}

QTEST_APPLESS_MAIN(MsgTypesTest)
#include "tovmsgtypestest.moc"
