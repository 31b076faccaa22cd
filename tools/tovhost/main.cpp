// tovhost: runs the monitoring manager library as the agent's monitoring
// host does, for a person at a terminal, a demo or a test.
//
//   tovhost [options] [message file ...]
//
// Message files hold a serialized MsgTOV, or MsgTOV in protobuf text format
// (several separated by lines "---"); "-" reads text-format messages from
// standard input. A file, or a message on standard input, larger than one
// server message may be (16 MiB) is not handed over. Every reply is printed
// on standard output in text format, headed by a line
// "# reply <n> at +<seconds> s: <summary>"; the device token is printed
// masked.

#include "commandline.h"
#include "quitsignal.h"
#include "resourcelimits.h"
#include "tovhost.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tovhost"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Hosts the monitoring manager: hands it server messages (binary MsgTOV files or protobuf text "
        "format, several separated by lines \"---\"; \"-\" reads standard input), answers its "
        "last-communication-time queries and prints every MsgTOVReply in text format."));
    const QCommandLineOption path({QStringLiteral("p"), QStringLiteral("path")},
                                  QStringLiteral("Install path; plug-ins are loaded from <dir>/plugindlls "
                                                 "(default: the folder of this program)."),
                                  QStringLiteral("dir"));
    const QCommandLineOption token(QStringLiteral("token"), QStringLiteral("Device token."), QStringLiteral("text"),
                                   QStringLiteral("demo-device-token-0000"));
    const QCommandLineOption subDomain(QStringLiteral("subdomain"), QStringLiteral("Portal sub-domain host."),
                                       QStringLiteral("host"), QStringLiteral("demo.portal.localhost"));
    // The activity monitor puts its endpoint path in place of the address's
    // last three characters (the version part "v1/").
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("Server address of the activity monitor; its last three "
                                                   "characters give way to \"activity/configuration\"."),
                                    QStringLiteral("url"), QStringLiteral("http://127.0.0.1:8080/api/v1/"));
    const QCommandLineOption gateway(QStringLiteral("gateway"),
                                     QStringLiteral("Gateway the metrics ping: an address, or \"route\" for the "
                                                    "routing table (default: 127.0.0.1, or AGENT_GATEWAY)."),
                                     QStringLiteral("address"));
    const QCommandLineOption interval(QStringLiteral("interval"),
                                      QStringLiteral("Milliseconds between two messages (default 0)."),
                                      QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption duration({QStringLiteral("d"), QStringLiteral("duration")},
                                      QStringLiteral("Quit after this many seconds."), QStringLiteral("s"),
                                      QStringLiteral("0"));
    const QCommandLineOption replies({QStringLiteral("n"), QStringLiteral("replies")},
                                     QStringLiteral("Quit after this many replies; with --duration, exit with 1 "
                                                    "when fewer arrived in time."),
                                     QStringLiteral("count"), QStringLiteral("0"));
    const QCommandLineOption lct(QStringLiteral("lct"),
                                 QStringLiteral("Answer to the last-communication-time query: \"auto\" (the time "
                                                "of the last message handed over), \"none\" (no answer: replies "
                                                "leave by the manager's timer) or a fixed text."),
                                 QStringLiteral("mode"), QStringLiteral("auto"));
    const QCommandLineOption lctDelay(QStringLiteral("lct-delay"),
                                      QStringLiteral("Milliseconds before the answer (default 0)."),
                                      QStringLiteral("ms"), QStringLiteral("0"));
    parser.addOptions({path, token, subDomain, server, gateway, interval, duration, replies, lct, lctDelay});
    parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("Message files; \"-\" for standard input."),
                                 QStringLiteral("[file...]"));
    const int status = AgentCommandLine::parse(parser, app.arguments());
    if (status != AgentCommandLine::Continue)
        return status;

    // The metrics of every reply ping the default gateway. Here that is the
    // loopback address unless asked otherwise, so a demo or a test never
    // sends anything off this machine.
    if (parser.isSet(gateway)) {
        if (parser.value(gateway) == QLatin1String("route"))
            qunsetenv("AGENT_GATEWAY");
        else
            qputenv("AGENT_GATEWAY", parser.value(gateway).toUtf8());
    } else if (!qEnvironmentVariableIsSet("AGENT_GATEWAY")) {
        qputenv("AGENT_GATEWAY", "127.0.0.1");
    }

    bool ok = true;
    const auto number = [&](const QCommandLineOption &option) {
        bool valid = false;
        const int value = parser.value(option).toInt(&valid);
        if (!valid || value < 0) {
            if (ok)
                AgentCommandLine::refuse(parser, QStringLiteral("--%1 needs a number").arg(option.names().last()));
            ok = false;
        }
        return value;
    };

    TovHost::Options options;
    options.path = parser.isSet(path) ? parser.value(path) : QCoreApplication::applicationDirPath();
    options.token = parser.value(token);
    options.subDomain = parser.value(subDomain);
    options.serverAddress = parser.value(server);
    options.files = parser.positionalArguments();
    if (options.files.isEmpty())
        options.files << QStringLiteral("-");
    options.intervalMs = number(interval);
    options.durationS = number(duration);
    options.replies = number(replies);
    options.lct = parser.value(lct);
    options.lctDelayMs = number(lctDelay);
    if (!ok)
        return AgentCommandLine::UsageError;

    // One thread per monitor: a large deploy needs more open files than the
    // usual soft limit of 1024.
    Platform::ResourceLimits::raiseOpenFileLimit();

    TovHost host(options);
    Platform::QuitSignal::watch(&host, [&host] { host.quit(0); });
    if (!host.start())
        return 2;
    app.exec();
    fprintf(stderr, "tovhost: %d replies\n", host.replyCount());
    return host.exitCode();
}
