#pragma once

#include "ibasedialog.h"

#include <QString>

// The reboot prompt: the reason, "Reboot now", "Postpone" and when to be
// reminded. Reported through the dialog's signal
// dialogEvent(IRebootDialog*, IRebootDialog::TEvent).
class IRebootDialog : public virtual IBaseDialog
{
public:
    enum TEvent {
        EVENT_REBOOT_NOW = 0, // "Reboot now"
        EVENT_POSTPONE = 1,   // "Postpone"
        EVENT_CLOSED = 2,     // every close of the window, Return and Enter included
    };

    ~IRebootDialog() override {}

    virtual QString getReason() = 0;
    // Shown as plain text.
    virtual void setReason(const QString& reason) = 0;
    // 0 "10 minutes", 1 "30 minutes", 2 "1 hour", 3 "4 hours"; any other
    // value set selects 0.
    virtual int getRemindInterval() = 0;
    virtual void setRemindInterval(int interval) = 0;
};
