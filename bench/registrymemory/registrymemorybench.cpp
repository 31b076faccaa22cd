// The memory and time one read of a hive file takes, for hives shaped to
// cost the most per byte on disk, and what one write leaves.
//
//   registrymemorybench [case...]     (default: every case)
//
// Each case writes a hive file of its shape into a fresh registry root and
// reads it in a process of its own (this program run again), which looks
// at every key of the hive; the peak resident memory of that process (its
// maximum RSS, as wait4 reports it), its wall time, the time of the read
// (the first access, which reads the file) and what the registry said (the
// keys and values seen, or its line) are printed. The "write" cases also
// set one value, and then read the hive again in a third process.
// Targets: every read under 300 MB of peak memory, read whole or refused
// within 3 s (a write, whose time is mostly the disk's, under 300 MB); and
// no write leaves a file that the next read refuses.
// A process of its own that is not done within 120 s is stopped.

#include "registry.h"
#include "registrynode.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Platform;

namespace {

constexpr double MemoryTargetMb = 300;
constexpr double TimeTargetS = 3;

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
    if (shape == "write-most-keys")  // about as many keys as a hive may hold
        return repeatUpTo("", [](qint64 i) { return "[k" + QByteArray::number(i, 36) + "]\n"; }, 3300 * 1000);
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

const char *const Cases[] = {"keys",   "values", "deep",       "string",           "hex",
                             "multi",  "blank",  "unreadable", "usual",            "write-most-keys",
                             "write-long-string", "write-short-keys", "write-deep-keys"};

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

// Reads the machine hive of the root (and with "write", sets a value in
// it first) and prints what it saw as one line.
int readHive(const char *root, bool write)
{
    qputenv("AGENT_REGISTRY_ROOT", root);
    Registry::addLogSink([](int, const QString &line) {
        if (g_firstLine.isEmpty())
            g_firstLine = line.toUtf8();
    });
    long result = RegSuccess;
    QElapsedTimer clock;
    clock.start();
    if (write) {
        RegistryKey key = RegistryKey::open(HiveLocalMachine, QString(), KeyAllAccess | KeyWow64_64Key);
        result = key.setValue(QStringLiteral("written"), RegistryValue::dword(1));
    }
    const RegistryKey top = RegistryKey::open(HiveLocalMachine, QString(), KeyRead | KeyWow64_64Key);
    const double readSeconds = double(clock.nsecsElapsed()) / 1e9;  // the hive read (and written)
    if (top.isValid()) {
        RegistryReadBatch batch;
        walk(top, 0);
    }
    std::printf("%.2f s: %d keys, %d values%s%s%s%s\n", readSeconds, g_keys, g_values, write ? "; write " : "",
                write ? QByteArray::number(qint64(result)).constData() : "", g_firstLine.isEmpty() ? "" : "; ",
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
    QByteArray said;
};

Run runChild(const QByteArray &root, bool write)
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
        ::alarm(120);
        const char *args[] = {"registrymemorybench", write ? "--write" : "--read", root.constData(), nullptr};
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
    return run;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && (std::strcmp(argv[1], "--read") == 0 || std::strcmp(argv[1], "--write") == 0))
        return readHive(argv[2], std::strcmp(argv[1], "--write") == 0);
    QCoreApplication app(argc, argv);
    QStringList chosen = app.arguments().mid(1);
    bool allMet = true;
    for (const char *name : Cases) {
        if (!chosen.isEmpty() && !chosen.contains(QLatin1String(name)))
            continue;
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path());
        const QByteArray text = hiveOf(name);
        {
            QFile file(dir.filePath(QStringLiteral("HKLM.reg")));
            if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
                return 1;
        }
        const bool write = QByteArray(name).startsWith("write-");
        const QByteArray hive = QFile::encodeName(dir.filePath(QStringLiteral("HKLM.reg")));
        struct stat before = {};
        ::stat(hive.constData(), &before);
        const Run run = runChild(root, write);
        // A write's time is mostly the disk's (the file synced): the time
        // target holds for the reads.
        const bool met = run.finished && run.peakMb < MemoryTargetMb && (write || run.readSeconds < TimeTargetS);
        std::printf("%-17s %5.1f MB file: peak %7.1f MB, %6.2f s in all, read in %s\n", name,
                    double(text.size()) / 1e6, run.peakMb, run.seconds, run.said.constData());
        bool writeMet = true;
        if (write) {
            struct stat after = {};
            ::stat(hive.constData(), &after);
            const bool stored = after.st_ino != before.st_ino || after.st_size != before.st_size;
            const Run again = runChild(root, false);
            const bool refused = again.said.contains("too large") || again.said.contains("more keys and values");
            writeMet = again.finished && again.peakMb < MemoryTargetMb && again.readSeconds < TimeTargetS
                && !(stored && refused);
            std::printf("%-17s %5.1f MB file %s; read again: peak %7.1f MB, %6.2f s in all, read in %s\n", "",
                        double(after.st_size) / 1e6, stored ? "stored by the write" : "left as it was", again.peakMb,
                        again.seconds, again.said.constData());
        }
        std::printf("%-17s %s\n", "", met && writeMet ? "met" : "MISSED");
        allMet = allMet && met && writeMet;
    }
    std::printf("target: every read under %.0f MB and %.0f s, no write the next read refuses: %s\n",
                MemoryTargetMb, TimeTargetS, allMet ? "met" : "missed");
    return 0;
}
