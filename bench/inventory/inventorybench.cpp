// The kelinventory program (package database read, uninstall keys written
// to a fresh registry, plug-in loaded, scan, list printed) beside
// "dpkg-query --admindir=<folder> -W", both run as programs on the same
// generated package database: wall time from start to exit, the runs of
// the two taken in turn, medians printed. Also timed in this process, for
// information: the road without the program around it (status file read,
// uninstall keys seeded, scanned by the collector, logging as the plug-in
// does).
//
//   inventorybench [--without-log] [runs] [packages...]   (defaults: 7; 100 1000 10000)
//
// --without-log turns the in-process collector's log lines off, to show
// their share.
//
// Each size gets its own database: a status file whose paragraphs are
// shaped as a real system's (descriptions of several lines, relations with
// versions, conffiles, homepages; the mean length is printed beside this
// machine's) and one file list per package in info/ that gives the install
// date, sorted by name as dpkg writes it, a tenth of the packages of a
// 32-bit architecture. Every run fills a fresh registry folder.
// Target: the program at most 3 x dpkg-query at 1 000 packages and more
// (a smaller database is printed for information: the start of a Qt
// program and its plug-in is most of it).

#include "commandline.h"
#include "dpkgseed.h"
#include "kelinventoryscan.h"
#include "logger.h"
#include "registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace {

double medianMs(std::vector<qint64> times)
{
    std::sort(times.begin(), times.end());
    return double(times[times.size() / 2]) / 1e6;
}

// A small generator of repeatable pseudo-random numbers.
class Draw
{
public:
    explicit Draw(quint32 seed) : m_state(seed * 2654435761u + 1) {}
    quint32 next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    int below(int n) { return int(next() % quint32(n)); }
    bool percent(int p) { return below(100) < p; }

private:
    quint32 m_state;
};

const char *const Words[] = {
    "library", "support", "files", "development", "package", "runtime", "shared", "this", "contains", "the",
    "for", "and", "with", "programs", "which", "use", "headers", "static", "tools", "system", "data", "of",
    "interface", "provides", "module", "Python", "version", "default", "building", "applications", "network",
    "protocol", "implementation", "documentation", "utilities", "command-line", "graphical", "toolkit",
    "is", "a", "to", "in", "an", "be", "can", "used", "free", "software", "standard", "compatible"};
const char *const Sections[] = {"libs", "libs", "libs", "libs", "libdevel", "devel", "utils", "python", "java",
                                "admin", "misc", "x11", "perl", "oldlibs", "interpreters", "database", "net"};
const char *const Priorities[] = {"optional", "optional", "optional", "optional", "optional", "optional",
                                  "optional", "optional", "optional", "optional", "required", "standard"};
const char *const MultiArch[] = {"same", "same", "foreign", "allowed"};

QByteArray words(Draw &draw, int count)
{
    QByteArray text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += ' ';
        text += Words[draw.below(int(sizeof Words / sizeof *Words))];
    }
    return text;
}

QByteArray packageName(int i)
{
    // Names in the order dpkg keeps its status file: sorted.
    return "pkg-" + QByteArray::number(i).rightJustified(5, '0');
}

// A list of relations to other packages, as "Depends:" and its kin hold.
QByteArray relations(Draw &draw, int count, int packages, const char *relation = ">=")
{
    QByteArray text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += ", ";
        text += packageName(draw.below(packages));
        if (draw.percent(60))
            text += QByteArray(" (") + relation + ' ' + QByteArray::number(draw.below(20)) + '.'
                  + QByteArray::number(draw.below(40)) + ".0-" + QByteArray::number(1 + draw.below(4)) + "~)";
        if (relation[0] == '>' && draw.percent(8))  // alternatives, where dpkg allows them
            text += " | " + packageName(draw.below(packages));
    }
    return text;
}

// One paragraph shaped as a real status file's: the fields dpkg writes in
// its order, a description of several continuation lines, relations with
// versions, conffiles on a few packages. *qualified tells whether the
// package is of "Multi-Arch: same" (its file list carries the architecture).
QByteArray paragraph(int i, int packages, bool narrow, QByteArray *architecture, bool *qualified)
{
    Draw draw(quint32(i) + 1);
    const QByteArray name = packageName(i);
    const QByteArray arch = narrow ? "i386" : (draw.percent(25) ? "all" : "amd64");
    *architecture = arch;
    *qualified = false;
    const QByteArray version = (draw.percent(10) ? QByteArray::number(1 + draw.below(3)) + ':' : QByteArray())
        + QByteArray::number(draw.below(30)) + '.' + QByteArray::number(draw.below(60)) + '.'
        + QByteArray::number(i % 100) + '-' + QByteArray::number(1 + draw.below(9))
        + (draw.percent(30) ? "+deb12u" + QByteArray::number(1 + draw.below(5)) : QByteArray());
    QByteArray text;
    text.reserve(2048);
    text += "Package: " + name + '\n';
    if (draw.percent(3))
        text += "Essential: yes\n";
    text += "Status: install ok installed\n";
    text += QByteArray("Priority: ") + Priorities[draw.below(int(sizeof Priorities / sizeof *Priorities))] + '\n';
    text += QByteArray("Section: ") + Sections[draw.below(int(sizeof Sections / sizeof *Sections))] + '\n';
    const int sizeKiB = draw.percent(70) ? 1 + draw.below(2000) : 1 + draw.below(200000);
    text += "Installed-Size: " + QByteArray::number(sizeKiB) + '\n';
    const int team = i % 97;
    text += "Maintainer: " + (draw.percent(50) ? "Debian " + words(draw, 1) + " Maintainers" : "Maintainer " + QByteArray::number(team))
          + " <team" + QByteArray::number(team) + "@lists.example.org>\n";
    text += "Architecture: " + arch + '\n';
    if (narrow || draw.percent(80)) {
        const char *multiArch = narrow ? "same" : MultiArch[draw.below(4)];
        if (arch == "all" && std::strcmp(multiArch, "same") == 0)
            multiArch = "foreign";  // dpkg refuses "same" for "all"
        text += QByteArray("Multi-Arch: ") + multiArch + '\n';
        *qualified = std::strcmp(multiArch, "same") == 0;
    }
    if (draw.percent(80))
        text += "Source: src-" + name + (draw.percent(30) ? " (" + version + ')' : QByteArray()) + '\n';
    text += "Version: " + version + '\n';
    if (draw.percent(27))
        text += "Replaces: " + relations(draw, 1 + draw.below(3), packages, "<<") + '\n';
    if (draw.percent(14))
        text += "Provides: " + relations(draw, 1 + draw.below(3), packages, "=") + '\n';
    if (draw.percent(89))
        text += "Depends: " + relations(draw, 1 + draw.below(draw.percent(15) ? 14 : 6), packages) + '\n';
    if (draw.percent(4))
        text += "Pre-Depends: " + relations(draw, 1 + draw.below(2), packages) + '\n';
    if (draw.percent(13))
        text += "Recommends: " + relations(draw, 1 + draw.below(4), packages) + '\n';
    if (draw.percent(20))
        text += "Suggests: " + relations(draw, 1 + draw.below(5), packages) + '\n';
    if (draw.percent(27))
        text += "Breaks: " + relations(draw, 1 + draw.below(3), packages, "<<") + '\n';
    if (draw.percent(11))
        text += "Conflicts: " + relations(draw, 1 + draw.below(3), packages, "<<") + '\n';
    if (draw.percent(8)) {
        text += "Conffiles:\n";
        for (int c = 1 + draw.below(8); c > 0; --c) {
            text += " /etc/" + name + '/' + words(draw, 1) + '-' + QByteArray::number(c) + ".conf ";
            for (int h = 0; h < 4; ++h)
                text += QByteArray::number(draw.next() | 0x10000000u, 16).rightJustified(8, '0');
            text += '\n';
        }
    }
    text += "Description: " + words(draw, 3 + draw.below(5)) + '\n';
    const int lines = draw.percent(10) ? 8 + draw.below(12) : 2 + draw.below(7);
    for (int l = 0; l < lines; ++l) {
        if (l > 0 && l + 1 < lines && draw.percent(15)) {
            text += " .\n";  // a paragraph break
            ++l;
        }
        text += ' ' + words(draw, 9 + draw.below(4)) + '\n';
    }
    if (draw.percent(86))
        text += "Homepage: https://www." + name + ".example.org/\n";
    return text + '\n';
}

// Writes the database of a number of packages in a folder: the status
// file, and one file list per package in info/ named as dpkg names it,
// whose modification time is the package's install date (packages go in in
// batches of a few hundred, a few seconds apart, days between batches).
// Returns the mean length of a paragraph, 0 on failure.
double writeDatabase(const QString &folder, int packages)
{
    if (!QDir().mkpath(folder + QStringLiteral("/info")) || !QDir().mkpath(folder + QStringLiteral("/updates")))
        return 0;
    QFile status(folder + QStringLiteral("/status"));
    if (!status.open(QIODevice::WriteOnly))
        return 0;
    const time_t newest = ::time(nullptr);
    QByteArray text;
    for (int i = 0; i < packages; ++i) {
        const bool narrow = i % 10 == 9;
        const QByteArray name = packageName(i);
        QByteArray arch;
        bool qualified = false;
        text += paragraph(i, packages, narrow, &arch, &qualified);
        const QByteArray list = QFile::encodeName(folder) + "/info/" + name + (qualified ? ':' + arch : QByteArray())
            + ".list";
        QFile file(QFile::decodeName(list));
        if (!file.open(QIODevice::WriteOnly))
            return 0;
        file.write("/.\n/usr\n/usr/share\n/usr/share/doc\n/usr/share/doc/" + name + "\n/usr/share/doc/" + name
                   + "/copyright\n");
        file.close();
        const time_t installed = newest - time_t(i / 200) * 86400 * 3 - time_t(i % 200) / 6;
        const struct timespec times[2] = {{newest, 0}, {installed, 0}};
        if (::utimensat(AT_FDCWD, list.constData(), times, 0) != 0)
            return 0;
    }
    if (status.write(text) != text.size())
        return 0;
    return double(text.size()) / packages;
}

// The mean length of a paragraph of this machine's status file, 0 when it
// cannot be read.
double machineParagraphBytes()
{
    QFile file(QStringLiteral("/var/lib/dpkg/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = file.readAll();
    const int paragraphs = text.count("\nPackage: ") + (text.startsWith("Package: ") ? 1 : 0);
    return paragraphs ? double(text.size()) / paragraphs : 0;
}

// Wall time of a program from its start to its exit, -1 when it failed;
// *lines: the lines it printed, *errors: what it wrote to its error output.
qint64 runProgram(const QString &program, const QStringList &arguments, int *lines, QByteArray *errors = nullptr)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    process.waitForFinished(300000);
    const qint64 elapsed = clock.nsecsElapsed();
    *lines = process.readAllStandardOutput().count('\n');
    if (errors)
        *errors = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? elapsed : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("inventorybench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The kelinventory program (dpkg database to registry to scan) beside dpkg-query, both as "
                       "programs; the in-process road's steps for information."));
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

    // The user-hive side of the scan finds no logged-on user here and says so
    // on the console at every run; the table is what this program prints.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));

    QTemporaryDir work;
    if (!work.isValid())
        return 1;
    // The collector logs as it does in the plug-in, into a file of its own.
    Logger::instance().setupFileDestination(work.filePath(QStringLiteral("kellogs")), QStringLiteral("KelCensus.log"),
                                            1048576, 3);
    Logger::instance().setLevel(parser.isSet(withoutLog) ? Logger::Off : Logger::Trace);
    const QString inventoryProgram = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kelinventory"));
    if (!QFile::exists(inventoryProgram)) {
        std::fprintf(stderr, "no program %s\n", qPrintable(inventoryProgram));
        return 1;
    }
    const int MinimumJudged = 1000;
    const double machineBytes = machineParagraphBytes();

    std::printf("%9s %7s %10s %10s %10s %10s %12s %12s %7s  %s\n", "packages", "bytes", "read ms", "seed ms", "scan ms",
                "road ms", "dpkg-q ms", "program ms", "ratio", "target 3x");
    bool allMet = true;
    for (const int size : sizes) {
        const QString database = work.filePath(QStringLiteral("db%1").arg(size));
        const double paragraphBytes = writeDatabase(database, size);
        if (paragraphBytes <= 0) {
            std::fprintf(stderr, "cannot write the package database in %s\n", qPrintable(database));
            return 1;
        }
        const QString statusFile = database + QStringLiteral("/status");
        const QString infoDir = database + QStringLiteral("/info");
        std::vector<qint64> readTimes, seedTimes, scanTimes, roadTimes, dpkgTimes, programTimes;
        int entries = 0;
        int dpkgLines = 0;
        int programLines = 0;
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

            QByteArray dpkgErrors;
            dpkgTimes.push_back(runProgram(QStringLiteral("dpkg-query"),
                                           {QStringLiteral("--admindir=") + database, QStringLiteral("-W")}, &dpkgLines,
                                           &dpkgErrors));
            if (!dpkgErrors.isEmpty()) {
                // A database that dpkg finds fault with is no fair floor.
                std::fprintf(stderr, "dpkg-query on %s: %s\n", qPrintable(database), dpkgErrors.constData());
                return 1;
            }
            programTimes.push_back(runProgram(inventoryProgram,
                                              {QStringLiteral("--root"), root + QStringLiteral("-program"),
                                               QStringLiteral("--status"), statusFile},
                                              &programLines));
            QDir(root).removeRecursively();
            QDir(root + QStringLiteral("-program")).removeRecursively();
        }
        // The program prints a heading, one line per package, a blank line
        // and a summary.
        if (entries != size || dpkgLines != size || programLines != size + 3) {
            std::fprintf(stderr, "%d packages: the scan found %d, dpkg-query listed %d, the program printed %d lines\n",
                         size, entries, dpkgLines, programLines);
            return 1;
        }
        if (std::any_of(dpkgTimes.begin(), dpkgTimes.end(), [](qint64 t) { return t < 0; })
            || std::any_of(programTimes.begin(), programTimes.end(), [](qint64 t) { return t < 0; })) {
            std::fprintf(stderr, "%d packages: dpkg-query or the program failed\n", size);
            return 1;
        }
        const double dpkg = medianMs(dpkgTimes);
        const double program = medianMs(programTimes);
        const char *verdict = "(not judged)";
        if (size >= MinimumJudged) {
            const bool met = program <= 3 * dpkg;
            allMet = allMet && met;
            verdict = met ? "met" : "missed";
        }
        std::printf("%9d %7.0f %10.2f %10.2f %10.2f %10.2f %12.2f %12.2f %7.2f  %s\n", size, paragraphBytes,
                    medianMs(readTimes), medianMs(seedTimes), medianMs(scanTimes), medianMs(roadTimes), dpkg, program,
                    program / dpkg, verdict);
    }
    if (machineBytes > 0)
        std::printf("bytes: mean paragraph of the generated status file (this machine's: %.0f)\n", machineBytes);
    std::printf("target: the kelinventory program at most 3 x dpkg-query at %d packages and more: %s\n", MinimumJudged,
                allMet ? "met" : "missed");
    return 0;
}
