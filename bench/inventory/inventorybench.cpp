// The whole road of the software inventory beside "dpkg-query -W" on the
// same generated package database, in the same run: read the dpkg status
// file, fill the registry's uninstall keys from it, then scan them with the
// inventory collector (logging as the plug-in does). The floor is
// "dpkg-query --admindir=<folder> -W" run as a program. Also timed, for
// information: the kelinventory program (road, plug-in loading and printing)
// as a program on the same database.
//
//   inventorybench [--without-log] [runs] [packages...]   (defaults: 7; 100 1000 10000)
//
// --without-log turns the collector's log lines off, to show their share.
//
// Each size gets its own database: a status file and one file list per
// package in info/ (as dpkg keeps them), sorted by name as dpkg writes it,
// a tenth of the packages of a 32-bit architecture. Every run seeds a fresh registry folder. Medians of
// the runs are printed. Target: the road at most 3 x dpkg-query.

#include "commandline.h"
#include "dpkgseed.h"
#include "kelinventoryscan.h"
#include "logger.h"
#include "registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double medianMs(std::vector<qint64> times)
{
    std::sort(times.begin(), times.end());
    return double(times[times.size() / 2]) / 1e6;
}

bool writeDatabase(const QString &folder, int packages)
{
    if (!QDir().mkpath(folder + QStringLiteral("/info")) || !QDir().mkpath(folder + QStringLiteral("/updates")))
        return false;
    QFile status(folder + QStringLiteral("/status"));
    if (!status.open(QIODevice::WriteOnly))
        return false;
    QByteArray text;
    for (int i = 0; i < packages; ++i) {
        const bool narrow = i % 10 == 9;
        // Names in the order dpkg keeps its status file: sorted.
        const QByteArray name = "pkg-" + QByteArray::number(i).rightJustified(5, '0');
        const QByteArray arch = narrow ? "i386" : (i % 4 == 0 ? "all" : "amd64");
        text += "Package: " + name + "\nStatus: install ok installed\nPriority: optional\nSection: misc\n"
                "Installed-Size: " + QByteArray::number(i % 5000 + 1) + "\n"
                "Maintainer: Maintainer " + QByteArray::number(i % 97) + " <m" + QByteArray::number(i % 97)
              + "@example.org>\nArchitecture: " + arch + "\n"
              + (narrow ? "Multi-Arch: same\n" : "")
              + "Version: 1." + QByteArray::number(i) + "-1\nDepends: libc6 (>= 2.34)\n"
                "Description: generated package " + QByteArray::number(i) + "\n"
                " A longer description of the package,\n over two lines.\n\n";
        QFile list(folder + QStringLiteral("/info/") + QString::fromLatin1(name)
                   + (narrow ? QStringLiteral(":i386") : QString()) + QStringLiteral(".list"));
        if (!list.open(QIODevice::WriteOnly))
            return false;
        list.write("/usr/share/doc/" + name + "\n");
    }
    return status.write(text) == text.size();
}

qint64 runProgram(const QString &program, const QStringList &arguments, int *lines)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    process.waitForFinished(300000);
    const qint64 elapsed = clock.nsecsElapsed();
    if (lines)
        *lines = process.readAllStandardOutput().count('\n');
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? elapsed : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("inventorybench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The software inventory's whole road (dpkg database to registry to scan) beside dpkg-query."));
    const QCommandLineOption withoutLog(QStringLiteral("without-log"),
                                        QStringLiteral("The collector's log lines off (to show their share)."));
    parser.addOption(withoutLog);
    parser.addPositionalArgument(QStringLiteral("runs"), QStringLiteral("Runs per size (default 7)."), QStringLiteral("[runs]"));
    parser.addPositionalArgument(QStringLiteral("packages"), QStringLiteral("Database sizes (default 100 1000 10000)."),
                                 QStringLiteral("[packages...]"));
    const int status = AgentCommandLine::parse(parser, app.arguments());
    if (status != AgentCommandLine::Continue)
        return status;
    QStringList arguments = parser.positionalArguments();
    const int runs = arguments.isEmpty() ? 7 : arguments.takeFirst().toInt();
    if (runs < 1)
        return AgentCommandLine::refuse(parser, QStringLiteral("runs must be a positive number"));
    std::vector<int> sizes;
    for (const QString &argument : qAsConst(arguments)) {
        const int size = argument.toInt();
        if (size < 1)
            return AgentCommandLine::refuse(parser, QStringLiteral("a size must be a positive number"));
        sizes.push_back(size);
    }
    if (sizes.empty())
        sizes = {100, 1000, 10000};

    QTemporaryDir work;
    if (!work.isValid())
        return 1;
    // The collector logs as it does in the plug-in, into a file of its own.
    Logger::instance().setupFileDestination(work.filePath(QStringLiteral("kellogs")), QStringLiteral("KelCensus.log"),
                                            1048576, 3);
    Logger::instance().setLevel(parser.isSet(withoutLog) ? Logger::Off : Logger::Trace);
    const QString inventoryProgram = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kelinventory"));
    const bool haveProgram = QFile::exists(inventoryProgram);

    std::printf("%9s %10s %10s %10s %10s %12s %7s %12s %7s\n", "packages", "read ms", "seed ms", "scan ms", "road ms",
                "dpkg-q ms", "ratio", "program ms", "ratio");
    bool allWithin = true;
    for (const int size : sizes) {
        const QString database = work.filePath(QStringLiteral("db%1").arg(size));
        if (!writeDatabase(database, size)) {
            std::fprintf(stderr, "cannot write the package database in %s\n", qPrintable(database));
            return 1;
        }
        const QString statusFile = database + QStringLiteral("/status");
        const QString infoDir = database + QStringLiteral("/info");
        std::vector<qint64> readTimes, seedTimes, scanTimes, roadTimes, dpkgTimes, programTimes;
        int entries = 0;
        int dpkgLines = 0;
        for (int run = 0; run < runs; ++run) {
            const QString root = work.filePath(QStringLiteral("registry-%1-%2").arg(size).arg(run));
            qputenv("AGENT_REGISTRY_ROOT", QFile::encodeName(root));
            Platform::Registry::reset();

            QElapsedTimer clock;
            clock.start();
            const QVector<Platform::DpkgPackage> packages = Platform::DpkgSeed::readStatus(statusFile, infoDir);
            const qint64 read = clock.nsecsElapsed();
            if (Platform::DpkgSeed::seedUninstallKeys(packages) != Platform::RegSuccess) {
                std::fprintf(stderr, "cannot seed the registry in %s\n", qPrintable(root));
                return 1;
            }
            const qint64 seeded = clock.nsecsElapsed();
            KEL::KelInventoryScan scan(nullptr);
            QObject::connect(&scan, &KEL::KelInventoryScan::signalInstalledSoftwaresReady,
                             [&entries](const SoftwareDatas &list, bool) { entries = list.size(); });
            scan.slotInstalledSoftwares();
            const qint64 road = clock.nsecsElapsed();
            readTimes.push_back(read);
            seedTimes.push_back(seeded - read);
            scanTimes.push_back(road - seeded);
            roadTimes.push_back(road);

            dpkgTimes.push_back(runProgram(QStringLiteral("dpkg-query"),
                                           {QStringLiteral("--admindir=") + database, QStringLiteral("-W")}, &dpkgLines));
            if (haveProgram) {
                programTimes.push_back(runProgram(inventoryProgram,
                                                  {QStringLiteral("--root"), root + QStringLiteral("-program"),
                                                   QStringLiteral("--status"), statusFile},
                                                  nullptr));
            }
            QDir(root).removeRecursively();
            QDir(root + QStringLiteral("-program")).removeRecursively();
        }
        if (entries != size || dpkgLines != size) {
            std::fprintf(stderr, "%d packages: the scan found %d, dpkg-query listed %d\n", size, entries, dpkgLines);
            return 1;
        }
        const double road = medianMs(roadTimes);
        const double dpkg = medianMs(dpkgTimes);
        const bool programOk = haveProgram && std::none_of(programTimes.begin(), programTimes.end(),
                                                           [](qint64 t) { return t < 0; });
        const double program = programOk ? medianMs(programTimes) : 0;
        allWithin = allWithin && road <= 3 * dpkg;
        std::printf("%9d %10.2f %10.2f %10.2f %10.2f %12.2f %7.2f %12.2f %7.2f\n", size, medianMs(readTimes),
                    medianMs(seedTimes), medianMs(scanTimes), road, dpkg, road / dpkg, program,
                    programOk ? program / dpkg : 0.0);
    }
    std::printf("target: road at most 3 x dpkg-query at every size: %s\n", allWithin ? "met" : "NOT met");
    return 0;
}
