#pragma once

#include "ibasedialog.h"

#include <QString>

// The about box: version, available update, server, last communication
// time. Reported through the dialog's signal
// dialogEvent(IAboutDialog*, IAboutDialog::TEvent).
class IAboutDialog : public virtual IBaseDialog
{
public:
    enum TEvent {
        EVENT_CLOSE = 0,    // OK, the close button, Return, Enter, a close request
        EVENT_UPDATE = 1,   // "Update now"
        EVENT_WEB_LINK = 2, // the web-site link (the dialog opens nothing)
    };

    ~IAboutDialog() override {}

    virtual QString getUpdateText() = 0;
    // Also shows the "Update now" button, whatever the text.
    virtual void setUpdateText(const QString& text) = 0;
    virtual QString getVersion() = 0;
    virtual void setVersion(const QString& version) = 0;
    virtual QString getCopyright() = 0;
    virtual void setCopyright(const QString& text) = 0;
    virtual QString getServer() = 0;
    // The server's text, repeated as its tool tip.
    virtual void setServer(const QString& server) = 0;
    virtual QString getLastCommunicationTime() = 0;
    virtual void setLastCommunicationTime(QString time) = 0;
};
