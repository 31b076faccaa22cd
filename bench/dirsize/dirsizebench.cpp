// The folder-size walk of the folder-size monitor on a large real tree,
// printed beside `du -sb` on the same tree.
//
//   dirsizebench [folder] [runs]      (defaults: /usr, 3)
//
// The two totals differ by design: the walk adds the sizes of files only
// (hidden ones included, symbolic links not followed, a hard-linked file
// once per name), while du also counts the folders themselves and each
// hard-linked file once.

#include "commandline.h"
#include "dirgaugeworker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dirsizebench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times the folder-size walk on a folder, beside du -sb."));
    parser.addPositionalArgument(QStringLiteral("folder"), QStringLiteral("Folder to walk (default /usr)."),
                                 QStringLiteral("[folder]"));
    parser.addPositionalArgument(QStringLiteral("runs"), QStringLiteral("Number of walks (default 3)."),
                                 QStringLiteral("[runs]"));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 2);
    if (status != AgentCommandLine::Continue)
        return status;
    const QStringList args = parser.positionalArguments();
    const QString folder = args.value(0, QStringLiteral("/usr"));
    bool valid = false;
    const int runs = args.value(1, QStringLiteral("3")).toInt(&valid);
    if (!valid || runs < 1)
        return AgentCommandLine::refuse(parser, QStringLiteral("runs must be a positive number"));

    TOV::DirGaugeWorker::FolderSize walk;
    std::vector<qint64> times;
    quint64 bytes = 0;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        bytes = walk.bytes(folder);
        times.push_back(clock.nsecsElapsed());
    }
    std::sort(times.begin(), times.end());

    QElapsedTimer duClock;
    duClock.start();
    QProcess du;
    du.start(QStringLiteral("du"), {QStringLiteral("-sb"), folder});
    du.waitForFinished(-1);
    const qint64 duTime = duClock.nsecsElapsed();
    const QByteArray duOut = du.readAllStandardOutput().split('\t').value(0).trimmed();

    std::printf("folder           %s\n", qPrintable(folder));
    std::printf("walk total       %llu bytes (%.2f KB as the monitor reports it)\n",
                static_cast<unsigned long long>(bytes),
                double(TOV::DirGaugeWorker::usageHundredths(bytes)) / 100.0);
    std::printf("walk time        best %.1f ms, median %.1f ms over %d runs\n",
                double(times.front()) / 1e6, double(times[times.size() / 2]) / 1e6, runs);
    std::printf("du -sb total     %s bytes (exit %d)\n", duOut.constData(), du.exitCode());
    std::printf("du -sb time      %.1f ms (one run, after the walks warmed the cache)\n",
                double(duTime) / 1e6);
    return 0;
}
