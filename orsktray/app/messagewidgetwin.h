#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

// One running tray per user and the channel by which later starts hand
// their command word to it.
//
// The first instance holds the lock "<appId>.lock" in the user's private
// runtime folder and listens on the local socket "<appId>" there (reachable
// by the same user only; a peer of another user is refused). A later start
// finds the lock taken and becomes a client: it connects, sends the word's
// index in the message table and waits (bounded) until the running
// instance has handled it.
class MessageWidgetWin : public QObject
{
    Q_OBJECT
public:
    static constexpr int AckTimeout = 10000;

    explicit MessageWidgetWin(const QString &appId, QObject *parent = nullptr);
    ~MessageWidgetWin() override;

signals:
    void messageReceived(QString message);

public slots:
    bool sendMessage(QString rsMessage, int timeout = 0);
    bool isClient() const { return m_client; }
    void getAppId() {}
    void setAppId(QString rsAppId) { m_appId = rsAppId; }

private slots:
    void slNewConnection();

private:
    void handle(QLocalSocket *socket);
    QString socketPath() const;

    QString m_appId;
    bool m_client = false;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
};
