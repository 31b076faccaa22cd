#pragma once

#include "ibasedialog.h"

#include <QString>

// Asks for the agent's custom password alone. Reported through the
// dialog's signal dialogEvent(IOrskPasswordDialog*, IOrskPasswordDialog::TEvent).
class IOrskPasswordDialog : public virtual IBaseDialog
{
public:
    enum TEvent {
        EVENT_CLOSE = 0,    // Cancel or a close request
        EVENT_CONTINUE = 1, // Continue, Return or Enter, with a password typed
    };

    ~IOrskPasswordDialog() override {}

    virtual QString getPassword() = 0;
    virtual void setPassword(const QString& password) = 0;
};
