// The patch message set: the field numbers are the contract with the
// server, so the byte form of the main messages is pinned; what the agent
// does not know (undeclared enum numbers, unknown fields) must survive a
// parse and a new serialization, because stored procedures go back to the
// server whole.

#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"

#include <QtTest>

using namespace FENNProtoMessage;

namespace {

std::string bytes(const char *hex)
{
    return QByteArray::fromHex(hex).toStdString();
}

QByteArray hexOf(const std::string &s)
{
    return QByteArray::fromStdString(s).toHex();
}

// taskId "t", TASK_DEPLOY, launcher 7, one procedure "p" (WEEKLY on Friday
// and the last day, SCHEDULED, reboot after 60 with reason "r" and a warning,
// profile 5), profile 9.
const char *kTaskHex =
    "0a0174" "1001" "1807"
    "3218" "0a0170" "3206080328053021" "3801" "4a07083c1201721802" "5005"
    "3809";

} // namespace

class FennMsgTypesTest : public QObject
{
    Q_OBJECT

private slots:
    void taskWireForm();
    void replyWireForms_data();
    void replyWireForms();
    void undeclaredValuesSurvive();
    void packedRepeatedEnumsAccepted();
    void rebootSettingsRequired_data();
    void rebootSettingsRequired();
    void absentEnumsReadFirstValue();
};

void FennMsgTypesTest::taskWireForm()
{
    MsgFENN task;
    task.set_taskid("t");
    task.set_tasktype(MsgFENN::TASK_DEPLOY);
    task.set_launcherid(7);
    MsgScheduledProcedure *p = task.add_procedures();
    p->set_procedureid("p");
    p->mutable_procedureschedule()->set_repeat(MsgSchedule::WEEKLY);
    p->mutable_procedureschedule()->add_day(MsgSchedule::FRIDAY);
    p->mutable_procedureschedule()->add_dayofmonth(MsgSchedule::DAY_LAST);
    p->set_launchtype(SCHEDULED);
    p->mutable_rebootsettings()->set_timeout(60);
    p->mutable_rebootsettings()->set_reason("r");
    p->mutable_rebootsettings()->set_action(RebootSettings::WARN_ABOUT_REBOOT);
    p->set_profileid(5);
    task.set_profileid(9);
    QCOMPARE(hexOf(task.SerializeAsString()), QByteArray(kTaskHex));

    MsgFENN parsed;
    const std::string wire = bytes(kTaskHex);
    QVERIFY(parsed.ParseFromArray(wire.data(), int(wire.size())));
    QCOMPARE(parsed.SerializeAsString(), wire);
    QCOMPARE(parsed.procedures(0).procedureschedule().dayofmonth(0), MsgSchedule::DAY_LAST);
}

void FennMsgTypesTest::replyWireForms_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QByteArray>("built");

    MsgFENNReply reply;
    reply.set_mdmtoken("k");
    reply.set_taskid("a");
    reply.set_launchtype(RUNOVER);
    reply.mutable_procedurereply()->set_procedurestatus(
        MsgScheduledProcedureReply::PROCEDURE_OP_SUCCESS);
    reply.set_profileid(3);
    QTest::newRow("MsgFENNReply") << QByteArray("0a016b1a016130024a0220065003")
                                  << hexOf(reply.SerializeAsString());

    MsgFENNDiscoveryReply discovery;
    discovery.set_procedureid("p");
    MsgPatchOperationData *d = discovery.add_patchoperationdatalist();
    d->set_updateid("u");
    d->set_patchtype(OS_PATCH);
    d->set_patchoperationtype(MsgPatchOperationData::PATCH_INSTALL);
    QTest::newRow("MsgFENNDiscoveryReply") << QByteArray("0a017012070a017510011801")
                                           << hexOf(discovery.SerializeAsString());

    MsgFENNDiscoveryRequest request;
    request.set_subdomain("s");
    request.mutable_proceduretoresolve()->set_alerthandlerid("h");
    QTest::newRow("MsgFENNDiscoveryRequest") << QByteArray("1201731a03420168")
                                             << hexOf(request.SerializeAsString());

    MsgFENNReply scan;
    MsgScheduledInventoryScanReply *s = scan.mutable_scanreply();
    s->set_scantype(INSTALLED_OS_PATCH);
    s->set_scanstatus(MsgScheduledInventoryScanReply::SCAN_FINISHED_SUCCESS);
    s->add_ospatchdatalist()->add_bundledupdates()->add_securitybulletinids("b");
    // scanReply{scanType 2, scanStatus 2, osPatchDataList{bundledUpdates{"b"}}}
    QTest::newRow("scan reply") << QByteArray("3a0c080210022a0682010312016" "2")
                                << hexOf(scan.SerializeAsString());
}

void FennMsgTypesTest::replyWireForms()
{
    QFETCH(QByteArray, hex);
    QFETCH(QByteArray, built);
    QCOMPARE(built, hex);
}

void FennMsgTypesTest::undeclaredValuesSurvive()
{
    // dayOfMonth 32 (not a member), day 8, unknown fields 111 in the
    // schedule and 103 in the procedure: all written again after a parse.
    const std::string wire = bytes("3211" "0a0170" "3209" "0804" "3020" "2808" "f80601" "b80602");
    MsgFENN task;
    QVERIFY(task.ParseFromArray(wire.data(), int(wire.size())));
    const MsgSchedule &schedule = task.procedures(0).procedureschedule();
    QCOMPARE(schedule.dayofmonth_size(), 0);
    QCOMPARE(schedule.day_size(), 0);
    QCOMPARE(schedule.repeat(), MsgSchedule::MONTHLY);

    // A stored procedure is parsed again and copied into a discovery request.
    MsgScheduledProcedure stored;
    const std::string procedureBytes = task.procedures(0).SerializeAsString();
    QVERIFY(stored.ParseFromString(procedureBytes));
    MsgFENNDiscoveryRequest request;
    *request.mutable_proceduretoresolve() = stored;
    QCOMPARE(request.proceduretoresolve().SerializeAsString(), procedureBytes);
    QCOMPARE(hexOf(procedureBytes), QByteArray("0a01703209080430202808f80601b80602"));
}

void FennMsgTypesTest::packedRepeatedEnumsAccepted()
{
    // dayOfMonth [1, 33] packed; the writer then emits one tag per element.
    const std::string wire = bytes("32020121");
    MsgSchedule schedule;
    QVERIFY(schedule.ParseFromArray(wire.data(), int(wire.size())));
    QCOMPARE(schedule.dayofmonth_size(), 2);
    QCOMPARE(schedule.dayofmonth(1), MsgSchedule::DAY_LAST);
    QCOMPARE(hexOf(schedule.SerializeAsString()), QByteArray("30013021"));
}

void FennMsgTypesTest::rebootSettingsRequired_data()
{
    QTest::addColumn<QByteArray>("settingsHex");
    QTest::addColumn<bool>("parses");
    QTest::newRow("complete") << QByteArray("083c1201721802") << true;
    QTest::newRow("no timeout") << QByteArray("1201721802") << false;
    QTest::newRow("no reason") << QByteArray("083c1802") << false;
    QTest::newRow("no action") << QByteArray("083c120172") << false;
}

void FennMsgTypesTest::rebootSettingsRequired()
{
    QFETCH(QByteArray, settingsHex);
    QFETCH(bool, parses);
    // A task whose procedure carries the settings fails as a whole.
    const QByteArray settings = QByteArray::fromHex(settingsHex);
    QByteArray procedure = QByteArray::fromHex("0a0170") + char(0x4a) + char(settings.size()) + settings;
    QByteArray task = QByteArray::fromHex("0a0174") + char(0x32) + char(procedure.size()) + procedure;
    MsgFENN parsed;
    QCOMPARE(parsed.ParseFromArray(task.constData(), task.size()), parses);
}

void FennMsgTypesTest::absentEnumsReadFirstValue()
{
    QCOMPARE(MsgPatchOperationData().patchdownloadoption(),
             MsgPatchOperationData::DOWNLOAD_BEFORE_INSTALL);
    QCOMPARE(RebootSettings().action(), RebootSettings::FORCE_REBOOT);
    QCOMPARE(MsgFENN().tasktype(), MsgFENN::TASK_UNKNOWN);
}

QTEST_APPLESS_MAIN(FennMsgTypesTest)
#include "fennmsgtypestest.moc"
