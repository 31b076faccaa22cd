#pragma once

#include "networkqueue.h"

#include <QObject>
#include <QString>

namespace FENN {

// The patch bridge's three upload queues: discovery requests, log messages
// and sync messages; the portal's answers to discovery requests go back to
// the manager.
class PatchManagementTransport : public QObject
{
    Q_OBJECT
public:
    PatchManagementTransport(const QString &logUrl, const QString &syncUrl,
                             const QString &discoveryUrl, QObject *parent = nullptr);

    NetworkQueue &discoveryQueue() { return m_discovery; }
    NetworkQueue &logQueue() { return m_log; }
    NetworkQueue &syncQueue() { return m_sync; }

signals:
    void signalDiscoveryServiceRequestReply(QByteArray reply);
    void signalDiscoveryAllRequestReply(QByteArray reply);

public slots:
    void slotRequestReply(QByteArray reply);

private:
    NetworkQueue m_discovery;
    NetworkQueue m_log;
    NetworkQueue m_sync;
};

} // namespace FENN
