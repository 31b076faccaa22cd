/*
 * Runs a loopback TCP listener for framed IPC connections from the fenn and kel bridges and the
 * tray, and prints a line for each message received. Each connection becomes a Peer, which is
 * named by the frame type of its first frame. start loads an optional schema for text-form tasks,
 * listens, starts polling the inbox folder and launches the bridges with the listening port in
 * their environment. Tasks come from the inbox, from standard-input commands or from the public
 * send methods, and all of them go through sendToType. shutdown sends the exit requests, closes
 * every connection, waits for the bridge processes in stages and kills any that remain, then emits
 * finished.
 */
#include "agentservice.h"

#include "bridgelock.h"
#include "fennipcmessages.h"
#include "ipcbinaryextension.h"
#include "kelipcmessages.h"
#include "servermessagereader.h"
#include "trayipctext.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcessEnvironment>

#include <cstdio>

// Flushes after each line, so the line shows at once even when stdout is a pipe.
void servicePrint(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

namespace {
// Used only to name the tray client and to pick trayMessageText for its frames.
constexpr quint8 TrayFrameType = 10;

// Unknown types give, for example, "client(type 42)".
QString clientName(int type)
{
    switch (type) {
    case FennIpc::FrameType: return QStringLiteral("fenn");
    case KelIpc::FrameType: return QStringLiteral("kel");
    case TrayFrameType: return QStringLiteral("orsktray");
    default: return QStringLiteral("client(type %1)").arg(type);
    }
}

// Accepts both the FennIpc and the KelIpc reboot command, since it uses only timeout, reason,
// action and the static Action_Name. Output looks like REBOOT timeout=30 reason="x" action=NAME.
template <class Reboot>
QString rebootText(const Reboot &reboot)
{
    return QStringLiteral("REBOOT timeout=%1 reason=\"%2\" action=%3")
        .arg(reboot.timeout())
        .arg(QString::fromStdString(reboot.reason()))
        .arg(QString::fromStdString(Reboot::Action_Name(reboot.action())));
}
} // namespace

// One client connection: reads its frames, whatever their type; the type
// of its first frame tells which program it is.
class AgentService::Peer : public QObject, public ITransportLayerDelegate, public IpcBinaryExtension
{
public:
    // The service is the peer's QObject parent, and the peer becomes the socket's parent, so
    // deleting the peer also deletes its socket.
    Peer(AgentService *service, QTcpSocket *socket)
        : QObject(service), m_service(service), m_socket(socket)
    {
        m_socket->setParent(this);
        // Every frame type is accepted here, because the peer only learns its type from the first
        // frame in dataReceived.
        setAcceptAllTypes(true);
        QObject::connect(m_socket, &QTcpSocket::readyRead, this, &Peer::readAll);
        QObject::connect(m_socket, &QTcpSocket::disconnected, this,
                         [this] { m_service->peerGone(this); });
    }

    void readAll()
    {
        // On BoundReached, the rest is read in a queued call, so other events are handled between
        // batches instead of in one long read.
        const ReadResult result = readFrames(m_socket, this, 0);
        if (result == ReadResult::BadFrame) {
            servicePrint(QStringLiteral("%1: invalid frame, connection closed").arg(clientName(type)));
            m_socket->abort();
        } else if (result == ReadResult::BoundReached) {
            QMetaObject::invokeMethod(this, &Peer::readAll, Qt::QueuedConnection);
        }
    }

    bool send(const std::string &bytes)
    {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            return false;
        // Frames are written with this peer's own type. Returns false when the socket is not
        // connected or writeFrame reports -1.
        return writeFrame(m_socket, bytes.data(), int(bytes.size()), quint8(type)) != -1;
    }

    void dataReceived(const char *data, int length, int frameType) override
    {
        // Only the first frame sets the type. Later frames are still passed on with their own
        // frameType, but they leave type unchanged.
        if (type < 0) {
            type = frameType;
            servicePrint(QStringLiteral("%1 connected").arg(clientName(type)));
        }
        m_service->received(this, data, length, frameType);
    }
    void reserved(void *, void *) override {}
    void connected() override {}
    void disconnected() override {}
    void error(const char *, int) override {}

    QTcpSocket *socket() const { return m_socket; }
    // Stays -1 until the first frame arrives. peerOfType compares it with a quint8, which is 0 to
    // 255, so an unidentified peer never matches.
    int type = -1;

private:
    AgentService *m_service;
    QTcpSocket *m_socket;
};

AgentService::AgentService(const Options &options, QObject *parent)
    : QObject(parent), m_options(options)
{
    connect(&m_server, &QTcpServer::newConnection, this, &AgentService::newConnection);
    m_inboxTimer.setInterval(200);
    connect(&m_inboxTimer, &QTimer::timeout, this, &AgentService::pollInbox);
}

AgentService::~AgentService() = default;

bool AgentService::start()
{
    if (!m_options.schemaFile.isEmpty()) {
        m_reader = std::make_unique<ServerMessageReader>();
        if (!m_reader->load(m_options.schemaFile)) {
            servicePrint(QStringLiteral("Text-form tasks unavailable: %1").arg(m_reader->error()));
            m_reader.reset();
        }
    }
    // With port 0, QTcpServer picks a free port, which is why port() reads serverPort() and not
    // the option.
    if (!m_server.listen(QHostAddress::LocalHost, m_options.port)) {
        servicePrint(QStringLiteral("Agent service cannot listen on 127.0.0.1:%1: %2")
                         .arg(m_options.port).arg(m_server.errorString()));
        return false;
    }
    servicePrint(QStringLiteral("Agent service listening on 127.0.0.1:%1").arg(port()));
    if (!m_options.inboxDir.isEmpty())
        m_inboxTimer.start();
    // The bridges start only after listening has succeeded, so AGENT_IPC_PORT carries the actual
    // port.
    if (!m_options.bridgeDir.isEmpty()) {
        startBridge(QStringLiteral("fenn"));
        startBridge(QStringLiteral("kel"));
    }
    return true;
}

void AgentService::startBridge(const QString &name)
{
    const QString program = QDir(m_options.bridgeDir).filePath(name);
    if (!QFileInfo(program).isExecutable()) {
        servicePrint(QStringLiteral("%1 not started: %2 is no program").arg(name, program));
        return;
    }
    auto *process = new QProcess(this);
    process->setObjectName(name);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("AGENT_IPC_PORT"), QString::number(port()));
    process->setProcessEnvironment(env);
    // The bridges' output goes straight to this process's stdout and stderr.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [name](int code, QProcess::ExitStatus status) {
                servicePrint(QStringLiteral("%1 ended with exit code %2%3")
                                 .arg(name).arg(code)
                                 .arg(status == QProcess::CrashExit ? " (crashed)" : ""));
            });
    // The arguments go in this order: plugin path, token, subdomain.
    process->start(program, {m_options.pluginPath, m_options.token, m_options.subdomain});
    // The token is the device's secret: the line names the program only.
    servicePrint(QStringLiteral("%1 started, pid %2").arg(name).arg(process->processId()));
    m_bridges.append(process);
}

void AgentService::newConnection()
{
    // Drains every pending connection. After shutdown has begun, new ones are aborted at once.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        if (m_shuttingDown) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_peers.append(new Peer(this, socket));
    }
}

void AgentService::peerGone(Peer *peer)
{
    // A peer that is not listed is ignored, so a repeated notification cannot delete it twice.
    // deleteLater is used because this runs from the peer's own signal.
    if (!m_peers.removeOne(peer))
        return;
    servicePrint(QStringLiteral("%1 disconnected").arg(clientName(peer->type)));
    peer->deleteLater();
}

// Returns the first match in connection order, so with two clients of one type the older one gets
// the tasks.
AgentService::Peer *AgentService::peerOfType(quint8 type) const
{
    for (Peer *peer : m_peers) {
        if (peer->type == type)
            return peer;
    }
    return nullptr;
}

// Prints separate lines for a bridge that is absent and one whose socket is no longer connected.
bool AgentService::sendToType(quint8 type, const std::string &bytes)
{
    Peer *peer = peerOfType(type);
    if (!peer) {
        servicePrint(QStringLiteral("%1 is not connected: nothing sent").arg(clientName(type)));
        return false;
    }
    if (!peer->send(bytes)) {
        servicePrint(QStringLiteral("%1: its connection is ending: nothing sent").arg(clientName(type)));
        return false;
    }
    return true;
}

bool AgentService::sendFennTask(const QByteArray &task)
{
    const bool sent = sendToType(FennIpc::FrameType,
                                 FennIpc::command(task.toStdString()).SerializeAsString());
    if (sent)
        servicePrint(QStringLiteral("fenn: FENN_COMMAND sent (%1 bytes)").arg(task.size()));
    return sent;
}

bool AgentService::sendKelTask(const QByteArray &task, bool kelMessage)
{
    // kelMessage picks KEL_MESSAGE over UPDATE_KEL_DATA; relayFile always passes false.
    const auto type = kelMessage ? KelIpc::KelCommand_Type_KEL_MESSAGE
                                 : KelIpc::KelCommand_Type_UPDATE_KEL_DATA;
    const bool sent = sendToType(KelIpc::FrameType,
                                 KelIpc::command(task.toStdString(), type).SerializeAsString());
    if (sent)
        servicePrint(QStringLiteral("kel: KEL_COMMAND sent (%1 bytes)").arg(task.size()));
    return sent;
}

bool AgentService::sendFennExit()
{
    const bool sent = sendToType(FennIpc::FrameType, FennIpc::exitRequest().SerializeAsString());
    if (sent)
        servicePrint(QStringLiteral("fenn: FENN_EXIT sent"));
    return sent;
}

bool AgentService::sendKelExit()
{
    const bool sent = sendToType(KelIpc::FrameType, KelIpc::exitRequest().SerializeAsString());
    if (sent)
        servicePrint(QStringLiteral("kel: KEL_EXIT sent"));
    return sent;
}

// For "a.kel.txt": text is true, base is "a.kel" and kel is true, so the text is turned into
// binary MsgKEL through the schema before sending. "a.fenn" is sent as read.
bool AgentService::relayFile(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const bool text = name.endsWith(QLatin1String(".txt"));
    const QString base = text ? name.chopped(4) : name;
    const bool fenn = base.endsWith(QLatin1String(".fenn"));
    const bool kel = base.endsWith(QLatin1String(".kel"));
    if (!fenn && !kel) {
        servicePrint(QStringLiteral("%1: not a task file (*.fenn, *.kel, *.fenn.txt, *.kel.txt)").arg(path));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        servicePrint(QStringLiteral("%1: cannot be read").arg(path));
        return false;
    }
    QByteArray task = file.readAll();
    if (text) {
        if (!m_reader) {
            servicePrint(QStringLiteral("%1: text-form tasks need a schema").arg(path));
            return false;
        }
        QByteArray binary;
        if (!m_reader->textToBinary(fenn ? "MsgFENN" : "MsgKEL", task, &binary)) {
            servicePrint(QStringLiteral("%1: %2").arg(path, m_reader->error()));
            return false;
        }
        task = binary;
    }
    return fenn ? sendFennTask(task) : sendKelTask(task, false);
}

void AgentService::pollInbox()
{
    QDir inbox(m_options.inboxDir);
    // Sorted by name, so the tasks of one tick are relayed in name order.
    const QStringList files = inbox.entryList(
        {"*.fenn", "*.kel", "*.fenn.txt", "*.kel.txt"}, QDir::Files, QDir::Name);
    for (const QString &name : files) {
        const QString path = inbox.filePath(name);
        // A task waits in the folder until its bridge is connected (and not
        // ending its connection).
        const bool fenn = name.contains(QLatin1String(".fenn"));
        const Peer *peer = peerOfType(fenn ? FennIpc::FrameType : KelIpc::FrameType);
        if (!peer || peer->socket()->state() != QAbstractSocket::ConnectedState)
            continue;
        relayFile(path);
        // Renamed whatever relayFile returned. The ".sent" suffix no longer matches the filters,
        // so the file is not picked up again.
        QFile::rename(path, path + QStringLiteral(".sent"));
    }
}

void AgentService::handleCommand(const QString &line)
{
    // Runs of spaces are skipped: "send  a.fenn" gives two words. A wrong word count for a verb
    // prints the help line.
    const QStringList words = line.split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return;
    const QString verb = words.first();
    if (verb == QLatin1String("quit")) {
        shutdown();
    } else if (verb == QLatin1String("send") && words.size() == 2) {
        relayFile(words.at(1));
    } else if (verb == QLatin1String("exit") && words.size() == 2) {
        // Any other name after exit is ignored without a line.
        if (words.at(1) == QLatin1String("fenn"))
            sendFennExit();
        else if (words.at(1) == QLatin1String("kel"))
            sendKelExit();
    } else if (verb == QLatin1String("close") && words.size() == 2) {
        closeConnection(words.at(1));
    } else {
        servicePrint(QStringLiteral("Commands: send <task file>, exit fenn|kel, close fenn|kel, quit"));
    }
}

void AgentService::closeConnection(const QString &name)
{
    const bool known = name == QLatin1String("fenn") || name == QLatin1String("kel");
    // Only "fenn" and "kel" are looked up; any other name is reported as not connected.
    Peer *peer = known ? peerOfType(name == QLatin1String("kel") ? KelIpc::FrameType : FennIpc::FrameType) : nullptr;
    if (!peer) {
        servicePrint(QStringLiteral("%1 is not connected: nothing closed").arg(name));
        return;
    }
    // The peer stays listed until its disconnected signal reaches peerGone.
    peer->socket()->disconnectFromHost();
    servicePrint(QStringLiteral("%1: connection closed").arg(name));
}

void AgentService::shutdown()
{
    // Repeated calls, such as a second quit, do nothing.
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    m_inboxTimer.stop();
    // The exit requests go out before the server and the connections are closed; the flush below
    // pushes them onto the wire.
    sendFennExit();
    sendKelExit();
    m_server.close();
    for (Peer *peer : m_peers) {
        peer->socket()->flush();
        peer->socket()->disconnectFromHost();
    }
    // The bridges end once their connection is closed; one that is not
    // connected (still trying, or waiting for another bridge of its kind to
    // end) ends at SIGTERM. A bridge's stop ends the install under way
    // first, up to the install time-out: the service waits as long. It waits
    // for all its bridges at once: each step's time runs for all together.
    const auto running = [this] {
        QList<QProcess *> left;
        for (QProcess *process : qAsConst(m_bridges)) {
            if (process->state() != QProcess::NotRunning)
                left.append(process);
        }
        return left;
    };
    // One deadline covers every process: in waitForAll(5000), if the first bridge takes 3 s, the
    // second gets at most 2 s. Returns the processes still running.
    const auto waitForAll = [&running](int ms) {
        const QDeadlineTimer deadline(ms);
        for (QProcess *process : running())
            process->waitForFinished(int(qMax<qint64>(0, deadline.remainingTime())));
        return running();
    };
    // Four stages: 5 s to end after the exit requests and the closed connections, then SIGTERM and
    // 2 s, then up to bound, then kill and a final 2 s.
    QList<QProcess *> left = waitForAll(5000);
    for (QProcess *process : qAsConst(left))
        process->terminate();
    left = waitForAll(2000);
    // Printed in whole seconds by integer division, so 90500 ms shows as 90 s.
    const int bound = Platform::BridgeLock::stopBoundMs();
    for (QProcess *process : qAsConst(left))
        servicePrint(QStringLiteral("%1 is still stopping: it may be ending an install under way. The service "
                                    "waits for it up to %2 s.")
                         .arg(process->objectName())
                         .arg(bound / 1000));
    left = waitForAll(bound);
    for (QProcess *process : qAsConst(left)) {
        servicePrint(QStringLiteral("%1 has not ended within %2 s: it is killed.")
                         .arg(process->objectName())
                         .arg(bound / 1000));
        process->kill();
    }
    waitForAll(2000);
    servicePrint(QStringLiteral("Agent service stopped"));
    // Emitted once, after every wait has ended.
    emit finished();
}

// Dispatches on frame type. Fenn and kel frames are parsed as protobuf messages, and any that fail
// are dropped with a line. A PYLO_COMMAND prints only READY_FOR_WORK or REBOOT; other actions
// print nothing. Other messages print their type name. Tray frames go to trayMessageText; other
// types print only their length.
void AgentService::received(Peer *peer, const char *data, int length, int type)
{
    const QString who = clientName(type);
    if (type == FennIpc::FrameType) {
        FennIpc::IpcMessage message;
        if (!message.ParseFromArray(data, length)) {
            servicePrint(who + QStringLiteral(": message does not parse, dropped"));
            return;
        }
        if (message.type() == FennIpc::PYLO_COMMAND && message.has_query()
            && message.query().has_pylocommand()) {
            const FennIpc::PyloCommand &pylo = message.query().pylocommand();
            if (pylo.pyloactiontype() == FennIpc::READY_FOR_WORK)
                servicePrint(who + QStringLiteral(": READY_FOR_WORK"));
            else if (pylo.pyloactiontype() == FennIpc::REBOOT)
                servicePrint(who + ": " + rebootText(pylo.rebootcommand()));
            return;
        }
        servicePrint(who + ": " + QString::fromStdString(FennIpc::IpcMessageType_Name(message.type())));
    } else if (type == KelIpc::FrameType) {
        KelIpc::IpcMessage message;
        if (!message.ParseFromArray(data, length)) {
            servicePrint(who + QStringLiteral(": message does not parse, dropped"));
            return;
        }
        if (message.type() == KelIpc::PYLO_COMMAND && message.has_query()
            && message.query().has_pylocommand()) {
            const KelIpc::PyloCommand &pylo = message.query().pylocommand();
            if (pylo.pyloactiontype() == KelIpc::READY_FOR_WORK)
                servicePrint(who + QStringLiteral(": READY_FOR_WORK"));
            else if (pylo.pyloactiontype() == KelIpc::REBOOT)
                servicePrint(who + ": " + rebootText(pylo.rebootcommand()));
            return;
        }
        if (message.type() == KelIpc::KEL_LOG) {
            // Read without a has_query check. Protobuf getters return defaults for absent fields,
            // so the line then shows the default type name and an empty message.
            const KelIpc::LogCommandQuery &log = message.query().logcommand();
            servicePrint(QStringLiteral("%1: KEL_LOG [%2] %3")
                             .arg(who, QString::fromStdString(
                                           KelIpc::LogCommandQuery_Type_Name(log.type())),
                                  QString::fromStdString(log.msg())));
            return;
        }
        servicePrint(who + ": " + QString::fromStdString(KelIpc::IpcMessageType_Name(message.type())));
    } else if (type == TrayFrameType) {
        servicePrint(who + ": " + trayMessageText(QByteArray(data, length)));
    } else {
        servicePrint(who + QStringLiteral(": frame of %1 bytes").arg(length));
    }
    Q_UNUSED(peer);
}
