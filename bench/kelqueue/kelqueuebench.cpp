// Benchmark of the package operation queue on a real database file: filing
// 10 000 operations, and the time to pick the next due row (the
// scheduler's query) at 100, 1 000 and 10 000 rows. The pick should grow no
// faster than the row count, and so should filing: a task filed costs no
// more as the queue grows, so that the cumulative time of filing 10 000 is
// at most 15 times that of the first 1 000 (the verdict, "met" or "not
// met").

#include "commandline.h"
#include "databasemanager.h"
#include "kellogging.h"
#include "keloperationhandler.h"
#include "moperation.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

namespace {

KELProtoMessage::MsgKEL task(int i)
{
    KELProtoMessage::MsgKEL message;
    message.set_tasktype(KELProtoMessage::MsgKEL::TASK_DEPLOY);
    message.set_launcherid(quint32(i));
    KELProtoMessage::MsgSoftwareProcedure *procedure = message.add_softwareprocedure();
    procedure->set_procedureid("p" + std::to_string(i));
    procedure->set_alerthandlerid("a");
    procedure->set_launchtype(KELProtoMessage::SCHEDULED);
    procedure->mutable_schedule()->set_repeat(KELProtoMessage::MsgSchedule::NEVER);
    // due times spread over the coming year, in no order
    procedure->mutable_schedule()->set_start(quint32(QDateTime::currentSecsSinceEpoch() + (i * 7919 % 365) * 86400));
    procedure->mutable_schedule()->set_time("12:00");
    return message;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelqueuebench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Filing and picking package operations at 100, 1 000 and 10 000 rows."));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 0);
    if (status != AgentCommandLine::Continue)
        return status;
    QTemporaryDir folder;
    qputenv("AGENT_APP_DIR", folder.path().toUtf8());
    KEL::setupLogging(QStringLiteral("kellogs"), QStringLiteral("KelQueueBench.log"));
    KEL::KelOperationHandler handler(nullptr, QStringLiteral("t"), QStringLiteral("s"), KEL::EndpointSet{}, 0xC0,
                                     QStringLiteral("10"));
    int filed = 0;
    qint64 filingMs = 0;
    qint64 filingAtThousandMs = 0;
    std::printf("rows    filing (ms, cumulative)   pick next due row (ms, mean of 20)\n");
    for (int target : {100, 1000, 10000}) {
        QElapsedTimer clock;
        clock.start();
        for (; filed < target; ++filed)
            handler.organizeProcedures(task(filed));
        filingMs += clock.elapsed();
        if (target == 1000)
            filingAtThousandMs = filingMs;
        clock.restart();
        for (int i = 0; i < 20; ++i) {
            const auto soonest = KEL::DatabaseManager::soonestOperation();
            if (!soonest)
                return 1;
        }
        std::printf("%6d  %10lld                %10.2f\n", target, filingMs, clock.nsecsElapsed() / 20e6);
    }
    QElapsedTimer clock;
    clock.start();
    handler.reorganizeScheduler();
    std::printf("reorganizeScheduler at %d rows: %lld ms\n", filed, clock.elapsed());
    const double growth = double(filingMs) / double(qMax<qint64>(filingAtThousandMs, 1));
    const bool met = growth <= 15.0;
    std::printf("filing 10 000 took %.1fx the time of the first 1 000 (at most 15x): %s\n", growth,
                met ? "met" : "not met");
    return met ? 0 : 1;
}
