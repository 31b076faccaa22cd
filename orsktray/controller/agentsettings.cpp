/*
 * Holds the tray's copy of the agent settings. It takes them over field by field from a settings
 * response and writes them back into a settings query. applySettings blocks signals while copying
 * and emits onChanged at the end if any tracked field differed; isActivated and the management
 * rights are copied without counting as a change. For a response from the service, the system
 * proxy is also applied through the controller, whose answers decide proxyLockState.
 */
#include "agentsettings.h"

#include "controlleragent.h"
#include "skarrowmessages.h"

#include <QDebug>

AgentSettings::AgentSettings(ControllerAgent *controller, QObject *parent)
    : QObject(parent), m_controller(controller)
{
}

// Any wire value other than the two known rights maps to BOTH.
int AgentSettings::mapManagementRights(int wire)
{
    switch (wire) {
    case GpbVexaIpc::IpcSettingsMessage_ManagementRights_LOCAL_ADMINISTRATOR:
        return LOCAL_ADMINISTRATOR;
    case GpbVexaIpc::IpcSettingsMessage_ManagementRights_ORSK_PASSWORD:
        return ORSK_PASSWORD;
    default:
        return BOTH;
    }
}

void AgentSettings::changed()
{
    // The flag is set as well, so an applySettings in progress also reports the change at its end.
    changedFlag = true;
    emit onChanged();
}

namespace {

// Assigns, and marks a change, only when the value differs; an equal value leaves the flag alone.
template <class T>
void takeOver(T &field, const T &value, bool &changedFlag)
{
    if (field != value) {
        field = value;
        changedFlag = true;
    }
}

} // namespace

void AgentSettings::applySettings(IpcSettingsResponse *pResponse, bool fromService)
{
    if (!pResponse || !pResponse->hasSettings())
        return;
    const GpbVexaIpc::IpcSettingsMessage &s = pResponse->settings();
    changedFlag = false;
    // The earlier blocking state is restored afterwards, so a blocker outside this call stays in
    // force.
    const bool wasBlocked = blockSignals(true);
    if (s.has_isshowtrayicon())
        takeOver(isShowTrayIcon, s.isshowtrayicon(), changedFlag);
    if (s.has_enableservicedesk())
        takeOver(enableServiceDesk, s.enableservicedesk(), changedFlag);
    if (s.has_isautoupdate())
        takeOver(isAutoUpdate, s.isautoupdate(), changedFlag);
    if (s.has_isuseproxy())
        takeOver(isUseProxy, s.isuseproxy(), changedFlag);
    if (s.has_proxyhost())
        takeOver(proxyHost, QString::fromStdString(s.proxyhost()), changedFlag);
    // With 8080 the port is taken over. With 0 or 70000 it is logged, and proxyPort keeps its
    // value.
    if (s.has_proxyport()) {
        // A port outside 1..65535 would be cut to another port: keep ours.
        if (s.proxyport() >= 1 && s.proxyport() <= 65535)
            takeOver(proxyPort, quint16(s.proxyport()), changedFlag);
        else
            qDebug() << "Ignored proxy port out of range:" << s.proxyport();
    }
    if (s.has_isuseproxyauthorization())
        takeOver(isUseProxyAuthorization, s.isuseproxyauthorization(), changedFlag);
    if (s.has_proxyuser())
        takeOver(proxyUser, QString::fromStdString(s.proxyuser()), changedFlag);
    if (s.has_proxypassword())
        takeOver(proxyPassword, QString::fromStdString(s.proxypassword()), changedFlag);
    // Copied without setting the flag, so activation alone emits no onChanged.
    if (s.has_isactivated())
        isActivated = s.isactivated();
    if (s.has_managementrights()) {
        managementRights = mapManagementRights(s.managementrights());
        // When the rights arrive without a password, the stored password is cleared.
        orskAdminPassword = s.has_orskadminpassword() ? QString::fromStdString(s.orskadminpassword()) : QString();
    }
    blockSignals(wasBlocked);
    // Runs after unblocking, so a lock-state change in it emits at once.
    if (fromService)
        applySystemProxy(pResponse);
    if (changedFlag)
        emit onChanged();
}

void AgentSettings::applySystemProxy(const IpcSettingsResponse *pResponse)
{
    const GpbVexaIpc::IpcSettingsMessage &s = pResponse->settings();
    const bool hasHost = s.has_systemproxyhost() && !s.systemproxyhost().empty();
    const bool hasPort = s.has_systemproxyport() && s.systemproxyport() > 0;
    // A port above 65535 is only logged; the branches below then fall through to the PAC address
    // or the direct connection.
    if (hasHost && hasPort && s.systemproxyport() > 65535)
        qDebug() << "Ignored system proxy port out of range:" << s.systemproxyport();
    if (hasHost && hasPort && s.systemproxyport() <= 65535) {
        // The controller's result becomes the lock state: true when the manual proxy was set.
        setProxyLockState(m_controller->setManualProxy(QString::fromStdString(s.systemproxyhost()),
                                                       s.systemproxyport()));
    } else if (s.has_proxypac() && !s.proxypac().empty()) {
        setProxyLockState(m_controller->setProxyAutoConfigUrl(QString::fromStdString(s.proxypac())));
    } else if (proxyLockState) {
        setProxyLockState(!m_controller->setDirectConnection());
    }
}

void AgentSettings::setProxyLockState(bool locked)
{
    // An unchanged state emits nothing.
    if (proxyLockState == locked)
        return;
    proxyLockState = locked;
    changed();
}

void AgentSettings::fillSettings(IpcSettingsQuery *pQuery) const
{
    // Every field is written, whether or not it was ever received. The management rights and the
    // admin password are not sent back.
    GpbVexaIpc::IpcSettingsMessage *s = pQuery->mutableSettings();
    s->set_isshowtrayicon(isShowTrayIcon);
    s->set_isautoupdate(isAutoUpdate);
    s->set_isuseproxy(isUseProxy);
    s->set_proxyhost(proxyHost.toStdString());
    s->set_proxyport(proxyPort);
    s->set_isuseproxyauthorization(isUseProxyAuthorization);
    s->set_proxyuser(proxyUser.toStdString());
    s->set_proxypassword(proxyPassword.toStdString());
    s->set_isactivated(isActivated);
    s->set_proxylockstate(proxyLockState);
    s->set_enableservicedesk(enableServiceDesk);
}
