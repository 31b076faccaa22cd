// Replies to monitor sets that go ON together: 1, 10 and 100 sets of the
// test monitor raise their alerts at once, and the time from the first
// alert to the last reply is printed beside its floor from the same run:
// the manager's 2-second send window plus one reading of the machine's
// metrics (measured here), and beside what one fresh reading per reply
// would cost (the same measured reading times the number of replies, plus
// the window). The host never answers the time query, so replies leave by
// the window's timer. The gateway check pings 127.0.0.1 only.
//
//   replyburstbench [sets...]      (default: 1 10 100)

#include "msgtypes.pb.h"
#include "ticketmetrics.h"
#include "tovmanager.h"
#include "tovmanagerrunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPluginLoader>
#include <QThread>

#include <google/protobuf/text_format.h>

#include <cstdio>

namespace {

const QString kPluginPath = QStringLiteral(AGENT_BUILD_DIR "/testplugins");

QByteArray deployMessage(int sets)
{
    QString text = QStringLiteral("operationType: OPERATION_DEPLOY\n");
    for (int i = 0; i < sets; ++i) {
        text += QStringLiteral(
                    "msgMonitorTaskList { monitorTaskId: \"task-%1\" name: \"burst %1\"\n"
                    "  msgMonitorSet { monitorSetId: \"set-%1\" alertHandlerId: \"handler-%1\" interpreterType: TYPE_ANY\n"
                    "    msgMonitorList { monitorId: \"m%1\" pluginType: CPU_Monitor\n"
                    "      msgMonitorRule { interval: 5000 msgLoadGaugeRule { duration: 10 } } } } }\n")
                    .arg(i);
    }
    TovProtoMessage::MsgTOV message;
    if (!google::protobuf::TextFormat::ParseFromString(text.toStdString(), &message))
        qFatal("bad deploy message");
    return QByteArray::fromStdString(message.SerializeAsString());
}

class Host : public QObject
{
    Q_OBJECT
public:
    TOV::TovManagerRunner runner;
    int replies = 0;
    QElapsedTimer clock;
    qint64 lastReplyMs = -1;

    Host()
    {
        runner.init(kPluginPath, QStringLiteral("bench-token"), QStringLiteral("bench.portal.localhost"),
                    QStringLiteral("http://127.0.0.1:9/api/"));
        const TOV::TovManager *manager = runner.getManager();
        connect(manager, SIGNAL(signalSendToPYLO(QByteArray)), this, SLOT(onReply(QByteArray)));
        connect(this, SIGNAL(toManager(QByteArray)), manager, SLOT(slotReceiveFromPYLO(QByteArray)));
        runner.startManager();
    }

    void barrier()
    {
        QMetaObject::invokeMethod(const_cast<TOV::TovManager *>(runner.getManager()), [] {},
                                  Qt::BlockingQueuedConnection);
        QCoreApplication::processEvents();
    }

signals:
    void toManager(QByteArray data);

public slots:
    void onReply(QByteArray)
    {
        ++replies;
        lastReplyMs = clock.elapsed();
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qputenv("AGENT_GATEWAY", "127.0.0.1");
    QList<int> counts;
    for (const QString &arg : app.arguments().mid(1))
        counts << arg.toInt();
    if (counts.isEmpty())
        counts = {1, 10, 100};

    QPluginLoader loader(kPluginPath + QStringLiteral("/plugindlls/testmonitor.so"));

    // One fresh reading of the metrics, as every reply used to take.
    QElapsedTimer readingClock;
    readingClock.start();
    TovProtoMessage::MsgAdditionalInfo info;
    TOV::TicketMetrics::fillTicketMetrics(&info);
    const double readingS = double(readingClock.nsecsElapsed()) / 1e9;

    std::printf("%-6s %12s %12s %18s %8s\n", "sets", "last reply", "floor", "reading per reply", "target");
    bool allMet = true;
    for (int sets : counts) {
        Host host;
        // The plug-in's root object, as the manager loaded it.
        QObject *monitors = loader.instance();
        if (!monitors) {
            std::fprintf(stderr, "cannot load the test monitor: %s\n", qPrintable(loader.errorString()));
            return 1;
        }
        host.toManager(deployMessage(sets));
        host.barrier();
        host.clock.start();
        for (int i = 0; i < sets; ++i) {
            int reached = 0;
            QMetaObject::invokeMethod(monitors, "emitEvent", Q_RETURN_ARG(int, reached),
                                      Q_ARG(QString, QStringLiteral("m%1").arg(i)), Q_ARG(int, 2));
        }
        QElapsedTimer deadline;
        deadline.start();
        while (host.replies < sets && deadline.elapsed() < 120000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
        const double lastS = double(host.lastReplyMs) / 1000.0;
        const double floorS = 2.0 + readingS;
        const double unsharedS = 2.0 + readingS * sets;
        const bool met = host.replies == sets && (sets > 100 || lastS <= 3.0);
        allMet = allMet && met;
        std::printf("%-6d %10.2f s %10.2f s %16.2f s %8s%s\n", sets, lastS, floorS, unsharedS,
                    sets <= 100 ? "<= 3 s" : "-", met ? "" : "  MISSED");
        if (host.replies != sets)
            std::printf("       only %d of %d replies arrived\n", host.replies, sets);
    }
    std::printf("one fresh reading of the metrics: %.3f s\n", readingS);
    return allMet ? 0 : 1;
}

#include "replyburstbench.moc"
