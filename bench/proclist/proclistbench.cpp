// One scan of the process list as the process monitor takes it on every
// tick, repeated and timed on this machine's /proc.
//
//   proclistbench [runs]      (default: 200)

#include "commandline.h"
#include "processlist.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

// Times repeated snapshots of the process list, then one timed lookup of this program's own name;
// the exit status is 0 only when that lookup works and finds it.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("proclistbench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times scans of this machine's process list."));
    parser.addPositionalArgument(QStringLiteral("runs"), QStringLiteral("Number of scans (default 200)."),
                                 QStringLiteral("[runs]"));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 1);
    if (status != AgentCommandLine::Continue)
        return status;
    bool valid = false;
    // A missing argument falls back to "200", so the default passes the same toInt check; text
    // such as "abc", or 0, is refused.
    const int runs = parser.positionalArguments().value(0, QStringLiteral("200")).toInt(&valid);
    if (!valid || runs < 1)
        return AgentCommandLine::refuse(parser, QStringLiteral("runs must be a positive number"));
    // Only the file name is kept, without its folder; this is the name the lookup below searches
    // for.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();

    Platform::ProcessList list;
    std::vector<qint64> times;
    int processes = 0;
    // Each run starts from an empty list, and only the snapshot call sits inside the timed span;
    // processes keeps the last run's count.
    for (int run = 0; run < runs; ++run) {
        QList<Platform::ProcessList::Entry> entries;
        QElapsedTimer clock;
        clock.start();
        if (!list.snapshot(&entries)) {
            std::fprintf(stderr, "cannot read the process list: %s\n", qPrintable(list.lastError()));
            return 1;
        }
        times.push_back(clock.nsecsElapsed());
        processes = entries.size();
    }
    // After sorting, front is the best, back the worst and index size/2 the median (index 100 of
    // 200 runs).
    std::sort(times.begin(), times.end());

    QElapsedTimer lookupClock;
    lookupClock.start();
    bool ok = false;
    // ok says whether the lookup itself worked, and found says whether the name was seen; the
    // report needs both.
    const bool found = list.contains(self, &ok);
    const qint64 lookupTime = lookupClock.nsecsElapsed();

    std::printf("processes        %d\n", processes);
    std::printf("scan time        best %.1f us, median %.1f us, worst %.1f us over %d runs\n",
                double(times.front()) / 1e3, double(times[times.size() / 2]) / 1e3,
                double(times.back()) / 1e3, runs);
    std::printf("lookup of self   %s in %.1f us\n", ok && found ? "found" : "NOT FOUND",
                double(lookupTime) / 1e3);
    return ok && found ? 0 : 1;
}
