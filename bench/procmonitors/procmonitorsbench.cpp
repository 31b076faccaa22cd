// Process monitors at scale: 1, 10 and 100 process monitors, each on its
// own thread as the host runs them, look every second for this program;
// the processor time the process spends per minute once every monitor has
// taken its first look (threads started, first events sent) is printed
// beside the
// floor from the same run: a plain C scan of /proc (readdir, and readlink
// of each process's executable) once a second, and the cost of one such
// scan per monitor (what monitors without a shared snapshot would take).
//
//   procmonitorsbench [seconds per run] [monitors...]   (defaults: 15; 1 10 100)
//
// Target: 100 monitors cost less than 3 x one.

#include "monitorplugin.h"
#include "processsnapshot.h"
#include "taskwatchworker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

double processCpuMs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One plain scan: every numeric folder of /proc and its "exe" link.
int floorScan(const char *name)
{
    DIR *dir = opendir("/proc");
    if (!dir)
        return 0;
    int found = 0;
    char path[300];
    char target[4096];
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::snprintf(path, sizeof path, "/proc/%s/exe", entry->d_name);
        const ssize_t length = readlink(path, target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = 0;
        const char *slash = std::strrchr(target, '/');
        found += std::strcmp(slash ? slash + 1 : target, name) == 0;
    }
    closedir(dir);
    return found;
}

void runFor(int seconds)
{
    QTimer::singleShot(seconds * 1000, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
}

double monitorsCpuPerMinute(int count, int seconds, const QString &self, int *events)
{
    using Plugin = TOV::MonitorPlugin<TOV::TaskWatchWorker>;
    std::vector<std::unique_ptr<Plugin>> plugins;
    TovProtoMessage::MsgMonitor monitor;
    monitor.set_monitorid("bench");
    monitor.set_plugintype(TovProtoMessage::Process_Monitor);
    TovProtoMessage::MsgMonitorRule *rule = monitor.mutable_msgmonitorrule();
    rule->set_runningtype(TovProtoMessage::RUN_MONITOR);
    rule->set_interval(1000);
    rule->mutable_msgtaskwatchrule()->set_processname(self.toStdString());
    rule->mutable_msgtaskwatchrule()->set_processstatus(TovProtoMessage::MsgTaskWatchRule::PROCESS_UP);
    *events = 0;
    for (int i = 0; i < count; ++i) {
        plugins.emplace_back(new Plugin(QStringLiteral("TaskWatch"), QStringLiteral("1.0.0"),
                                        TovProtoMessage::Process_Monitor));
        Plugin &plugin = *plugins.back();
        QObject::connect(&plugin, &TOV::MonitorPluginInterface::signalEvent, [events](TovProtoMessage::MsgMonitorEvent *event) {
            ++*events;
            delete event;
        });
        plugin.setMonitorId(QStringLiteral("m%1").arg(i));
        plugin.connectWorker();
        plugin.setMonitor(&monitor);
        plugin.init();
    }
    // The steady state: from after every monitor's first look (taken at
    // once when its thread starts) to before the threads stop.
    for (auto &plugin : plugins)
        plugin->start();
    runFor(2);
    const double before = processCpuMs();
    QElapsedTimer clock;
    clock.start();
    runFor(seconds);
    const double cpu = processCpuMs() - before;
    const qint64 elapsed = clock.elapsed();
    for (auto &plugin : plugins)
        plugin->stop();
    return cpu * 60000.0 / double(elapsed);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const int seconds = qMax(2, args.isEmpty() ? 15 : args.takeFirst().toInt());
    QList<int> counts;
    for (const QString &arg : args)
        counts << arg.toInt();
    if (counts.isEmpty())
        counts = {1, 10, 100};
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QByteArray selfName = self.toLocal8Bit();

    // The floor: one plain scan a second on this thread.
    const double floorStart = threadCpuMs();
    QElapsedTimer floorClock;
    floorClock.start();
    int scans = 0;
    while (floorClock.elapsed() < seconds * 1000) {
        floorScan(selfName.constData());
        ++scans;
        QThread::msleep(1000);
    }
    const double floorPerMinute = (threadCpuMs() - floorStart) * 60000.0 / double(floorClock.elapsed());
    const double scanMs = (threadCpuMs() - floorStart) / scans;

    std::printf("%-9s %16s %18s %22s %10s\n", "monitors", "ours (ms/min)", "C floor (ms/min)",
                "a scan each (ms/min)", "x one");
    double one = 0.0;
    bool met = true;
    for (int count : counts) {
        int events = 0;
        const quint64 before = TOV::SharedProcessSnapshot::instance().scanCount();
        const double perMinute = monitorsCpuPerMinute(count, seconds, self, &events);
        const quint64 taken = TOV::SharedProcessSnapshot::instance().scanCount() - before;
        if (one == 0.0)
            one = perMinute;
        const double times = perMinute / one;
        if (count >= 100 && counts.first() == 1 && times >= 3.0)
            met = false;
        std::printf("%-9d %16.1f %18.1f %22.1f %9.2fx   (%llu snapshots, %d of %d monitors ON)\n", count,
                    perMinute, floorPerMinute, floorPerMinute * count, times, (unsigned long long)taken, events,
                    count);
    }
    std::printf("one plain scan: %.2f ms of processor time; %d s per run; target: 100 monitors < 3 x one\n",
                scanMs, seconds);
    return met ? 0 : 1;
}
