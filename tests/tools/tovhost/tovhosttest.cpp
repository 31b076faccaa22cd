// The monitoring host program as a person or the demo runs it: example
// messages in, replies in text format out, with the test plug-ins.

#include "icmpaccess.h"
#include "messagebounds.h"
#include "msgtypes.pb.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <google/protobuf/text_format.h>

#include <csignal>

using namespace TovProtoMessage;

namespace {

const QString kHost = QStringLiteral(AGENT_BIN_DIR "/tovhost");
const QString kPluginPath = QStringLiteral(AGENT_BUILD_DIR "/testplugins");

QString example(const char *name)
{
    return QStringLiteral(AGENT_SOURCE_DIR "/examples/") + QLatin1String(name);
}

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QList<MsgTOVReply> replies;

    int count(const char *launchType) const
    {
        int n = 0;
        for (const MsgTOVReply &reply : replies)
            n += reply.procedureresult().launchtype() == launchType;
        return n;
    }
    int alerts() const
    {
        int n = 0;
        for (const MsgTOVReply &reply : replies)
            n += reply.has_alert();
        return n;
    }
};

Run runHost(const QStringList &arguments, const QByteArray &input = QByteArray())
{
    Run run;
    QProcess host;
    host.setWorkingDirectory(QDir::tempPath());
    host.start(kHost, QStringList{QStringLiteral("--path"), kPluginPath} + arguments);
    if (!host.waitForStarted(5000))
        return run;
    if (!input.isNull()) {
        host.write(input);
        host.closeWriteChannel();
    }
    if (!host.waitForFinished(60000)) {
        host.kill();
        host.waitForFinished();
        return run;
    }
    run.exitCode = host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
    run.out = host.readAllStandardOutput();
    run.err = host.readAllStandardError();
    // Replies follow "# reply <n> at ..." lines.
    QByteArray text;
    for (const QByteArray &line : run.out.split('\n')) {
        if (line.startsWith("# reply")) {
            if (!text.isEmpty()) {
                MsgTOVReply reply;
                google::protobuf::TextFormat::ParseFromString(text.toStdString(), &reply);
                run.replies << reply;
            }
            text.clear();
            continue;
        }
        text += line + '\n';
    }
    if (!text.trimmed().isEmpty()) {
        MsgTOVReply reply;
        google::protobuf::TextFormat::ParseFromString(text.toStdString(), &reply);
        run.replies << reply;
    }
    return run;
}

} // namespace

class TovHostTest : public QObject
{
    Q_OBJECT

private slots:
    // The examples: an alert from the monitor set, STARTED and FINISHED of
    // the on-demand and of the scheduled run, then the program ends by
    // itself. The gateway, 127.0.0.1, answers every reply's ping where this
    // user may send one.
    void examples()
    {
        const Run run = runHost({QStringLiteral("--replies"), QStringLiteral("5"), QStringLiteral("--duration"),
                                 QStringLiteral("40"), example("test-monitor-set.txt"), example("on-demand-run.txt"),
                                 example("scheduled-procedure.txt")});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.replies.size(), 5);
        QCOMPARE(run.alerts(), 1);
        QCOMPARE(run.count("RunOver"), 2);
        QCOMPARE(run.count("Scheduled"), 2);
        // The device token is printed masked.
        QVERIFY(!run.out.contains("demo-device-token-0000"));
        const bool icmp = IcmpAccess::allowed();
        for (const MsgTOVReply &reply : run.replies) {
            QCOMPARE(reply.mdmtoken(), std::string("demo...(22 characters)"));
            QVERIFY(!reply.sdticketinfo().lastcommunicationtime().empty());
            QVERIFY(reply.sdticketinfo().has_pinggateway());
            if (icmp)
                QVERIFY(reply.sdticketinfo().pinggateway());
        }
        if (!icmp)
            QSKIP(IcmpAccess::kNoIcmpEcho);
    }

    void remediationExample()
    {
        const Run run = runHost({QStringLiteral("-n"), QStringLiteral("3"), QStringLiteral("-d"), QStringLiteral("30"),
                                 example("remediation.txt")});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.alerts(), 1);
        QCOMPARE(run.count("Auto Remediation"), 2);
    }

    // Standard input carries text messages separated by "---"; a binary
    // file is handed over as it is; garbage is dropped by the manager and
    // the messages after it still work.
    void inputForms()
    {
        QFile monitorSet(example("test-monitor-set.txt"));
        QVERIFY(monitorSet.open(QIODevice::ReadOnly));
        QFile onDemand(example("on-demand-run.txt"));
        QVERIFY(onDemand.open(QIODevice::ReadOnly));
        const QByteArray monitorText = monitorSet.readAll();
        const QByteArray onDemandText = onDemand.readAll();
        Run run = runHost({QStringLiteral("-n"), QStringLiteral("3"), QStringLiteral("-d"), QStringLiteral("30"),
                           QStringLiteral("-")},
                          monitorText + "\n---\n" + onDemandText);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.alerts(), 1);
        QCOMPARE(run.count("RunOver"), 2);

        QTemporaryDir dir;
        MsgTOV message;
        QVERIFY(google::protobuf::TextFormat::ParseFromString(monitorText.toStdString(), &message));
        QFile binary(dir.filePath(QStringLiteral("deploy.bin")));
        QVERIFY(binary.open(QIODevice::WriteOnly));
        binary.write(QByteArray::fromStdString(message.SerializeAsString()));
        binary.close();
        QFile garbage(dir.filePath(QStringLiteral("garbage.bin")));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray("\x0a\xff\xff\xff\x01\x02\x03", 7));
        garbage.close();
        run = runHost({QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("-d"), QStringLiteral("30"),
                       garbage.fileName(), binary.fileName()});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.alerts(), 1);
        QVERIFY(run.err.contains("binary message"));
    }

    // A message file, or a message on standard input, larger than one
    // server message may be is not handed over, with a line; one at the
    // bound is, and what follows is still taken.
    void messagesOverTheBound()
    {
        const int bound = MessageBounds::kMaxMessageBytes;
        QTemporaryDir dir;
        const auto zeros = [&dir](const char *name, qint64 size) {
            QFile file(dir.filePath(QLatin1String(name)));
            if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
                return QString();
            return file.fileName();
        };
        const QString at = zeros("at.bin", bound);
        const QString over = zeros("over.bin", bound + 1);
        QVERIFY(!at.isEmpty() && !over.isEmpty());
        Run run = runHost({QStringLiteral("-n"), QStringLiteral("2"), QStringLiteral("-d"), QStringLiteral("30"), over,
                           at, example("on-demand-run.txt")});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.count("RunOver"), 2);
        QVERIFY2(run.err.contains(QStringLiteral("over.bin: %1 bytes or more, over the bound of %2 bytes of one "
                                                 "message; not handed over")
                                      .arg(bound + 1)
                                      .arg(bound)
                                      .toUtf8()),
                 run.err.constData());
        QVERIFY(run.err.contains(QStringLiteral("at.bin: binary message, %1 bytes").arg(bound).toUtf8()));

        // A monitor set that a long comment takes over the bound: it never
        // runs (no alert); the message after its separator does.
        QFile monitorSet(example("test-monitor-set.txt"));
        QFile onDemand(example("on-demand-run.txt"));
        QVERIFY(monitorSet.open(QIODevice::ReadOnly) && onDemand.open(QIODevice::ReadOnly));
        run = runHost({QStringLiteral("-n"), QStringLiteral("2"), QStringLiteral("-d"), QStringLiteral("30"),
                       QStringLiteral("-")},
                      monitorSet.readAll() + "\n# " + QByteArray(bound, 'x') + "\n---\n" + onDemand.readAll());
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.alerts(), 0);
        QCOMPARE(run.count("RunOver"), 2);
        QCOMPARE(run.err.count(QStringLiteral("stdin: a message over the bound of %1 bytes of one message; not "
                                              "handed over")
                                   .arg(bound)
                                   .toUtf8()),
                 1);
    }

    // The answer to the time query: none lets the manager's timer send the
    // replies, with an empty time; a fixed text is stamped on them.
    void lctAnswers_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("stamped");
        QTest::newRow("none") << "none" << "";
        QTest::newRow("fixed") << "2026-02-03 04:05:06" << "2026-02-03 04:05:06";
    }

    void lctAnswers()
    {
        QFETCH(QString, mode);
        QFETCH(QString, stamped);
        const Run run = runHost({QStringLiteral("--lct"), mode, QStringLiteral("-n"), QStringLiteral("1"),
                                 QStringLiteral("-d"), QStringLiteral("30"), example("test-monitor-set.txt")});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.replies.size(), 1);
        QVERIFY(run.replies.first().sdticketinfo().has_lastcommunicationtime());
        QCOMPARE(QString::fromStdString(run.replies.first().sdticketinfo().lastcommunicationtime()), stamped);
    }

    // The demo's message with the real plug-ins: the folder-size monitor
    // goes ON, its remedy empties the folder, the monitor goes OFF.
    void realFolderSizeRemediation()
    {
        const QString plugins = QStringLiteral(AGENT_BIN_DIR "/plugindlls/");
        if (!QFile::exists(plugins + QStringLiteral("dirgauge.so"))
            || !QFile::exists(plugins + QStringLiteral("scriptstep.so")))
            QSKIP("the folder-size and script plug-ins are not built");
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("folder"))));
        for (const char *name : {"a.log", "b.log"}) {
            QFile file(dir.filePath(QStringLiteral("folder/")) + QLatin1String(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, 'x'));
        }
        QFile source(example("folder-size-remediation.txt"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        QFile message(dir.filePath(QStringLiteral("message.txt")));
        QVERIFY(message.open(QIODevice::WriteOnly));
        message.write(source.readAll().replace("/tmp/tov-demo-folder", dir.filePath(QStringLiteral("folder")).toUtf8()));
        message.close();

        const Run run = runHost({QStringLiteral("--path"), QStringLiteral(AGENT_BIN_DIR), QStringLiteral("-n"),
                                 QStringLiteral("4"), QStringLiteral("-d"), QStringLiteral("40"), message.fileName()});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.replies.at(0).alert().status(), STATUS_ON);
        QCOMPARE(run.count("Auto Remediation"), 2);
        QCOMPARE(run.replies.at(3).alert().status(), STATUS_OFF);
        QVERIFY(QDir(dir.filePath(QStringLiteral("folder"))).isEmpty());
    }

    // The manager installs the crash handler with its path: a crash of the
    // host leaves a dump there.
    // The host's default server address gives the activity monitor the
    // endpoint ".../api/activity/configuration" (it drops the address's last
    // three characters). Nothing listens there: the PUT fails and is logged.
    void defaultServerAddressGivesTheActivityPath()
    {
        const QString plugins = QStringLiteral(AGENT_BIN_DIR "/plugindlls/");
        if (!QFile::exists(plugins + QStringLiteral("busywatch.so")))
            QSKIP("the activity monitor is not built");
        QTemporaryDir dir;
        QFile message(dir.filePath(QStringLiteral("activity.txt")));
        QVERIFY(message.open(QIODevice::WriteOnly));
        message.write("operationType: OPERATION_DEPLOY\n"
                      "msgMonitorTaskList { monitorTaskId: \"t\" name: \"activity\"\n"
                      "  msgMonitorSet { monitorSetId: \"activity-set\" alertHandlerId: \"h\" interpreterType: TYPE_ANY\n"
                      "    msgMonitorList { monitorId: \"activity\" pluginType: Online_Monitor\n"
                      "      msgMonitorRule { interval: 5 msgOnlineMonitorRule { onlineStatus: ONLINE period: 1 } } } } }\n");
        message.close();
        const Run run = runHost({QStringLiteral("--path"), QStringLiteral(AGENT_BIN_DIR), QStringLiteral("-d"),
                                 QStringLiteral("2"), message.fileName()});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QFile log(QStringLiteral(AGENT_BIN_DIR "/tovlogs/BusyWatch.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY(text.contains("put URL: \"http://127.0.0.1:8080/api/activity/configuration\""));
    }

    void crashLeavesADump()
    {
        QTemporaryDir dir;
        QProcess host;
        host.start(kHost, {QStringLiteral("--path"), dir.path(), QStringLiteral("-d"), QStringLiteral("30"),
                           QStringLiteral("/dev/null")});
        QVERIFY(host.waitForStarted(5000));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += host.readAllStandardError()).contains("/dev/null"), 10000);
        QTest::qWait(200);
        ::kill(pid_t(host.processId()), SIGSEGV);
        QVERIFY(host.waitForFinished(10000));
        QCOMPARE(host.exitStatus(), QProcess::CrashExit);
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*.dmp")}, QDir::Files).size(), 1);
    }

    // SIGTERM (a service manager's stop) and SIGINT end the program as its
    // time does: the event loop ends, the manager stops, the count of
    // replies is printed and the exit code is 0.
    void quitSignalsEndTheRunAsItsTimeDoes_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void quitSignalsEndTheRunAsItsTimeDoes()
    {
        QFETCH(int, signal);
        QTemporaryDir dir; // no plug-ins: nothing runs, no time limit
        QProcess host;
        host.start(kHost, {QStringLiteral("--path"), dir.path(), QStringLiteral("/dev/null")});
        QVERIFY(host.waitForStarted(5000));
        QByteArray err;
        // the file is read once the signals are watched
        QTRY_VERIFY_WITH_TIMEOUT((err += host.readAllStandardError()).contains("/dev/null"), 10000);
        QCOMPARE(::kill(pid_t(host.processId()), signal), 0);
        QVERIFY(host.waitForFinished(30000));
        err += host.readAllStandardError();
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 0);
        QVERIFY2(QString::fromUtf8(err).contains(QRegularExpression(QStringLiteral("\\ntovhost: \\d+ replies\\n"))),
                 err.constData());
    }

    void failures()
    {
        // Fewer replies than asked for within the time: exit code 1.
        Run run = runHost({QStringLiteral("-n"), QStringLiteral("2"), QStringLiteral("-d"), QStringLiteral("3"),
                           example("test-monitor-set.txt")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.err.contains("1 of 2 replies"));
        // A file that cannot be read.
        run = runHost({QStringLiteral("/no/such/message.txt")});
        QCOMPARE(run.exitCode, 2);
        run = runHost({QStringLiteral("--interval"), QStringLiteral("soon")});
        QCOMPARE(run.exitCode, 2);
    }
};

QTEST_GUILESS_MAIN(TovHostTest)
#include "tovhosttest.moc"
