// Child program of the agent-core logging tests, run from a copy in a
// temporary folder so its log folders are made there.
//   kelloghelper setup <folder> <file> <second folder> <second file>
//   kelloghelper rotate <count>
//   kelloghelper modules <module A> <module B>
//   kelloghelper crash <dump folder> [<second dump folder>]
#include "agentcorecrashhandler.h"
#include "agentcorelog.h"

#include <QCoreApplication>
#include <QLibrary>

#include <cstdio>

namespace {

int *volatile g_null = nullptr;

int setup(const QStringList &args)
{
    Logger::instance().setupLogFile(args.value(1), args.value(2));
    ACLOG_INFO() << "first";
    Logger::instance().setupLogFile(args.value(3), args.value(4));
    ACLOG_ERROR() << "second" << QStringLiteral("quoted") << 5;
    ACLOG_FATAL() << "still running";
    return 0;
}

int rotate(const QStringList &args)
{
    Logger::instance().setupLogFile(QStringLiteral("kellogs"), QStringLiteral("Rotate.log"));
    const int count = args.value(1).toInt();
    for (int i = 0; i < count; ++i)
        ACLOG_INFO() << "line" << i;
    return 0;
}

int modules(const QStringList &args)
{
    Logger::instance().setupLogFile(QStringLiteral("kellogs"), QStringLiteral("KelHost.log"));
    ACLOG_INFO() << "host before";
    const char *const names[] = {"KelCensus.log", "KelDeploy.log"};
    for (int i = 0; i < 2; ++i) {
        QLibrary library(args.value(i + 1));
        if (!library.load()) {
            std::fprintf(stderr, "%s\n", qPrintable(library.errorString()));
            return 2;
        }
        using Write = void (*)(const char *);
        const auto write = reinterpret_cast<Write>(library.resolve("kellogmodule_write"));
        if (!write)
            return 2;
        write(names[i]);
    }
    ACLOG_INFO() << "host after";
    return 0;
}

// The fault is the point: the undefined-behaviour checks of a sanitizer
// build must let it happen.
__attribute__((no_sanitize("undefined"))) int crash(const QStringList &args)
{
    Logger::instance().setupLogFile(QStringLiteral("kellogs"), QStringLiteral("KelHost.log"));
    AgentCore::CrashHandler::instance();
    AgentCore::CrashHandler::init(args.value(1));
    if (args.size() > 2)
        AgentCore::CrashHandler::init(args.value(2));
    ACLOG_INFO() << "crashing";
    *g_null = 1;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == QLatin1String("setup"))
        return setup(args);
    if (mode == QLatin1String("rotate"))
        return rotate(args);
    if (mode == QLatin1String("modules"))
        return modules(args);
    if (mode == QLatin1String("crash"))
        return crash(args);
    return 1;
}
