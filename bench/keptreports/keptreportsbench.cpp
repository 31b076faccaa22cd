// Benchmark of the patch bridge's kept reports: the file in which the upload
// queue of reports keeps what the portal has not taken. Reports of 1 KiB
// (100, 1 000 and 10 000 held) and of 600 KB (10 and 100 held) are kept one
// by one, as with the portal away, then taken one by one, as with the
// portal back; each with the device's token taken out for the file, as the
// bridge does. What is timed is the queue's work on its file at each
// report kept and each report taken (the posts themselves are not). Targets:
// the time per kept report and per taken report does not grow with the
// number held: at 10 000 held within 3x its time at 100 (1 KiB), at 100
// held within 3x its time at 10 (600 KB). Each case runs three times and
// each figure is its best of the three: a sync held up by other work on
// the disk says nothing of the file. Each target is printed "met" or
// "missed".
// Then the time a start takes to read the file of 10 and 100 reports of
// 600 KB: whole, with its last report cut short (the process ended while
// writing it: the file is cut there), with the first report's length run
// past the end of the file (damage: the file is set aside, and the reports
// that read after it are found and kept), and the same with all after the
// first record's head made of false heads of records (the search for a
// record that reads spends all it may on checksums). Target: the time per
// MiB read at 100 within 3x its time at 10, for each.
//
//   keptreportsbench [folder]

#include "commandline.h"
#include "fenn_msgtypes.pb.h"
#include "fennadapter.h"
#include "keptqueuefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kFlat = 3.0;

QByteArray report(int i, int size)
{
    FENNProtoMessage::MsgFENNReply reply;
    reply.set_mdmtoken("device-token-0123456789abcdef");
    reply.set_subdomain("x.y.z");
    reply.set_taskid("task-" + std::to_string(i));
    reply.set_executionid("execution-" + std::to_string(i));
    FENNProtoMessage::MsgScheduledPatchOperationReply *operation = reply.mutable_patchoperationreply();
    operation->set_updateid("update-" + std::to_string(i));
    const int rest = size - int(reply.ByteSizeLong()) - 8;
    operation->set_patchoperationresult(std::string(size_t(std::max(rest, 0)), 'r'));
    return QByteArray::fromStdString(reply.SerializeAsString());
}

struct Times
{
    double mean = 0;   // microseconds
    double median = 0; // microseconds
};

Times timesOf(std::vector<qint64> ns)
{
    Times times;
    if (ns.empty())
        return times;
    double sum = 0;
    for (qint64 n : ns)
        sum += double(n);
    times.mean = sum / double(ns.size()) / 1000.0;
    std::nth_element(ns.begin(), ns.begin() + ptrdiff_t(ns.size() / 2), ns.end());
    times.median = double(ns[ns.size() / 2]) / 1000.0;
    return times;
}

struct Run
{
    Times kept;
    Times taken;
    qint64 largest = 0; // bytes of the file
    bool sound = true;  // the file held the reports and nothing once all were taken
};

Run run(const QString &folder, int count, int size)
{
    const QString path = QDir(folder).filePath(QStringLiteral("fennreports-%1-%2.queue").arg(count).arg(size));
    QFile::remove(path);
    Run result;
    QList<QByteArray> held; // as the queue holds them: with the token
    const auto forFile = [](const QByteArray &body) { return FENN::FennAdapter::withToken(body, QString()); };
    const KeptQueueFile::BodyAt bodyAt = [&held, &forFile](int index) { return forFile(held.at(index)); };
    std::vector<qint64> kept;
    std::vector<qint64> taken;
    {
        KeptQueueFile file;
        result.sound = file.open(path).isEmpty() && file.isOpen();
        QElapsedTimer clock;
        for (int i = 0; i < count; ++i) {
            const QByteArray body = report(i, size);
            clock.start();
            held.append(body);
            file.append(forFile(body), bodyAt);
            kept.push_back(clock.nsecsElapsed());
        }
        result.largest = file.size();
        {
            KeptQueueFile again;
            result.sound = result.sound && again.open(path).size() == count;
        }
        for (int i = 0; i < count; ++i) {
            clock.start();
            held.removeFirst();
            file.dropFirst(bodyAt);
            taken.push_back(clock.nsecsElapsed());
        }
    }
    {
        KeptQueueFile again;
        result.sound = result.sound && again.open(path).isEmpty();
    }
    QFile::remove(path);
    result.kept = timesOf(kept);
    result.taken = timesOf(taken);
    return result;
}

enum class Shape { Whole, LastCutShort, FirstLengthPastTheEnd, FirstLengthPastTheEndBeforeFalseRecords };

struct ReadTime
{
    double ms = 0;    // best of the runs
    int bodies = -1;  // the reports the start read
    double mib = 0;   // the file's size
};

// The time the file of count reports of size bytes takes to read at a
// start, left in the given shape; best of runs.
ReadTime readTime(const QString &folder, int count, int size, Shape shape, int runs)
{
    const QString path = QDir(folder).filePath(QStringLiteral("fennreports-read-%1-%2.queue").arg(count).arg(size));
    QFile::remove(path);
    {
        KeptQueueFile file;
        file.open(path);
        const KeptQueueFile::BodyAt none = [](int) { return QByteArray(); };
        for (int i = 0; i < count; ++i)
            file.append(report(i, size), none);
    }
    QByteArray bytes;
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        bytes = file.readAll();
    }
    if (shape == Shape::LastCutShort)
        bytes.chop(100);
    if (shape == Shape::FirstLengthPastTheEndBeforeFalseRecords) {
        // each 5 bytes after the first record's head look like the head of
        // a record of 64 KiB, which only its checksum tells false
        for (int i = 17; i + 5 <= bytes.size(); i += 5)
            std::memcpy(bytes.data() + i, "B\0\1\0\0", 5);
    }
    if (shape == Shape::FirstLengthPastTheEnd || shape == Shape::FirstLengthPastTheEndBeforeFalseRecords)
        qToBigEndian<quint32>(quint32(bytes.size()), bytes.data() + 9); // after the header and the kind
    ReadTime result;
    result.mib = double(bytes.size()) / 1048576.0;
    for (int run = 0; run < runs; ++run) {
        {
            QFile file(path);
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            file.write(bytes);
        }
        QElapsedTimer clock;
        clock.start();
        KeptQueueFile file;
        const int bodies = file.open(path).size();
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        result.ms = run == 0 ? ms : std::min(result.ms, ms);
        result.bodies = bodies;
    }
    QFile::remove(path);
    const QFileInfo info(path);
    for (const QString &aside : info.dir().entryList({info.fileName() + QStringLiteral(".damaged-*")}, QDir::Files))
        QFile::remove(info.dir().filePath(aside));
    return result;
}

// Each figure at its best over runs.
Run best(const QString &folder, int count, int size, int runs)
{
    Run result = run(folder, count, size);
    for (int i = 1; i < runs; ++i) {
        const Run next = run(folder, count, size);
        result.kept.mean = std::min(result.kept.mean, next.kept.mean);
        result.kept.median = std::min(result.kept.median, next.kept.median);
        result.taken.mean = std::min(result.taken.mean, next.taken.mean);
        result.taken.median = std::min(result.taken.median, next.taken.median);
        result.sound = result.sound && next.sound;
    }
    return result;
}

bool verdict(const char *what, double at, double base, const char *atText, const char *baseText,
             const char *unit = "us")
{
    const bool met = at <= kFlat * base;
    std::printf("target: per %s at %s within %.0fx its time at %s (%.1f %s against %.1f %s): %s\n", what, atText,
                kFlat, baseText, at, unit, base, unit, met ? "met" : "missed");
    return met;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("keptreportsbench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The time per kept and per taken report of the patch bridge's kept reports, at 100, 1 000 and 10 000 "
        "reports of 1 KiB held and 10 and 100 of 600 KB."));
    parser.addPositionalArgument(QStringLiteral("folder"),
                                 QStringLiteral("Folder for the file, its owner's alone to write (default: a "
                                                "temporary folder)."),
                                 QStringLiteral("[folder]"));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 1);
    if (status != AgentCommandLine::Continue)
        return status;
    QTemporaryDir temporary;
    const QString folder =
        parser.positionalArguments().isEmpty() ? temporary.path() : parser.positionalArguments().first();
    // The file's own lines are not the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    struct Case
    {
        int count;
        int size;
        Run result;
    };
    std::vector<Case> cases{{100, 1024, {}}, {1000, 1024, {}}, {10000, 1024, {}}, {10, 600000, {}}, {100, 600000, {}}};
    std::printf("kept reports in %s: per report kept (synced) and per report taken, in microseconds, best of "
                "3 runs\n",
                qPrintable(folder));
    std::printf("  held  report    kept: mean    median   taken: mean    median   file at its largest\n");
    bool sound = true;
    for (Case &c : cases) {
        c.result = best(folder, c.count, c.size, 3);
        sound = sound && c.result.sound;
        std::printf("%6d  %6s  %12.1f %9.1f  %12.1f %9.1f   %8.2f MiB%s\n", c.count,
                    c.size == 1024 ? "1 KiB" : "600 KB", c.result.kept.mean, c.result.kept.median, c.result.taken.mean,
                    c.result.taken.median, double(c.result.largest) / 1048576.0,
                    c.result.sound ? "" : "  (the file did not hold what was kept)");
    }
    bool met = sound;
    met = verdict("kept report", cases[2].result.kept.mean, cases[0].result.kept.mean, "10 000 held (1 KiB)",
                  "100") && met;
    met = verdict("taken report", cases[2].result.taken.mean, cases[0].result.taken.mean, "10 000 held (1 KiB)",
                  "100") && met;
    met = verdict("kept report", cases[4].result.kept.mean, cases[3].result.kept.mean, "100 held (600 KB)", "10")
        && met;
    met = verdict("taken report", cases[4].result.taken.mean, cases[3].result.taken.mean, "100 held (600 KB)", "10")
        && met;
    std::printf("target: the time per kept and per taken report stays flat as more are held: %s\n",
                met ? "met" : "missed");

    std::printf("\nreading the file at a start (reports of 600 KB), in milliseconds, best of 3 runs\n");
    std::printf("%6s  %10s  %-52s %6s  %s\n", "held", "file", "shape", "time", "reports read");
    const Shape shapes[] = {Shape::Whole, Shape::LastCutShort, Shape::FirstLengthPastTheEnd,
                            Shape::FirstLengthPastTheEndBeforeFalseRecords};
    const char *shapeNames[] = {"whole", "last report cut short", "first length past the end",
                                "first length past the end, the rest false records"};
    constexpr int kShapes = int(sizeof shapes / sizeof shapes[0]);
    ReadTime reads[2][kShapes];
    const int counts[] = {10, 100};
    for (int c = 0; c < 2; ++c) {
        for (int s = 0; s < kShapes; ++s) {
            reads[c][s] = readTime(folder, counts[c], 600000, shapes[s], 3);
            std::printf("%6d  %6.2f MiB  %-52s %6.1f  %d\n", counts[c], reads[c][s].mib, shapeNames[s], reads[c][s].ms,
                        reads[c][s].bodies);
        }
    }
    bool readMet = true;
    for (int s = 0; s < kShapes; ++s) {
        const std::string what = std::string("MiB read (") + shapeNames[s] + ")";
        readMet = verdict(what.c_str(), reads[1][s].ms / reads[1][s].mib, reads[0][s].ms / reads[0][s].mib,
                          "100 held (600 KB)", "10", "ms")
            && readMet;
    }
    std::printf("target: the time to read the file grows no faster than its size: %s\n", readMet ? "met" : "missed");
    return met && readMet ? 0 : 1;
}
