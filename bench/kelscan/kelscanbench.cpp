// The installed-software scan of the inventory collector over a registry
// seeded from this machine's package database, timed beside "dpkg-query -W"
// (which lists the same packages) in the same run. Target: the scan within
// three times dpkg-query's time.
//
//   kelscanbench [runs]      (default: 20)

#include "commandline.h"
#include "dpkgseed.h"
#include "kelinventoryscan.h"
#include "registry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Takes the times by value, so sorting leaves the caller's vector as it was. It returns the
// element at size/2 in milliseconds, which is the upper of the two middle values for an even
// count: {4,1,3,2} ms sorts to {1,2,3,4} and gives 3. It needs at least one time, which runs ≥ 1
// ensures.
double median(std::vector<qint64> times)
{
    std::sort(times.begin(), times.end());
    return double(times[times.size() / 2]) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelscanbench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The installed-software scan of this machine beside dpkg-query."));
    parser.addPositionalArgument(QStringLiteral("runs"), QStringLiteral("Number of scans (default 20)."), QStringLiteral("[runs]"));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 1);
    if (status != AgentCommandLine::Continue)
        return status;
    // A missing argument gives "20". Text that is not a number, or a negative count, gives 0 or
    // less and is raised to 1: "abc" → 0 → 1.
    const int runs = qMax(1, parser.positionalArguments().value(0, QStringLiteral("20")).toInt());

    QTemporaryDir root;
    qputenv("AGENT_REGISTRY_ROOT", QFile::encodeName(root.path()));
    const QVector<Platform::DpkgPackage> packages = Platform::DpkgSeed::readStatus();
    // An empty package list, or seeding that fails, ends the run with 1 before anything is timed.
    if (packages.isEmpty() || Platform::DpkgSeed::seedUninstallKeys(packages) != Platform::RegSuccess) {
        std::fprintf(stderr, "cannot seed the registry from the package database\n");
        return 1;
    }

    std::vector<qint64> scanTimes;
    std::vector<qint64> dpkgTimes;
    int entries = 0;
    int dpkgLines = 0;
    for (int run = 0; run < runs; ++run) {
        // Every run reads the hive file afresh, as a new process would.
        Platform::Registry::reset();
        KEL::KelInventoryScan scan(nullptr);
        QObject::connect(&scan, &KEL::KelInventoryScan::signalInstalledSoftwaresReady,
                         [&entries](const SoftwareDatas &list, bool) { entries = list.size(); });
        QElapsedTimer clock;
        clock.start();
        // The clock covers the slot call alone, not the reset or building the scan.
        scan.slotInstalledSoftwares();
        scanTimes.push_back(clock.nsecsElapsed());

        QProcess dpkg;
        clock.restart();
        dpkg.start(QStringLiteral("dpkg-query"), {QStringLiteral("-W")});
        // Waits at most 60 000 ms; the time is recorded either way.
        dpkg.waitForFinished(60000);
        dpkgLines = dpkg.readAllStandardOutput().count('\n');
        dpkgTimes.push_back(clock.nsecsElapsed());
    }

    const double scan = median(scanTimes);
    const double dpkg = median(dpkgTimes);
    std::printf("packages seeded  %d\n", packages.size());
    std::printf("scan             %d entries, median %.2f ms over %d runs\n", entries, scan, runs);
    std::printf("dpkg-query -W    %d lines, median %.2f ms\n", dpkgLines, dpkg);
    // Both figures are medians. The target is only printed, and main returns 0 whatever the ratio.
    std::printf("ratio            %.2f (target: at most 3)\n", scan / dpkg);
    return 0;
}
