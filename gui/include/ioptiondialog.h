#pragma once

#include "ibasedialog.h"

#include <QString>
#include <QtGlobal>

// The options window: tray icon, automatic updates and the proxy. It only
// holds what the caller put in and what the user typed. Reported through
// the dialog's signal dialogEvent(IOptionDialog*, IOptionDialog::TEvent).
class IOptionDialog : public virtual IBaseDialog
{
public:
    enum TEvent {
        EVENT_CLOSE = 0,      // Cancel, the close button or a close request
        EVENT_DEACTIVATE = 1, // the deactivate button (kept hidden)
        EVENT_SAVE = 2,       // Save, or Return and Enter on a valid form
    };

    ~IOptionDialog() override {}

    virtual bool isShowTrayIcon() = 0;
    virtual void setShowTrayIcon(const bool& show) = 0;
    virtual bool isAutoUpdate() = 0;
    virtual void setAutoUpdate(const bool& enabled) = 0;
    virtual void setAutoUpdateHidden(const bool& hidden) = 0;
    virtual bool isUseProxy() = 0;
    virtual void setUseProxy(const bool& use) = 0;
    virtual QString getProxyHost() = 0;
    virtual void setProxyHost(const QString& host) = 0;
    virtual quint16 getProxyPort() = 0;
    // Clamped to 1..65535.
    virtual void setProxyPort(const quint16& port) = 0;
    virtual bool isUseProxyAuthorization() = 0;
    virtual void setUseProxyAuthorization(const bool& use) = 0;
    virtual QString getProxyUser() = 0;
    virtual void setProxyUser(const QString& user) = 0;
    virtual QString getProxyPassword() = 0;
    virtual void setProxyPassword(const QString& password) = 0;
    // Keeps the deactivate button hidden whatever is passed.
    virtual void setDeactivateVisible(const bool& visible) = 0;
};
