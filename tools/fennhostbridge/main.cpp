// fennhostbridge: runs the patch manager library as the patch bridge
// program does, for a person at a terminal, a demo or a test.
//
//   fennhostbridge [options] task-file...
//
// Task files hold a serialized MsgFENN, or MsgFENN in protobuf text format
// (several separated by lines "---"). Every message the manager sends is
// printed in text format, headed by "# <kind> <n> (token ...)"; the device
// token is printed masked. The run ends with its time, its count of
// messages, SIGTERM or SIGINT; each end stops the manager first, so a task
// still waiting for the database file is printed as reported failed.

#include "commandline.h"
#include "fennhostbridge.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fennhostbridge"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Hosts the patch manager: hands it patch tasks, answers its discovery requests and prints every "
        "discovery request, log-collector report, sync message and reboot request in text format."));
    const QCommandLineOption path({QStringLiteral("p"), QStringLiteral("path")},
                                  QStringLiteral("Plug-in base path; plug-ins are loaded from <dir>/plugindlls "
                                                 "(default: the folder of this program)."),
                                  QStringLiteral("dir"));
    const QCommandLineOption token(QStringLiteral("token"), QStringLiteral("Device token."), QStringLiteral("text"),
                                   QStringLiteral("demo-device-token-0000"));
    const QCommandLineOption subDomain(QStringLiteral("subdomain"), QStringLiteral("Portal sub-domain host."),
                                       QStringLiteral("host"), QStringLiteral("demo.portal.localhost"));
    const QCommandLineOption discovery(QStringLiteral("discovery"),
                                       QStringLiteral("Answer to discovery requests: \"none\", \"\" (no update) or "
                                                      "update identifiers separated by commas (default none)."),
                                       QStringLiteral("ids"), QStringLiteral("none"));
    const QCommandLineOption scan(QStringLiteral("scan"), QStringLiteral("Ask for a missing-patch scan at start."));
    const QCommandLineOption duration({QStringLiteral("d"), QStringLiteral("duration")},
                                      QStringLiteral("Quit after this many seconds (exit 1 when --messages was "
                                                     "not reached)."),
                                      QStringLiteral("s"), QStringLiteral("0"));
    const QCommandLineOption messages({QStringLiteral("n"), QStringLiteral("messages")},
                                      QStringLiteral("Quit after this many outgoing messages."),
                                      QStringLiteral("count"), QStringLiteral("0"));
    parser.addOptions({path, token, subDomain, discovery, scan, duration, messages});
    parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("Task files."), QStringLiteral("[file...]"));
    const int status = AgentCommandLine::parse(parser, app.arguments());
    if (status != AgentCommandLine::Continue)
        return status;

    FennHostBridge::Options options;
    options.path = parser.isSet(path) ? parser.value(path) : QCoreApplication::applicationDirPath();
    options.token = parser.value(token);
    options.subDomain = parser.value(subDomain);
    options.files = parser.positionalArguments();
    options.discovery = parser.value(discovery);
    options.missingScan = parser.isSet(scan);
    bool okDuration = false;
    bool okMessages = false;
    options.durationS = parser.value(duration).toInt(&okDuration);
    options.messages = parser.value(messages).toInt(&okMessages);
    if (!okDuration || !okMessages || options.durationS < 0 || options.messages < 0) {
        fprintf(stderr, "fennhostbridge: --duration and --messages need numbers\n");
        return 2;
    }

    FennHostBridge bridge(options);
    if (!bridge.start())
        return 2;
    const int code = app.exec();
    fprintf(stderr, "fennhostbridge: %d messages\n", bridge.messageCount());
    return code;
}
