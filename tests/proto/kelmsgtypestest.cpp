// The package message set: wire bytes, the checking parse, unknown fields
// and enum values, and the helpers (enumerator names, event times).

#include "kelmessages.h"

#include <QtTest>

#include <string>

using namespace KELProtoMessage;

class KelMsgTypesTest : public QObject
{
    Q_OBJECT
private slots:
    void rebootSettingsBytes();
    void replyFieldOrder();
    void incompleteRebootSettingsFailsTheWholeTask();
    void unsetEnumsReadTheirFirstValue();
    void unknownFieldsSurviveReserialization();
    void dayOfMonthOutsideTheEnumIsKeptAsUnknown();
    void installAndUpdateConfigurationsShareTheirBytes();
    void enumNames();
    void zoneText_data();
    void zoneText();
};

// A varint carries seven bits per byte, low bits first, with the top bit marking that more bytes
// follow. For 300 the low seven bits are 0x2c, giving ac with that top bit set, and 300 >> 7 = 2
// gives the final 02.
void KelMsgTypesTest::rebootSettingsBytes()
{
    RebootSettings settings;
    settings.set_timeout(300);
    settings.set_reason("upd");
    settings.set_action(RebootSettings::WARN_ABOUT_REBOOT);
    // 08 ac 02 | 12 03 'u' 'p' 'd' | 18 02
    QCOMPARE(QByteArray::fromStdString(settings.SerializeAsString()).toHex(), QByteArray("08ac02120375706418" "02"));
}

// The expected bytes read as field 1 (mdmToken, 0a), then field 4 (launcherId, 20 07), then field
// 7 (inventoryScanReply, 3a) with a two-byte body 08 01, whose field 1 holds 1. They were set in
// the reverse order.
void KelMsgTypesTest::replyFieldOrder()
{
    MsgKELReply reply;
    reply.mutable_inventoryscanreply()->set_scanstatus(MsgInventoryScanReply::SCAN_STARTED);
    reply.set_launcherid(7);
    reply.set_mdmtoken("t");
    // Fields go out in number order whatever order they were set in; none of
    // 7 to 9 gives the identification fields only.
    QCOMPARE(QByteArray::fromStdString(reply.SerializeAsString()).toHex(), QByteArray("0a01742007" "3a020801"));
    // Clearing the sub-message drops field 7 from the output entirely, so only the two
    // identification fields remain.
    reply.clear_inventoryscanreply();
    QCOMPARE(QByteArray::fromStdString(reply.SerializeAsString()).toHex(), QByteArray("0a0174" "2007"));
}

// Building the task through SerializePartialAsString gives bytes despite the missing action. The
// parse then rejects the whole MsgKEL, not only the nested settings.
void KelMsgTypesTest::incompleteRebootSettingsFailsTheWholeTask()
{
    MsgKEL task;
    task.set_tasktype(MsgKEL::TASK_DEPLOY);
    MsgSoftwareProcedure *procedure = task.add_softwareprocedure();
    procedure->set_procedureid("p1");
    procedure->mutable_rebootsettings()->set_timeout(10);
    procedure->mutable_rebootsettings()->set_reason("r");
    const std::string incomplete = task.SerializePartialAsString();
    MsgKEL parsed;
    QVERIFY(!parsed.ParseFromString(incomplete));

    // Once the action is set, all three settings fields are present and the same task parses.
    procedure->mutable_rebootsettings()->set_action(RebootSettings::SUPPRESS);
    QVERIFY(parsed.ParseFromString(task.SerializeAsString()));
    // Without any rebootSettings the procedure still parses, so the settings message is optional
    // and only its own fields are required once it is present.
    procedure->clear_rebootsettings();
    QVERIFY(parsed.ParseFromString(task.SerializeAsString()));
    QCOMPARE(parsed.softwareprocedure(0).procedureid(), std::string("p1"));
}

// Absent enum fields read as their first declared value without being set, and no value is
// supplied here.
void KelMsgTypesTest::unsetEnumsReadTheirFirstValue()
{
    RebootSettings settings;
    QCOMPARE(settings.action(), RebootSettings::FORCE_REBOOT);
    MsgKEL task;
    QCOMPARE(task.tasktype(), MsgKEL::TASKTYPE_UNKNOWN);
    MsgSoftwareOperationReply reply;
    QCOMPARE(reply.operationstatus(), MsgSoftwareOperationReply::OPERATION_STATUS_UNKNOWN);
}

void KelMsgTypesTest::unknownFieldsSurviveReserialization()
{
    MsgSoftwareOperation operation;
    operation.add_softwareoperationdata()->set_softwareid("s1");
    // field 99, varint 5, appended by a newer server
    std::string bytes = operation.SerializeAsString();
    // The tag for field 99 with wire type 0 is 99 << 3 = 792, which is 98 06 as a varint, followed
    // by the value 5. Appending it at the end matches where unknown fields are written again, so
    // the bytes compare equal.
    bytes += std::string("\x98\x06\x05", 3);
    MsgSoftwareOperation stored;
    QVERIFY(stored.ParseFromString(bytes));
    QCOMPARE(stored.SerializeAsString(), bytes);
}

void KelMsgTypesTest::dayOfMonthOutsideTheEnumIsKeptAsUnknown()
{
    // dayOfMonth (field 6, varint) with 32, then 33
    const std::string bytes("\x30\x20\x30\x21", 4);
    MsgSchedule schedule;
    QVERIFY(schedule.ParseFromString(bytes));
    QCOMPARE(schedule.dayofmonth_size(), 1);
    QCOMPARE(schedule.dayofmonth(0), MsgSchedule::DAY_LAST);
    const std::string again = schedule.SerializeAsString();
    // The unknown 32 is written after the known fields, so its order changes. Only its presence is
    // checked, not its position.
    QVERIFY(again.find(std::string("\x30\x20", 2)) != std::string::npos);
}

void KelMsgTypesTest::installAndUpdateConfigurationsShareTheirBytes()
{
    MsgInstallConfiguration install;
    MsgUpdateConfiguration update;
    // Both types are handled through the Message base and reflection by field name, so the same
    // loop sets them. Equal bytes then show that packageId, downloadUrl, md5Hash and
    // operationInstructions carry the same numbers and types in both messages.
    for (auto *configuration : {static_cast<google::protobuf::Message *>(&install),
                                static_cast<google::protobuf::Message *>(&update)}) {
        const auto *descriptor = configuration->GetDescriptor();
        const auto *reflection = configuration->GetReflection();
        reflection->SetString(configuration, descriptor->FindFieldByName("packageId"), "pk");
        reflection->SetString(configuration, descriptor->FindFieldByName("downloadUrl"), "https://127.0.0.1/a.msi");
        reflection->SetString(configuration, descriptor->FindFieldByName("md5Hash"), "00ff");
    }
    install.add_operationinstructions()->set_content("/q");
    update.add_operationinstructions()->set_content("/q");
    QCOMPARE(install.SerializeAsString(), update.SerializeAsString());
}

void KelMsgTypesTest::enumNames()
{
    QCOMPARE(KEL::enumName(MsgSoftwareOperationReply::OPERATION_IN_QUEUE), QStringLiteral("OPERATION_IN_QUEUE"));
    QCOMPARE(KEL::enumName(MsgKEL::TASK_CLEAR_PROFILE), QStringLiteral("TASK_CLEAR_PROFILE"));
    // A number with no enumerator, such as 42, yields an empty QString instead of a made-up name.
    QCOMPARE(KEL::enumName(MsgSoftwareProcedureReply_ProcedureStatus_descriptor(), 42), QString());
    int value = 0;
    // The lookup by name reports success through its return value and writes the number through
    // the pointer. An unknown name such as LATER returns false.
    QVERIFY(KEL::enumValue(LaunchType_descriptor(), QStringLiteral("RUNOVER"), &value));
    QCOMPARE(value, 2);
    QVERIFY(!KEL::enumValue(LaunchType_descriptor(), QStringLiteral("LATER"), &value));
}

void KelMsgTypesTest::zoneText_data()
{
    QTest::addColumn<int>("offsetSeconds");
    QTest::addColumn<QString>("zone");
    // Only whole hours appear in the zone text, and minutes are dropped. A positive offset under
    // an hour still reads "+0", while a negative one reads "0", as in UTC.
    QTest::newRow("UTC+3") << 3 * 3600 << "+3";
    QTest::newRow("UTC") << 0 << "0";
    QTest::newRow("UTC-5") << -5 * 3600 << "-5";
    QTest::newRow("UTC+0:30") << 1800 << "+0";
    QTest::newRow("UTC-0:30") << -1800 << "0";
    QTest::newRow("UTC+5:45") << 5 * 3600 + 2700 << "+5";
}

void KelMsgTypesTest::zoneText()
{
    QFETCH(int, offsetSeconds);
    QFETCH(QString, zone);
    const QDateTime moment(QDate(2024, 1, 15), QTime(10, 20, 30, 45), Qt::OffsetFromUTC, offsetSeconds);
    MsgEventTime eventTime;
    KEL::fillEventTime(&eventTime, moment);
    QCOMPARE(QString::fromStdString(eventTime.timezone()), zone);
    // The timestamp is the wall-clock time at the given offset with three-digit milliseconds and
    // no zone suffix. The same text is expected for every row.
    QCOMPARE(QString::fromStdString(eventTime.timestamp()), QStringLiteral("2024-01-15T10:20:30.045"));
}

QTEST_MAIN(KelMsgTypesTest)
#include "kelmsgtypestest.moc"
