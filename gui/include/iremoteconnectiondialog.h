#pragma once

#include "ibasedialog.h"

#include <QString>
#include <QtGlobal>

// The window shown while a remote operator is connected: who, for how long,
// and an "End session" link. Reported through the dialog's signal
// dialogEvent(IRemoteConnectionDialog*, IRemoteConnectionDialog::TEvent).
class IRemoteConnectionDialog : public virtual IBaseDialog
{
public:
    enum TEvent {
        EVENT_CLOSE_SESSION = 0, // "End session"
    };

    ~IRemoteConnectionDialog() override {}

    // Stored for the caller only; the display counts from each show.
    virtual qint64 getSessionTime() = 0;
    virtual void setSessionTime(qint64 time) = 0;
    virtual QString getUserName() = 0;
    virtual void setUserName(const QString& name) = 0;
};
