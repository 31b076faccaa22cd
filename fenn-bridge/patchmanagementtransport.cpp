/*
 * Sets each of the three queues' portal URL, logging each, and passes the portal's replies to
 * discovery requests on as signalDiscoveryServiceRequestReply.
 */
#include "patchmanagementtransport.h"

#include "agentcorelog.h"

namespace FENN {

PatchManagementTransport::PatchManagementTransport(const QString &logUrl, const QString &syncUrl,
                                                   const QString &discoveryUrl, QObject *parent)
    : QObject(parent)
{
    ACLOG_INFO() << " created";
    ACLOG_INFO() << "Fenn log server url: " << logUrl;
    ACLOG_INFO() << "Fenn sync server url: " << syncUrl;
    ACLOG_INFO() << "Fenn discovery server: " << discoveryUrl;
    m_log.setUrl(QUrl(logUrl));
    m_sync.setUrl(QUrl(syncUrl));
    m_discovery.setUrl(QUrl(discoveryUrl));
    // Only the discovery queue is connected; NetworkQueue emits signalRequestReply only when the
    // posted URL ends in "discovery", so replies arrive only if discoveryUrl ends that way.
    connect(&m_discovery, &NetworkQueue::signalRequestReply, this,
            &PatchManagementTransport::slotRequestReply);
}

void PatchManagementTransport::slotRequestReply(QByteArray reply)
{
    emit signalDiscoveryServiceRequestReply(reply);
}

} // namespace FENN
