// The memory and time one read of a hive file takes, for hives shaped to
// cost the most per byte on disk, and what one write leaves.
//
//   registrymemorybench [case...]     (default: every case)
//
// Each case writes a hive file of its shape into a fresh registry root and
// reads it in a process of its own (this program run again), which looks
// at every key of the hive; the peak resident memory of that process (its
// maximum RSS, as wait4 reports it), its wall time, the time of the read
// (the first access, which reads the file), the resident memory the read
// left (VmRSS after it, less VmRSS before it) and what the registry said
// (the keys and values seen, or its line) are printed. The "write" cases
// also set one value, and then read the hive again in a third process. The
// "users" case writes four user hives and reads them in turn in one
// process (the time printed is the slowest read's). "in-turn" writes
// sixteen user hives of 7 MB, each taking more than half of the count (so
// one is held at a time), and reads them in turn, fifteen rounds, each with
// a whole walk; "threads" writes four user hives of as many short keys as
// the count takes and reads each from a thread of its own with a whole
// walk, the four threads taking turns, three rounds. "write-control-string" sets a value of 40 M control characters,
// each written as a six-character escape.
// Targets: every read under 300 MB of peak memory, read whole or refused
// within 3 s (a write, whose time is mostly the disk's, under 300 MB); a
// refused read leaves less than 16 MB resident; and no write leaves a file
// that the next read refuses.
// A process of its own that is not done within 120 s (600 s for the
// "in-turn" case's 240 reads) is stopped.

#include "registry.h"
#include "registrynode.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Platform;

namespace {

constexpr double MemoryTargetMb = 300;
constexpr double TimeTargetS = 3;
constexpr double LeftAfterRefusalMb = 16;
constexpr int UserHives = 4;
constexpr int InTurnHives = 16;
constexpr int InTurnRounds = 15;
constexpr int ReaderThreads = 4;
constexpr int ThreadRounds = 3;

// Hive texts of the costly shapes, each up to just under the size bound.
QByteArray repeatUpTo(const QByteArray &head, const std::function<QByteArray(qint64)> &item, qint64 bytes)
{
    QByteArray text = head;
    text.reserve(int(bytes));
    for (qint64 i = 0;; ++i) {
        const QByteArray next = item(i);
        if (text.size() + next.size() > bytes)
            break;
        text += next;
    }
    return text;
}

// A key of three values.
QByteArray productKey(qint64 i)
{
    const QByteArray number = QByteArray::number(i, 36);
    return "[SOFTWARE\\Product" + number + "]\n\"Name\"=sz:\"Product " + number
        + "\"\n\"Size\"=dword:1\n\"Flags\"=hex:01,02\n";
}

QByteArray hiveOf(const QByteArray &shape)
{
    const qint64 bytes = RegistryText::MaxFileSize - 1;
    if (shape == "keys")  // one-line keys of short names
        return repeatUpTo("", [](qint64 i) { return "[k" + QByteArray::number(i, 36) + "]\n"; }, bytes);
    if (shape == "values")  // one key holding short values
        return repeatUpTo("[Many]\n", [](qint64 i) { return "\"" + QByteArray::number(i, 36) + "\"=dword:1\n"; },
                          bytes);
    if (shape == "deep") {  // one key line of one-letter names
        QByteArray text = "[a";
        while (text.size() + 3 < bytes)
            text += "\\a";
        return text + "]\n";
    }
    if (shape == "string")  // one string value
        return "[Big]\n\"s\"=sz:\"" + QByteArray(int(bytes - 20), 'x') + "\"\n";
    if (shape == "hex")  // one binary value of one-digit bytes
        return repeatUpTo("[Big]\n\"b\"=hex:0", [](qint64) { return QByteArray(",0"); }, bytes - 1) + "\n";
    if (shape == "multi")  // one list of empty strings
        return repeatUpTo("[Big]\n\"m\"=multi:\"\"", [](qint64) { return QByteArray(",\"\""); }, bytes - 1) + "\n";
    if (shape == "long-names" || shape == "users") {
        // One key of values whose names take 1 013 characters, as many as
        // the count of a read takes: the count's edge.
        constexpr int Name = 1013;
        const qint64 values = (RegistryText::MaxTreeCost - RegistryText::keyCost(5)) / RegistryText::valueCost(Name, 4);
        QByteArray text = "[Names]\n";
        text.reserve(int(values * (Name + 12)));
        for (qint64 i = 0; i < values; ++i) {
            QByteArray name = QByteArray::number(i, 36);
            name += QByteArray(Name - name.size(), 'n');
            text += '"' + name + "\"=dword:1\n";
        }
        return text;
    }
    if (shape == "long-key-name") {  // one key whose name is the whole file, in mixed case
        QByteArray name(int(bytes - 3), 'a');
        for (int i = 1; i < name.size(); i += 2)
            name[i] = 'B';
        return '[' + name + "]\n";
    }
    if (shape == "refused")  // keys of a few values each, past the count
        return repeatUpTo("", productKey, bytes);
    if (shape == "in-turn")  // 7 MB of them (87 604 keys), which take more than half of the count
        return repeatUpTo("", productKey, 7 * 1000 * 1000);
    if (shape == "blank")
        return QByteArray(int(bytes), '\n');
    if (shape == "unreadable")  // lines that are not hive lines
        return repeatUpTo("", [](qint64) { return QByteArray("x\n"); }, bytes);
    if (shape == "usual") {  // 20 000 keys of ten values each, as a large machine hive
        return repeatUpTo("", [](qint64 i) {
            QByteArray key = "[SOFTWARE\\Vendor" + QByteArray::number(i % 40) + "\\Product" + QByteArray::number(i)
                + "] 2026-12-13T23:30:00.000Z\n";
            for (int v = 0; v < 10; ++v)
                key += "\"Value" + QByteArray::number(v) + "\"=sz:\"C:\\\\Program Files\\\\Product "
                    + QByteArray::number(i) + "\"\n";
            return key + "\n";
        }, 20000 * 520);
    }
    if (shape == "write-most-keys" || shape == "threads") {
        // as many keys as a hive may hold (with the value a write adds)
        QByteArray text;
        qint64 cost = RegistryText::valueCost(7, 4);
        for (qint64 i = 0;; ++i) {
            const QByteArray name = 'k' + QByteArray::number(i, 36);
            cost += RegistryText::keyCost(name.size());
            if (cost > RegistryText::MaxTreeCost)
                return text;
            text += '[' + name + "]\n";
        }
    }
    if (shape == "write-control-string")  // an empty hive: the write sets the value
        return "[Big]\n";
    if (shape == "write-long-string")  // a string value of 60 M characters
        return "[Big]\n\"s\"=sz:\"" + QByteArray(60 * 1000 * 1000, 'x') + "\"\n";
    if (shape == "write-short-keys")  // 2 M short keys: a write adds a time and a blank line to each
        return repeatUpTo("", [](qint64 i) { return "[" + QByteArray::number(i, 36) + "]\n"; },
                          23 * 1000 * 1000);
    if (shape == "write-deep-keys") {  // 40 chains of 300 keys of 100 letters: every key is written with its path
        QByteArray text;
        for (int chain = 0; chain < 40; ++chain) {
            text += "[c" + QByteArray::number(chain);
            for (int depth = 1; depth < 300; ++depth)
                text += "\\" + QByteArray(100, 'a' + char(depth % 26));
            text += "]\n";
        }
        return text;
    }
    return QByteArray();
}

const char *const Cases[] = {"keys",          "values",          "deep",         "string",
                             "hex",           "multi",           "blank",        "unreadable",
                             "usual",         "long-names",      "long-key-name", "refused",
                             "users",         "in-turn",         "threads",      "write-most-keys",
                             "write-long-string", "write-control-string", "write-short-keys", "write-deep-keys"};

// How many user hives a case writes and reads (0: the machine hive).
int userHivesOf(const char *name)
{
    if (std::strcmp(name, "users") == 0)
        return UserHives;
    if (std::strcmp(name, "in-turn") == 0)
        return InTurnHives;
    return std::strcmp(name, "threads") == 0 ? ReaderThreads : 0;
}

// The resident memory of this process (VmRSS), in MB.
double residentMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

// --- the reading process

int g_keys = 0;
int g_values = 0;
QByteArray g_firstLine;

// Every key and value, one by one (no list of names held).
void walk(const RegistryKey &key, int depth)
{
    ++g_keys;
    for (int i = 0; key.enumValue(i, nullptr, nullptr) == RegSuccess; ++i)
        ++g_values;
    if (depth > 600)
        return;
    QString name;
    for (int i = 0; key.enumKey(i, &name, nullptr) == RegSuccess; ++i)
        walk(key.openSubKey(name), depth + 1);
}

// Opens the machine hive (user < 0) or user hive u<user>, which reads it,
// and walks it whole; returns the time of the read.
double readAndWalk(int user)
{
    QElapsedTimer clock;
    clock.start();
    const RegistryKey top = user >= 0 ? RegistryKey::open(HiveUsers, QStringLiteral("u%1").arg(user), KeyRead)
                                      : RegistryKey::open(HiveLocalMachine, QString(), KeyRead | KeyWow64_64Key);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    if (top.isValid()) {
        RegistryReadBatch batch;
        walk(top, 0);
    }
    return seconds;
}

// Reads the machine hive of the root (and with "write" or "write-control",
// sets a value in it first), or with "users", "in-turn" or "threads" the
// user hives u0, u1... in turn (from threads of their own, taking turns),
// and prints what it saw as one line: the time of the (slowest) read, the
// keys and values, the resident memory the reads left, whether a read was
// refused.
int readHive(const char *root, const char *mode)
{
    const bool write = std::strcmp(mode, "--write") == 0;
    const bool writeControl = std::strcmp(mode, "--write-control") == 0;
    const bool threads = std::strcmp(mode, "--threads") == 0;
    const int hives = std::strcmp(mode, "--users") == 0 ? UserHives
        : std::strcmp(mode, "--in-turn") == 0           ? InTurnHives
        : threads                                       ? ReaderThreads
                                                        : 0;
    const int rounds = std::strcmp(mode, "--in-turn") == 0 ? InTurnRounds : threads ? ThreadRounds : 1;
    qputenv("AGENT_REGISTRY_ROOT", root);
    bool refused = false;
    Registry::addLogSink([&refused](int, const QString &line) {
        if (g_firstLine.isEmpty())
            g_firstLine = line.toUtf8();
        refused = refused || line.contains(QLatin1String("; not read:"));
    });
    const double before = residentMb();
    long result = RegSuccess;
    double readSeconds = 0;
    double writeSeconds = 0;  // counted with the read after it
    if (write || writeControl) {
        QElapsedTimer clock;
        clock.start();
        RegistryKey key = RegistryKey::open(HiveLocalMachine, QString(), KeyAllAccess | KeyWow64_64Key);
        if (write) {
            result = key.setValue(QStringLiteral("written"), RegistryValue::dword(1));
        } else {
            // 40 M characters U+0001 and the terminator, as the value holds
            // them (UTF-16LE), made in place: no other copy is held.
            QByteArray data(2 * (40 * 1000 * 1000 + 1), '\0');
            for (int i = 0; i + 2 < data.size(); i += 2)
                data[i] = '\1';
            result = key.setValue(QStringLiteral("control"), RegistryValue::raw(RegSz, data));
        }
        writeSeconds = double(clock.nsecsElapsed()) / 1e9;
    }
    if (threads) {
        // Each thread reads its hive whole while the others wait for their
        // turn, so that each read is of one hive (the store holds one at
        // a time) and made in the thread's own heap.
        std::mutex mutex;
        std::condition_variable turns;
        int turn = 0;
        std::vector<std::thread> readers;
        for (int t = 0; t < hives; ++t) {
            readers.emplace_back([&, t] {
                for (int round = 0; round < rounds; ++round) {
                    std::unique_lock<std::mutex> lock(mutex);
                    turns.wait(lock, [&] { return turn == round * hives + t; });
                    readSeconds = qMax(readSeconds, readAndWalk(t));
                    ++turn;
                    turns.notify_all();
                }
            });
        }
        for (std::thread &reader : readers)
            reader.join();
    } else {
        for (int i = 0; i < rounds * qMax(hives, 1); ++i)
            readSeconds = qMax(readSeconds, writeSeconds + readAndWalk(hives > 0 ? i % hives : -1));
    }
    std::printf("%.2f s: %d keys, %d values%s%s; %.1f MB left resident%s%s%s\n", readSeconds, g_keys, g_values,
                write || writeControl ? "; write " : "",
                write || writeControl ? QByteArray::number(qint64(result)).constData() : "",
                residentMb() - before, refused ? " (refused)" : "", g_firstLine.isEmpty() ? "" : "; ",
                g_firstLine.left(110).constData());
    return 0;
}

// --- the measuring process

struct Run
{
    double peakMb = 0;
    double seconds = 0;      // the process, start to end
    double readSeconds = -1; // the hive's read in it (and its write), as it tells
    bool finished = false;
    double leftMb = -1;      // resident memory the read left, as it tells
    bool refused = false;    // the read was refused (too large, or its count past the bound)
    QByteArray said;

    // The memory targets: the peak, and what a refused read leaves.
    bool memoryMet() const
    {
        return finished && peakMb < MemoryTargetMb && (!refused || (leftMb >= 0 && leftMb < LeftAfterRefusalMb));
    }
};

Run runChild(const QByteArray &root, const char *mode)
{
    Run run;
    int out[2];
    if (::pipe(out) != 0)
        return run;
    QElapsedTimer clock;
    clock.start();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::alarm(std::strcmp(mode, "--in-turn") == 0 ? 600 : 120);
        const char *args[] = {"registrymemorybench", mode, root.constData(), nullptr};
        ::execv("/proc/self/exe", const_cast<char *const *>(args));
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        run.said.append(buffer, int(n));
    ::close(out[0]);
    int status = 0;
    struct rusage usage = {};
    ::wait4(child, &status, 0, &usage);
    run.seconds = double(clock.nsecsElapsed()) / 1e9;
    run.peakMb = double(usage.ru_maxrss) / 1024.0;  // kilobytes
    run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.finished)
        run.said = WIFSIGNALED(status) ? "stopped by signal " + QByteArray::number(WTERMSIG(status)) : "failed";
    run.said = run.said.trimmed();
    bool ok = false;
    const double told = run.said.left(run.said.indexOf(' ')).toDouble(&ok);
    if (run.finished && ok)
        run.readSeconds = told;
    const int left = run.said.indexOf(" MB left resident");
    if (left > 0) {
        const int from = run.said.lastIndexOf(' ', left - 1) + 1;
        run.leftMb = run.said.mid(from, left - from).toDouble();
    }
    run.refused = run.said.contains("(refused)");
    return run;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3
        && (std::strcmp(argv[1], "--read") == 0 || std::strcmp(argv[1], "--write") == 0
            || std::strcmp(argv[1], "--write-control") == 0 || std::strcmp(argv[1], "--users") == 0
            || std::strcmp(argv[1], "--in-turn") == 0 || std::strcmp(argv[1], "--threads") == 0))
        return readHive(argv[2], argv[1]);
    QCoreApplication app(argc, argv);
    QStringList chosen = app.arguments().mid(1);
    bool allMet = true;
    for (const char *name : Cases) {
        if (!chosen.isEmpty() && !chosen.contains(QLatin1String(name)))
            continue;
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path());
        const QByteArray text = hiveOf(name);
        const int userHives = userHivesOf(name);
        const bool users = userHives > 0;
        // The user hives in their folder (this account's, written by no one
        // else), or the machine hive.
        if (users && ::mkdir(QFile::encodeName(dir.filePath(QStringLiteral("HKU"))).constData(), 0755) != 0)
            return 1;
        for (int i = 0; i < qMax(userHives, 1); ++i) {
            QFile file(dir.filePath(users ? QStringLiteral("HKU/u%1.reg").arg(i) : QStringLiteral("HKLM.reg")));
            if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
                return 1;
        }
        const bool write = QByteArray(name).startsWith("write-");
        const QByteArray hive = QFile::encodeName(dir.filePath(QStringLiteral("HKLM.reg")));
        struct stat before = {};
        ::stat(hive.constData(), &before);
        QByteArray mode = users ? "--" + QByteArray(name) : QByteArray("--read");
        if (write)
            mode = std::strcmp(name, "write-control-string") == 0 ? "--write-control" : "--write";
        const Run run = runChild(root, mode.constData());
        // A write's time is mostly the disk's (the file synced): the time
        // target holds for the reads.
        const bool met = run.memoryMet() && (write || run.readSeconds < TimeTargetS);
        std::printf("%-20s %5.1f MB file%s: peak %7.1f MB, %6.2f s in all, read in %s\n", name,
                    double(text.size()) / 1e6, users ? "s" : "", run.peakMb, run.seconds, run.said.constData());
        bool writeMet = true;
        if (write) {
            struct stat after = {};
            ::stat(hive.constData(), &after);
            const bool stored = after.st_ino != before.st_ino || after.st_size != before.st_size;
            const Run again = runChild(root, "--read");
            writeMet = again.memoryMet() && again.readSeconds < TimeTargetS && !(stored && again.refused);
            std::printf("%-20s %5.1f MB file %s; read again: peak %7.1f MB, %6.2f s in all, read in %s\n", "",
                        double(after.st_size) / 1e6, stored ? "stored by the write" : "left as it was", again.peakMb,
                        again.seconds, again.said.constData());
        }
        std::printf("%-20s %s\n", "", met && writeMet ? "met" : "MISSED");
        allMet = allMet && met && writeMet;
    }
    std::printf("target: every read under %.0f MB and %.0f s, a refused read leaving under %.0f MB, no write the next"
                " read refuses: %s\n",
                MemoryTargetMb, TimeTargetS, LeftAfterRefusalMb, allMet ? "met" : "missed");
    return 0;
}
