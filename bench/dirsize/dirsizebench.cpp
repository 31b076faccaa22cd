// The folder-size walk of the folder-size monitor beside `du -sb` and a
// plain C walk (readdir + fstatat) on the same trees in the same run.
//
//   dirsizebench [rounds] [entries...]           (defaults: 7; 10000 40000 160000)
//   dirsizebench --folder <path> [rounds]        (an existing tree instead)
//
// For each tree the three walks run in turns, a different one first in each
// round, on a warm cache; each round gives the ratios ours/du and
// ours/floor, and the medians of those paired ratios are printed with the
// median times. Target: ours at most 1.05 x du.
//
// The totals differ by design: the monitor adds the sizes of regular files
// only (hidden ones included, links not followed, a hard-linked file once
// per name); du also counts the folders themselves and each hard-linked
// file once; the floor counts what du counts, once per name.

#include "commandline.h"
#include "dirgaugeworker.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The floor: readdir and fstatat relative to the folder, every entry
// measured, folders entered by openat.
unsigned long long floorWalk(int dirFd)
{
    DIR *dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return 0;
    }
    unsigned long long total = 0;
    while (const dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        struct stat info;
        if (fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        total += (unsigned long long)info.st_size;
        if (S_ISDIR(info.st_mode)) {
            const int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0)
                total += floorWalk(child);
        }
    }
    closedir(dir);
    return total;
}

// du -sb as a child process: its output's number, and the time until it
// has ended.
unsigned long long runDu(const QByteArray &folder, qint64 *nanoseconds)
{
    int out[2];
    if (pipe(out) != 0)
        return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char du[] = "du", sb[] = "-sb";
    char *argv[] = {du, sb, const_cast<char *>(folder.constData()), nullptr};
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, "du", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    QByteArray text;
    char buffer[256];
    ssize_t length;
    while ((length = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, int(length));
    close(out[0]);
    if (!failed)
        waitpid(pid, nullptr, 0);
    *nanoseconds = clock.nsecsElapsed();
    return text.split('\t').value(0).trimmed().toULongLong();
}

// A tree of about `entries` entries: folders of 24 files and 3 subfolders.
void makeTree(const QString &root, int entries)
{
    int made = 0;
    QStringList folders{root};
    for (int next = 0; made < entries; ++next) {
        const QString folder = folders.at(next);
        for (int f = 0; f < 24 && made < entries; ++f, ++made) {
            const QByteArray path = QFile::encodeName(folder + QStringLiteral("/file-%1.dat").arg(f));
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                if (ftruncate(fd, 100 + (made % 5000)) != 0)
                    std::perror("ftruncate");
                ::close(fd);
            }
        }
        for (int d = 0; d < 3 && made < entries; ++d, ++made) {
            const QString sub = folder + QStringLiteral("/%1sub-%2").arg(d == 0 ? "." : "").arg(d);
            QDir().mkdir(sub);
            folders << sub;
        }
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool benchTree(const QString &folder, const QString &label, int rounds)
{
    const QByteArray path = QFile::encodeName(folder);
    TOV::DirGaugeWorker::FolderSize walk;
    std::vector<double> ours, du, floor, toDu, toFloor;
    unsigned long long oursBytes = 0, duBytes = 0, floorBytes = 0;
    for (int round = -1; round < rounds; ++round) {  // round -1 warms the cache
        double times[3] = {0, 0, 0};
        for (int turn = 0; turn < 3; ++turn) {
            const int which = (turn + (round < 0 ? 0 : round)) % 3;
            QElapsedTimer clock;
            clock.start();
            qint64 nanoseconds = 0;
            if (which == 0) {
                oursBytes = walk.bytes(folder);
                nanoseconds = clock.nsecsElapsed();
            } else if (which == 1) {
                duBytes = runDu(path, &nanoseconds);
            } else {
                const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                floorBytes = fd >= 0 ? floorWalk(fd) : 0;
                nanoseconds = clock.nsecsElapsed();
            }
            times[which] = double(nanoseconds) / 1e6;
        }
        if (round < 0)
            continue;
        ours.push_back(times[0]);
        du.push_back(times[1]);
        floor.push_back(times[2]);
        toDu.push_back(times[0] / times[1]);
        toFloor.push_back(times[0] / times[2]);
    }
    const double ratio = median(toDu);
    std::printf("%-22s %9.1f ms %9.1f ms %9.1f ms %9.3f x %9.3f x %s\n", qPrintable(label), median(ours),
                median(du), median(floor), ratio, median(toFloor), ratio <= 1.05 ? "" : " above 1.05 x du");
    std::printf("%-22s %12llu %12llu %12llu   (bytes: ours, du, floor)\n", "", oursBytes, duBytes, floorBytes);
    return ratio <= 1.05;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dirsizebench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Times the folder-size walk beside du -sb and a plain C walk, on generated trees or a given folder."));
    const QCommandLineOption folderOption(QStringLiteral("folder"),
                                          QStringLiteral("Walk this existing tree instead of generated ones."),
                                          QStringLiteral("path"));
    parser.addOption(folderOption);
    parser.addPositionalArgument(QStringLiteral("rounds"), QStringLiteral("Rounds per tree (default 7)."),
                                 QStringLiteral("[rounds]"));
    parser.addPositionalArgument(QStringLiteral("entries"),
                                 QStringLiteral("Sizes of the generated trees (default 10000 40000 160000)."),
                                 QStringLiteral("[entries...]"));
    const int status = AgentCommandLine::parse(parser, app.arguments());
    if (status != AgentCommandLine::Continue)
        return status;
    QStringList args = parser.positionalArguments();
    const QString folder = parser.value(folderOption);
    for (const QString &arg : args) {
        bool valid = false;
        if (arg.toInt(&valid) < 1 || !valid)
            return AgentCommandLine::refuse(parser, QStringLiteral("rounds and entries must be positive numbers"));
    }
    const int rounds = qMax(1, args.isEmpty() ? 7 : args.takeFirst().toInt());
    QList<int> sizes;
    for (const QString &arg : args)
        sizes << arg.toInt();
    if (sizes.isEmpty())
        sizes = {10000, 40000, 160000};

    std::printf("%-22s %12s %12s %12s %11s %11s\n", "tree", "ours", "du -sb", "C floor", "ours/du", "ours/floor");
    bool met = true;
    if (!folder.isEmpty()) {
        met = benchTree(folder, folder, rounds);
    } else {
        for (int entries : sizes) {
            QTemporaryDir dir;
            makeTree(dir.path(), entries);
            met = benchTree(dir.path(), QStringLiteral("%1 entries").arg(entries), rounds) && met;
        }
    }
    std::printf("medians over %d rounds; target: ours/du <= 1.05\n", rounds);
    return met ? 0 : 1;
}
