#pragma once

#include "ipcbinaryextension.h"
#include "itransportlayerdelegate.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

class ServerMessageReader;

// The stand-in for the resident agent service: the loopback IPC listener
// that the bridges and the tray connect to. It starts fenn and kel, relays
// server tasks to them and prints what every client sends.
class AgentService : public QObject
{
    Q_OBJECT
public:
    struct Options {
        quint16 port = 20777;
        QString bridgeDir;   // where fenn and kel are; empty: start none
        QString pluginPath;  // the bridges' three arguments
        QString token;
        QString subdomain;
        QString inboxDir;    // server tasks to relay; empty: none
        QString schemaFile;  // descriptor set for text-format tasks
    };

    explicit AgentService(const Options &options, QObject *parent = nullptr);
    ~AgentService() override;

    bool start();
    quint16 port() const { return m_server.serverPort(); }

    // A task for the patch bridge (FENN_COMMAND) or the package bridge
    // (KEL_COMMAND); false when that bridge is not connected.
    bool sendFennTask(const QByteArray &task);
    bool sendKelTask(const QByteArray &task, bool kelMessage);
    // FENN_EXIT / KEL_EXIT.
    bool sendFennExit();
    bool sendKelExit();
    // Relays a task file: *.fenn and *.kel hold a serialized task, *.fenn.txt
    // and *.kel.txt the text form of one.
    bool relayFile(const QString &path);
    // Closes the connection of fenn or kel, as a service that goes away
    // would; the bridge goes on running until it ends by itself.
    void closeConnection(const QString &name);
    // One command line of standard input.
    void handleCommand(const QString &line);

public slots:
    // Sends the exit requests, closes every connection, ends the bridges:
    // one still stopping after 7 s may be ending an install under way, and
    // is waited for up to the install time-out, with a line.
    void shutdown();

signals:
    void finished();

private slots:
    void newConnection();
    void pollInbox();

private:
    class Peer;
    friend class Peer;
    void startBridge(const QString &name);
    Peer *peerOfType(quint8 type) const;
    bool sendToType(quint8 type, const std::string &bytes);
    void received(Peer *peer, const char *data, int length, int type);
    void peerGone(Peer *peer);

    Options m_options;
    QTcpServer m_server;
    QList<Peer *> m_peers;
    QList<QProcess *> m_bridges;
    QTimer m_inboxTimer;
    std::unique_ptr<ServerMessageReader> m_reader;
    bool m_shuttingDown = false;
};

// Prints one line on standard output at once.
void servicePrint(const QString &line);
