// kelhostrun: runs the package manager library as the package bridge does,
// for a person at a terminal, a demo or a test.
//
//   kelhostrun [options] [task file ...]
//
// Task files hold a serialized MsgKEL, or MsgKEL in protobuf text format
// (several separated by lines "---"). Without --url a loopback portal is
// started; every request it receives is printed in text format, headed by
// "# POST <path> at +<seconds> s", and discovery requests are answered with
// the configurations of --discovery-reply. Reboot requests are printed as
// "# reboot request" and the RebootSettings in text format. The device
// token is printed masked. A task file larger than one server message may
// be (16 MiB) is not handed over. It does not start while another package
// manager (a bridge, or another kelhostrun) works the agent's files.

#include "bridgelock.h"
#include "commandline.h"
#include "fakeportal.h"
#include "kelmanager.h"
#include "kelmanagerrunner.h"
#include "kelmessages.h"
#include "keloperationhandler.h"
#include "quitsignal.h"
#include "kelscanhandler.h"
#include "toolsupport.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <google/protobuf/text_format.h>

#include <cstdio>
#include <memory>

namespace {

QElapsedTimer g_clock;

// The device token is a credential: it is printed masked.
void print(const QString &head, const google::protobuf::Message &message)
{
    std::unique_ptr<google::protobuf::Message> shown(message.New());
    shown->CopyFrom(message);
    ToolSupport::maskToken(shown.get());
    std::printf("# %s at +%.1f s\n%s", qPrintable(head), g_clock.elapsed() / 1000.0, shown->DebugString().c_str());
    std::fflush(stdout);
}

// Serialized tasks of a file: binary, or text format separated by "---".
QList<QByteArray> readTasks(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return {};
    }
    QByteArray content;
    qint64 size = 0;
    if (!ToolSupport::readMessageFile(file, &content, &size)) {
        std::fprintf(stderr, "%s\n", ToolSupport::oversizeLine(path, size).constData());
        return {};
    }
    KELProtoMessage::MsgKEL binary;
    if (binary.ParseFromArray(content.constData(), content.size()) && binary.has_tasktype())
        return {content};
    QList<QByteArray> tasks;
    for (const QString &part : QString::fromUtf8(content).split(QStringLiteral("\n---"))) {
        if (part.trimmed().isEmpty())
            continue;
        KELProtoMessage::MsgKEL task;
        if (!google::protobuf::TextFormat::ParseFromString(part.toStdString(), &task)) {
            std::fprintf(stderr, "%s: not a MsgKEL in text format\n", qPrintable(path));
            continue;
        }
        tasks << QByteArray::fromStdString(task.SerializeAsString());
    }
    return tasks;
}

FakePortal::Answer discoveryAnswer(const FakePortal::Request &request,
                                   const KELProtoMessage::MsgDiscoveryReply &configurations)
{
    KELProtoMessage::MsgDiscoveryRequest asked;
    asked.ParseFromArray(request.body.constData(), request.body.size());
    KELProtoMessage::MsgDiscoveryReply reply(configurations);
    reply.set_requestid(asked.requestid());
    reply.set_replytype(asked.requesttype());
    FakePortal::Answer answer;
    answer.body = QByteArray::fromStdString(reply.SerializeAsString());
    return answer;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelhostrun"));
    g_clock.start();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Hosts the package manager: hands it tasks (binary MsgKEL files or protobuf text format, several "
        "separated by lines \"---\") and prints what it posts to the portal and every reboot request."));
    const QCommandLineOption path({QStringLiteral("p"), QStringLiteral("path")},
                                  QStringLiteral("Install path; plug-ins are loaded from <dir>/plugindlls "
                                                 "(default: the folder of this program)."),
                                  QStringLiteral("dir"));
    const QCommandLineOption token(QStringLiteral("token"), QStringLiteral("Device token."), QStringLiteral("text"),
                                   QStringLiteral("demo-device-token-0000"));
    const QCommandLineOption subDomain(QStringLiteral("subdomain"), QStringLiteral("Portal sub-domain host."),
                                       QStringLiteral("host"), QStringLiteral("demo.portal.localhost"));
    const QCommandLineOption url(QStringLiteral("url"),
                                 QStringLiteral("Portal base address (default: a loopback portal started here)."),
                                 QStringLiteral("url"));
    const QCommandLineOption discovery(QStringLiteral("discovery-reply"),
                                       QStringLiteral("MsgDiscoveryReply in text format the loopback portal "
                                                      "answers discovery requests with."),
                                       QStringLiteral("file"));
    const QCommandLineOption runFor(QStringLiteral("run-for"), QStringLiteral("Seconds to run (default 10)."),
                                    QStringLiteral("seconds"), QStringLiteral("10"));
    const QCommandLineOption scan(QStringLiteral("scan"), QStringLiteral("Start an inventory scan at once."));
    parser.addOptions({path, token, subDomain, url, discovery, runFor, scan});
    parser.addPositionalArgument(QStringLiteral("tasks"), QStringLiteral("Task files."), QStringLiteral("[file ...]"));
    const int status = AgentCommandLine::parse(parser, app.arguments());
    if (status != AgentCommandLine::Continue)
        return status;

    KELProtoMessage::MsgDiscoveryReply configurations;
    if (parser.isSet(discovery)) {
        QFile file(parser.value(discovery));
        if (!file.open(QIODevice::ReadOnly)
            || !google::protobuf::TextFormat::ParseFromString(file.readAll().toStdString(), &configurations)) {
            std::fprintf(stderr, "cannot read the discovery reply %s\n", qPrintable(parser.value(discovery)));
            return 2;
        }
    }

    // One package manager at a time works the agent's files: the package
    // bridge's lock beside fenn.db, held until the process ends.
    QString refusal;
    switch (Platform::BridgeLock::tryTake(QStringLiteral("kel"), &refusal)) {
    case Platform::BridgeLock::Attempt::Taken:
        break;
    case Platform::BridgeLock::Attempt::Unlocked:
        std::fprintf(stderr, "[WARN] %s\n", qPrintable(refusal));
        break;
    case Platform::BridgeLock::Attempt::Busy:
        std::fprintf(stderr, "another package manager works the agent's files (it holds %s): kelhostrun does not start\n",
                     qPrintable(Platform::BridgeLock::path(QStringLiteral("kel"))));
        return 2;
    case Platform::BridgeLock::Attempt::Refused:
        std::fprintf(stderr, "%s: kelhostrun does not start\n", qPrintable(refusal));
        return 2;
    }

    FakePortal portal;
    QString base = parser.value(url);
    if (base.isEmpty()) {
        if (!portal.start()) {
            std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
            return 2;
        }
        base = portal.baseUrl();
        FakePortal::Answer ok;
        portal.setAnswer("/kels/log", ok);
        portal.setAnswer("/kel/sync", ok);
        portal.setResponder("/kel/discovery", [&configurations](const FakePortal::Request &request) {
            return discoveryAnswer(request, configurations);
        });
        QObject::connect(&portal, &FakePortal::requestReceived, [](const FakePortal::Request &request) {
            const QString head = QStringLiteral("POST ") + QString::fromUtf8(request.path);
            if (request.path.startsWith("/kel/discovery")) {
                KELProtoMessage::MsgDiscoveryRequest message;
                message.ParseFromArray(request.body.constData(), request.body.size());
                print(head, message);
            } else {
                KELProtoMessage::MsgKELReply message;
                message.ParseFromArray(request.body.constData(), request.body.size());
                print(head, message);
            }
        });
    }

    // SIGTERM and SIGINT end the run as its time does: the runner's stop
    // reports the tasks still waiting (a signal that comes while the tasks
    // are handed over is taken once the event loop runs)
    Platform::QuitSignal::watch(&app, [] { QCoreApplication::quit(); });
    KEL::KelManagerRunner runner;
    runner.init(parser.isSet(path) ? parser.value(path) : QCoreApplication::applicationDirPath(),
                parser.value(token), parser.value(subDomain), base);
    KEL::KelManager *manager = runner.manager();
    QObject::connect(manager, &KEL::KelManager::signalRebootCommandReady, &app, [](const QByteArray &bytes) {
        KELProtoMessage::RebootSettings settings;
        settings.ParseFromArray(bytes.constData(), bytes.size());
        print(QStringLiteral("reboot request"), settings);
    });
    runner.startManager();
    if (parser.isSet(scan))
        QMetaObject::invokeMethod(manager->scanHandler(), "startScan", Qt::QueuedConnection);
    for (const QString &file : parser.positionalArguments()) {
        for (const QByteArray &task : readTasks(file))
            QMetaObject::invokeMethod(manager, "slotReceiveFromPYLO", Qt::QueuedConnection, Q_ARG(QByteArray, task));
    }
    QTimer::singleShot(int(parser.value(runFor).toDouble() * 1000), &app, &QCoreApplication::quit);
    return app.exec();
}
