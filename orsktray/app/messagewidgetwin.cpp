/*
 * Keeps one tray instance per user through a lock file and a local socket in the private runtime
 * folder. The constructor's first successful lock makes this instance the server that listens on
 * the socket. A failed lock marks it a client, which sendMessage uses to pass one word as a
 * one-byte table index and wait briefly for an answer. The server refuses peers of other users,
 * takes only the first byte of each connection, emits its word, answers one byte and closes.
 * Without a runtime folder neither role is taken.
 */
#include "messagewidgetwin.h"

#include "messagetable.h"
#include "runtimefolder.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// True when the process at the other end of the socket runs as our user.
bool peerIsSameUser(QLocalSocket *socket)
{
    struct ucred credentials;
    socklen_t size = sizeof credentials;
    const int fd = static_cast<int>(socket->socketDescriptor());
    // A socket without a descriptor, or a failed credentials query, counts as another user.
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == geteuid();
}

} // namespace

MessageWidgetWin::MessageWidgetWin(const QString &appId, QObject *parent)
    : QObject(parent), m_appId(appId)
{
    const QString folder = RuntimeFolder::path();
    if (folder.isEmpty()) {
        qDebug() << "No private runtime folder: the single-instance channel is off";
        return;
    }
    m_lock.reset(new QLockFile(folder + QLatin1Char('/') + appId + QStringLiteral(".lock")));
    // The lock belongs to the running tray for as long as it lives.
    m_lock->setStaleLockTime(0);
    // No waiting: any failure to take the lock, held elsewhere or not, makes this instance a
    // client.
    if (!m_lock->tryLock(0)) {
        m_client = true;
        return;
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // While the lock is held no other instance listens here, so a socket file left behind is
    // removed first; otherwise listening on that path would fail.
    QLocalServer::removeServer(socketPath());
    if (!m_server->listen(socketPath()))
        qDebug() << "Cannot listen for other instances:" << m_server->errorString();
    connect(m_server, &QLocalServer::newConnection, this, &MessageWidgetWin::slNewConnection);
}

MessageWidgetWin::~MessageWidgetWin()
{
    // Only the instance that took the lock owns the socket file and removes it.
    if (m_server) {
        m_server->close();
        QLocalServer::removeServer(socketPath());
    }
}

QString MessageWidgetWin::socketPath() const
{
    return RuntimeFolder::path() + QLatin1Char('/') + m_appId;
}

bool MessageWidgetWin::sendMessage(QString rsMessage, int timeout)
{
    // Each wait uses AckTimeout instead of the argument.
    Q_UNUSED(timeout);
    const int index = MessageTable::indexOf(rsMessage);
    // A word outside the table, such as a "userownermessage…" text, is never sent.
    if (index < 0 || RuntimeFolder::path().isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(AckTimeout))
        return false;
    // The table has eight words, so the index always fits in the one byte.
    const char byte = static_cast<char>(index);
    socket.write(&byte, 1);
    if (!socket.waitForBytesWritten(AckTimeout))
        return false;
    // Wait until the running instance has handled the word (it answers with
    // one byte, or just closes when the word ended it).
    QElapsedTimer clock;
    clock.start();
    // The loop ends on the answer byte, a closed connection or AckTimeout; the result below does
    // not depend on which.
    while (socket.bytesAvailable() < 1 && socket.state() == QLocalSocket::ConnectedState
           && clock.elapsed() < AckTimeout)
        socket.waitForReadyRead(int(AckTimeout - clock.elapsed()));
    // "exit" reaches the running instance, but counts as not delivered to
    // one window.
    return index != 0;
}

void MessageWidgetWin::slNewConnection()
{
    // Takes every pending connection, since one newConnection signal can stand for several.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(socket)) {
            qDebug() << "Refused a message from another user";
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { handle(socket); });
        // The byte may have arrived before readyRead was connected, so it is read now.
        if (socket->bytesAvailable() > 0)
            handle(socket);
    }
}

void MessageWidgetWin::handle(QLocalSocket *socket)
{
    // Later bytes on the same connection are ignored; only the first word counts.
    if (socket->property("handled").toBool())
        return;
    char byte = 0;
    if (socket->read(&byte, 1) != 1)
        return;
    socket->setProperty("handled", true);
    // Drops the readyRead lambda, whose context is this object.
    socket->disconnect(this);
    const int index = static_cast<unsigned char>(byte);
    // A byte past the end of the table emits nothing but is still answered.
    if (index < MessageTable::words().size())
        emit messageReceived(MessageTable::words().at(index));
    socket->write("\x01", 1);
    socket->flush();
    // Closing leads to the disconnected signal, which deletes the socket later.
    socket->disconnectFromServer();
}
