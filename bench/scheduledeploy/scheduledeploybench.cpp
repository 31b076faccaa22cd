// Deploys one message with many scheduled tasks (each a procedure set of the
// test procedure plug-in, never due) through the
// monitoring manager, and prints how long the manager took per count and
// per task, and how long the manager then took to stop. A message yields at
// most 1000 tasks (the rest are refused with one log line), so the time
// stays bounded past that count.
//
//   scheduledeploybench [count ...]      (default: 1000 10000 100000)

#include "commandline.h"
#include "tovmanager.h"
#include "tovmanagerrunner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include <cstdio>

#include "msgtypes.pb.h"

namespace {

QByteArray deployMessage(int count)
{
    TovProtoMessage::MsgTOV message;
    message.set_operationtype(TovProtoMessage::MsgTOV::OPERATION_DEPLOY);
    for (int i = 0; i < count; ++i) {
        auto *task = message.add_msgscheduledtasklist();
        task->set_scheduledtaskid("task-" + std::to_string(i));
        task->mutable_msgschedule()->set_repeat(TovProtoMessage::MsgSchedule::NEVER);
        // Due in a year: armed, never fired.
        task->mutable_msgschedule()->set_start(uint32_t(QDateTime::currentSecsSinceEpoch() + 365 * 86400));
        task->mutable_msgschedule()->set_finish(uint32_t(QDateTime::currentSecsSinceEpoch() + 2 * 365 * 86400));
        auto *set = task->mutable_msgprocedureset();
        set->set_proceduresetid("set-" + std::to_string(i));
        set->set_alerthandlerid("handler");
        auto *procedure = set->add_msgprocedurelist();
        procedure->set_procedureid("procedure-" + std::to_string(i));
        procedure->set_plugintype(TovProtoMessage::Python_Procedure);
        procedure->mutable_msgprocedurerule()->set_name("bench");
        procedure->mutable_msgprocedurerule()->set_script("print(1)");
    }
    return QByteArray::fromStdString(message.SerializeAsString());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("scheduledeploybench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times deploying many scheduled tasks in one message."));
    parser.addPositionalArgument(QStringLiteral("count"), QStringLiteral("Numbers of tasks (default 1000 10000 100000)."),
                                 QStringLiteral("[count...]"));
    const int status = AgentCommandLine::parse(parser, app.arguments());
    if (status != AgentCommandLine::Continue)
        return status;
    QList<int> counts;
    for (const QString &text : parser.positionalArguments()) {
        bool valid = false;
        const int count = text.toInt(&valid);
        if (!valid || count < 1)
            return AgentCommandLine::refuse(parser, QStringLiteral("a count must be a positive number"));
        counts << count;
    }
    if (counts.isEmpty())
        counts = {1000, 10000, 100000};

    for (int count : counts) {
        QElapsedTimer clock;
        qint64 deployNs = 0;
        {
            TOV::TovManagerRunner runner;
            runner.init(QStringLiteral(AGENT_TEST_PLUGIN_PATH), QStringLiteral("bench-token"),
                        QStringLiteral("bench.localhost"), QStringLiteral("http://127.0.0.1:9/api/v1/"));
            runner.startManager();
            const QByteArray message = deployMessage(count);
            clock.start();
            QMetaObject::invokeMethod(const_cast<TOV::TovManager *>(runner.getManager()), "slotReceiveFromPYLO",
                                      Qt::BlockingQueuedConnection, Q_ARG(QByteArray, message));
            deployNs = clock.nsecsElapsed();
            clock.restart();
        }
        const qint64 stopNs = clock.nsecsElapsed();
        std::printf("%7d tasks   deploy %9.1f ms   %8.1f us per task   stop %8.1f ms\n", count,
                    double(deployNs) / 1e6, double(deployNs) / 1e3 / count, double(stopNs) / 1e6);
        std::fflush(stdout);
    }
    return 0;
}
