// The patch plug-in interface as a host sees it (found by a checked cast,
// the worker's reply relayed unchanged) and the event-time texts of the
// patch reports in several zones.

#include "fenn_msgtypes.pb.h"
#include "fenneventtime.h"
#include "fennmetatypes.h"
#include "patchserviceplugininterface.h"

#include <QSignalSpy>
#include <QtTest>

#include <ctime>

namespace {

// Stubs every pure virtual so the interface can be created in a test; relay makes the protected
// slot callable from outside.
class MinimalPlugin : public FENN::PatchServicePluginInterface
{
public:
    QString name() const override { return "Minimal"; }
    QString version() const override { return "1.0.0"; }
    int type() const override { return 200; }
    void connectWorker() override {}
    void start() override {}
    int init() override { return 0; }
    bool stop() override { return true; }
    QString property() const override { return m_property; }
    void setProperty(const QString &p) override { m_property = p; }
    void setServiceMessage(google::protobuf::Message *) override {}
    // The interface's slot is expected to emit signalPluginReplyReady with the same pointer and
    // flag, which the spy below checks.
    void relay(FENNProtoMessage::MsgFENNReply *reply, bool completed) { slotPluginWorkerReplyReady(reply, completed); }

private:
    QString m_property;
};

} // namespace

class FennCommonTest : public QObject
{
    Q_OBJECT

private slots:
    void hostFindsAndHearsPlugin();
    void zoneText_data();
    void zoneText();
};

void FennCommonTest::hostFindsAndHearsPlugin()
{
    // Registered first so the spy can hold the reply pointer in a QVariant and value<>() can
    // return it.
    FENN::registerMetaTypes();
    MinimalPlugin plugin;
    AgentCore::PluginInterface *base = &plugin;
    QCOMPARE(dynamic_cast<FENN::PatchServicePluginInterface *>(base), &plugin);
    QCOMPARE(qobject_cast<FENN::PatchServicePluginInterface *>(static_cast<QObject *>(&plugin)), &plugin);
    // 38 is the length of a braced uuid string: 32 hex digits, four dashes and two braces.
    QCOMPARE(plugin.getId().size(), 38);

    QSignalSpy spy(&plugin, &FENN::PatchServicePluginInterface::signalPluginReplyReady);
    FENNProtoMessage::MsgFENNReply reply;
    plugin.relay(&reply, true);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<FENNProtoMessage::MsgFENNReply *>(), &reply);
    QCOMPARE(spy.at(0).at(1).toBool(), true);
}

void FennCommonTest::zoneText_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("text");
    QTest::newRow("UTC") << QByteArray("UTC") << "0";
    // The Etc names invert the sign, so Etc/GMT-2 is UTC+2.
    QTest::newRow("UTC+2") << QByteArray("Etc/GMT-2") << "+2";
    // Only whole hours reach the text: +5:30 gives "+5" and -3:30 gives "-3".
    QTest::newRow("UTC+5:30") << QByteArray("Asia/Kolkata") << "+5";
    QTest::newRow("UTC-3:30") << QByteArray("America/St_Johns") << "-3";
}

void FennCommonTest::zoneText()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, text);
    // tzset makes the C library pick up the new TZ before fillEventTime reads local time.
    qputenv("TZ", zone);
    tzset();
    // January: no daylight saving in St. John's.
    const QDateTime moment(QDate(2024, 1, 15), QTime(12, 34, 56, 789));
    FENNProtoMessage::MsgEventTime t;
    FENN::fillEventTime(&t, moment);
    QCOMPARE(QString::fromStdString(t.timezone()), text);
    // The event time keeps the milliseconds and carries no zone suffix.
    QCOMPARE(QString::fromStdString(t.eventtime()), QString("2024-01-15T12:34:56.789"));
}

QTEST_GUILESS_MAIN(FennCommonTest)
#include "fenncommontest.moc"
