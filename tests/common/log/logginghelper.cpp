// Child program of the logging tests. Run from a copy in a temporary folder,
// so "tovlogs" is made beside that copy.
//   logginghelper setup <name> [<second name>]
//   logginghelper modules <module A> <module B>
//   logginghelper crash <dump folder> <segv|abort|fpe|overflow|thread> [<second dump folder>]
//   logginghelper batchcrash <dump folder> <module>
#include "crashhandler.h"
#include "logger.h"

#include <QCoreApplication>
#include <QLibrary>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>

namespace {

int setup(const QStringList &args)
{
    Logger::instance().setupLogFile(args.value(1));
    LOG_TRACE() << "first";
    if (args.size() > 2) {
        Logger::instance().setupLogFile(args.value(2));
        LOG_INFO() << "second";
    }
    return 0;
}

int modules(const QStringList &args)
{
    Logger::instance().setupLogFile(QStringLiteral("Host.log"));
    LOG_INFO() << "host before";
    const char *const names[] = {"ModuleA.log", "ModuleB.log"};
    const char *const messages[] = {"line from module A", "line from module B"};
    for (int i = 0; i < 2; ++i) {
        QLibrary library(args.value(i + 1));
        if (!library.load()) {
            std::fprintf(stderr, "%s\n", qPrintable(library.errorString()));
            return 2;
        }
        using Write = void (*)(const char *, const char *);
        const auto write = reinterpret_cast<Write>(library.resolve("logmodule_write"));
        if (!write)
            return 2;
        write(names[i], messages[i]);
    }
    LOG_INFO() << "host after";
    return 0;
}

volatile int g_zero = 0;
volatile int g_seven = 7;
int *volatile g_null = nullptr;

unsigned long recurse(unsigned long depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    if (depth == ~0UL)
        return 0;
    return recurse(depth + 1) + static_cast<unsigned long>(frame[0]);
}

// The faults are the point: the undefined-behaviour checks of a sanitizer
// build must let them happen.
#define REAL_FAULT __attribute__((no_sanitize("undefined")))

REAL_FAULT void writeThroughNull(int value)
{
    *g_null = value;
}

REAL_FAULT void crash(const QString &kind)
{
    if (kind == QLatin1String("segv")) {
        writeThroughNull(1);
    } else if (kind == QLatin1String("abort")) {
        std::abort();
    } else if (kind == QLatin1String("trap")) {
        std::raise(SIGTRAP);  // what GLib does when it gives up
    } else if (kind == QLatin1String("fpe")) {
        std::printf("%d\n", g_seven / g_zero);
    } else if (kind == QLatin1String("overflow")) {
        std::printf("%lu\n", recurse(0));
    } else if (kind == QLatin1String("thread")) {
        std::thread([] { writeThroughNull(2); }).join();
    }
}

int crashRun(const QStringList &args)
{
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    Logger::instance().setupLogFile(QStringLiteral("Crash.log"));
    TOV::CrashHandler::instance().init(args.value(1));
    if (args.size() > 3)
        TOV::CrashHandler::instance().init(args.value(3));
    LOG_INFO() << "crashing:" << args.value(2);
    crash(args.value(2));
    return 3;
}

// Lines kept in batches of the program and of a module it loads when the
// module crashes.
int batchCrash(const QStringList &args)
{
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    Logger::instance().setupLogFile(QStringLiteral("Crash.log"));
    TOV::CrashHandler::instance().init(args.value(1));
    LogBatch batch;
    LOG_INFO() << "kept by the program";
    QLibrary library(args.value(2));
    if (!library.load())
        return 2;
    using Crash = void (*)(const char *, const char *);
    const auto crash = reinterpret_cast<Crash>(library.resolve("logmodule_batch_then_crash"));
    if (!crash)
        return 2;
    crash("ModuleA.log", "kept by the module");
    return 3;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == QLatin1String("setup"))
        return setup(args);
    if (mode == QLatin1String("modules"))
        return modules(args);
    if (mode == QLatin1String("crash"))
        return crashRun(args);
    if (mode == QLatin1String("batchcrash"))
        return batchCrash(args);
    return 1;
}
