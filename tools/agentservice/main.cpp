// agentservice: the stand-in for the resident agent service. It listens on
// 127.0.0.1 (port 20777, or AGENT_IPC_PORT; 0 picks a free one and the
// first line says which), starts fenn and kel from --bridges with their three
// arguments, relays task files from --inbox or from commands on standard
// input, prints what each client sends, and on quit, end of input, SIGINT
// or SIGTERM sends FENN_EXIT and KEL_EXIT, closes, and waits for the bridges
// (one ending an install under way up to the install time-out).

#include "commandline.h"
#include "agentservice.h"
#include "ipcendpoint.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("agentservice"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local agent service for fenn, kel and orsktray"));
    parser.addOptions({
        {"bridges", "Start fenn and kel from <dir>.", "dir"},
        {"plugin-path", "First argument of the bridges.", "path"},
        {"token", "Second argument of the bridges (the device token).", "token"},
        {"subdomain", "Third argument of the bridges (the portal host).", "host"},
        {"inbox", "Relay task files that appear in <dir>.", "dir"},
        {"schema", "Descriptor set for text-form tasks.", "file"},
    });
    const int status = AgentCommandLine::parse(parser, app.arguments());
    if (status != AgentCommandLine::Continue)
        return status;

    AgentService::Options options;
    options.port = IpcEndpoint::port();
    options.bridgeDir = parser.value("bridges");
    options.pluginPath = parser.value("plugin-path");
    options.token = parser.value("token");
    options.subdomain = parser.value("subdomain");
    options.inboxDir = parser.value("inbox");
    options.schemaFile = parser.value("schema");
    if (options.schemaFile.isEmpty()) {
        const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath("agentschemas.desc");
        if (QFileInfo::exists(beside))
            options.schemaFile = beside;
    }

    AgentService service(options);
    QObject::connect(&service, &AgentService::finished, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    if (!service.start())
        return 1;

    if (::pipe(signalPipe) == 0) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &service, &AgentService::shutdown);
    }

    // Unbuffered: a command read leaves the next one in the pipe, where the
    // notifier sees it (a buffer of stdio's would hold it unseen).
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(input, &QSocketNotifier::activated, &service, [&service, input] {
        char line[4096];
        if (!std::fgets(line, sizeof line, stdin)) {
            input->setEnabled(false);
            service.shutdown();
            return;
        }
        service.handleCommand(QString::fromUtf8(line).trimmed());
    });

    return app.exec();
}
