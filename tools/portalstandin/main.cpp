// portalstandin: the management portal on 127.0.0.1 for the demo and for a
// person at a terminal. It speaks HTTPS with the certificate and key given
// (clients trust its authority through AGENT_CA_FILE), prints every request
// headed by "# POST <path> at +<seconds> s" with its headers (the values of
// API-key headers shown only by length) and its body in protobuf text form
// (device tokens masked), answers the discovery paths from fixture files
// and serves the files of --files under /files/.
//
//   portalstandin --cert C --key K [--port N] [--url-file F]
//                 [--kel-discovery F] [--fenn-discovery F] [--files DIR]
//
// The first line printed is "portal <base URL>". In fixture files the text
// "@PORTAL@" stands for that base URL. It runs until SIGTERM or SIGINT.

#include "commandline.h"
#include "fakeportal.h"
#include "toolsupport.h"

#include "fenn_msgtypes.pb.h"
#include "kel_msgtypes.pb.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>

#include <google/protobuf/text_format.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// Started first thing in main; its elapsed time gives the "+<seconds> s" of every record.
QElapsedTimer g_clock;
// Self-pipe: the signal handler writes to end 1 while a QSocketNotifier watches end 0; both stay
// -1 unless pipe() succeeds, and the handlers are installed only in that case.
int g_signalPipe[2] = {-1, -1};

// Does nothing but write(), which is async-signal-safe; the byte's value does not matter, only its
// arrival, which wakes the notifier and quits the event loop. A failed write leaves the process
// running.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// The message type a client posts to each path.
std::unique_ptr<google::protobuf::Message> messageFor(const QByteArray &path)
{
    // Matched against the path with any query string removed; an unknown path gives null, and its
    // body is then reported only by size.
    if (path == "/kel/discovery")
        return std::make_unique<KELProtoMessage::MsgDiscoveryRequest>();
    if (path == "/kels/log" || path == "/kel/sync")
        return std::make_unique<KELProtoMessage::MsgKELReply>();
    if (path == "/patch/discovery")
        return std::make_unique<FENNProtoMessage::MsgFENNDiscoveryRequest>();
    if (path == "/patches/log" || path == "/patch/sync")
        return std::make_unique<FENNProtoMessage::MsgFENNReply>();
    return nullptr;
}

void record(const FakePortal::Request &request)
{
    // The query is stripped only to pick the message type: "/kel/sync?x=1" is decoded as a
    // MsgKELReply, yet the printed path keeps "?x=1".
    const QByteArray path = request.path.split('?').first();
    std::printf("# %s %s at +%.1f s\n", request.method.constData(), request.path.constData(),
                g_clock.elapsed() / 1000.0);
    for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it) {
        // The endsWith test is case-sensitive, so only header names ending in exactly "api-key"
        // have their values hidden.
        if (it.key().endsWith("api-key"))
            std::printf("#   %s: <%d characters>\n", it.key().constData(), int(it.value().size()));
        else
            std::printf("#   %s: %s\n", it.key().constData(), it.value().constData());
    }
    std::unique_ptr<google::protobuf::Message> message = messageFor(path);
    // An empty body on a known path parses to an empty message and prints nothing, and an empty
    // body on an unknown path prints nothing either; a body that fails to parse is shown only by
    // its length.
    if (message && message->ParseFromArray(request.body.constData(), request.body.size())) {
        // The device token never reaches the record in the clear.
        ToolSupport::maskToken(message.get());
        std::string text;
        google::protobuf::TextFormat::PrintToString(*message, &text);
        std::printf("%s", text.c_str());
    } else if (!request.body.isEmpty()) {
        std::printf("# (%d bytes, not decoded)\n", int(request.body.size()));
    }
    std::fflush(stdout);
}

// Every "@PORTAL@" is replaced by the base URL before parsing, so a fixture can name this portal
// even though its port is chosen only at start-up.
bool readFixture(const QString &path, const QString &baseUrl, google::protobuf::Message *message)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return false;
    }
    const QByteArray text = file.readAll().replace("@PORTAL@", baseUrl.toUtf8());
    if (!google::protobuf::TextFormat::ParseFromString(text.toStdString(), message)) {
        std::fprintf(stderr, "%s: not a %s in text format\n", qPrintable(path), message->GetTypeName().c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("portalstandin"));
    g_clock.start();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The management portal on 127.0.0.1 over HTTPS: prints every request and answers discovery "
        "requests from fixture files (protobuf text format; \"@PORTAL@\" stands for the base URL)."));
    parser.addOptions({
        {"cert", "Server certificate (PEM).", "file"},
        {"key", "Server key (PEM, RSA).", "file"},
        {"port", "Port on 127.0.0.1 (default 0: a free one).", "port", "0"},
        {"url-file", "Write the base URL into <file> once listening.", "file"},
        {"kel-discovery", "MsgDiscoveryReply for /kel/discovery.", "file"},
        {"fenn-discovery", "MsgFENNDiscoveryReply for /patch/discovery.", "file"},
        {"files", "Serve the files of <dir> under /files/.", "dir"},
    });
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 0);
    if (status != AgentCommandLine::Continue)
        return status;

    QFile certFile(parser.value("cert"));
    QFile keyFile(parser.value("key"));
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return AgentCommandLine::refuse(parser, QStringLiteral("--cert and --key must name readable PEM files"));
    const QSslCertificate certificate(&certFile, QSsl::Pem);
    // Only RSA keys in PEM load; a file that fails to parse makes isNull() true and ends the
    // program with code 2.
    const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        std::fprintf(stderr, "the certificate or the key does not load\n");
        return 2;
    }

    FakePortal portal;
    // An unparsable --port gives 0 through toUInt, the same as the default, which asks for a free
    // port.
    if (!portal.startTls(certificate, key, quint16(parser.value("port").toUInt()))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1: %s\n", qPrintable(portal.errorString()));
        return 1;
    }
    // Read only after startTls, because the port, and with it the URL, is known only once
    // listening.
    const QString baseUrl = portal.baseUrl();

    // The log and sync paths get a default-constructed Answer, whose body is empty.
    FakePortal::Answer empty;
    for (const QByteArray path : {"/kels/log", "/kel/sync", "/patches/log", "/patch/sync"})
        portal.setAnswer(path, empty);

    // Without --kel-discovery the fixture stays an empty reply; the shared_ptr lets the responder
    // share the single parsed fixture.
    auto kelReply = std::make_shared<KELProtoMessage::MsgDiscoveryReply>();
    if (parser.isSet("kel-discovery") && !readFixture(parser.value("kel-discovery"), baseUrl, kelReply.get()))
        return 2;
    portal.setResponder("/kel/discovery", [kelReply](const FakePortal::Request &request) {
        KELProtoMessage::MsgDiscoveryRequest asked;
        // The parse result is not checked: on a body that fails to parse, asked keeps its
        // defaults, and those are copied into the reply.
        asked.ParseFromArray(request.body.constData(), request.body.size());
        // Each request works on a copy, so the stamped request id and reply type never leak into
        // the fixture.
        KELProtoMessage::MsgDiscoveryReply reply(*kelReply);
        reply.set_requestid(asked.requestid());
        reply.set_replytype(asked.requesttype());
        FakePortal::Answer answer;
        answer.body = QByteArray::fromStdString(reply.SerializeAsString());
        return answer;
    });

    auto fennReply = std::make_shared<FENNProtoMessage::MsgFENNDiscoveryReply>();
    if (parser.isSet("fenn-discovery") && !readFixture(parser.value("fenn-discovery"), baseUrl, fennReply.get()))
        return 2;
    portal.setResponder("/patch/discovery", [fennReply](const FakePortal::Request &request) {
        FENNProtoMessage::MsgFENNDiscoveryRequest asked;
        asked.ParseFromArray(request.body.constData(), request.body.size());
        FENNProtoMessage::MsgFENNDiscoveryReply reply(*fennReply);
        // The procedure id is overwritten only when the request carries one; otherwise the
        // fixture's own value is sent.
        if (asked.has_proceduretoresolve() && asked.proceduretoresolve().has_procedureid())
            reply.set_procedureid(asked.proceduretoresolve().procedureid());
        FakePortal::Answer answer;
        answer.body = QByteArray::fromStdString(reply.SerializeAsString());
        return answer;
    });

    if (parser.isSet("files")) {
        const QDir dir(parser.value("files"));
        // Only regular files directly inside the folder, read once at start-up; files that cannot
        // be opened are skipped, and later changes are not seen.
        for (const QString &name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            FakePortal::Answer answer;
            answer.body = file.readAll();
            portal.setAnswer("/files/" + name.toUtf8(), answer);
        }
    }

    // With the portal as context, the connection goes away together with the portal.
    QObject::connect(&portal, &FakePortal::requestReceived, &portal, &record);

    if (parser.isSet("url-file")) {
        // QSaveFile writes to a temporary and renames it on commit, so a process polling the file
        // sees either no file or the whole URL line.
        QSaveFile urlFile(parser.value("url-file"));
        if (!urlFile.open(QIODevice::WriteOnly) || urlFile.write(baseUrl.toUtf8() + '\n') < 0 || !urlFile.commit()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(parser.value("url-file")));
            return 1;
        }
    }
    // Flushed at once, so a parent reading a pipe gets this first line before any request arrives.
    std::printf("portal %s\n", qPrintable(baseUrl));
    std::fflush(stdout);

    // If pipe() fails, no handler is installed, and SIGINT or SIGTERM then ends the process by its
    // default action.
    if (::pipe(g_signalPipe) == 0) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }
    return app.exec();
}
