#pragma once

#include "ibasedialog.h"

#include <QString>

// The login dialog of the online account. Reported through the dialog's
// signal dialogEvent(IAuthorizationDialog*, IAuthorizationDialog::TEvent).
class IAuthorizationDialog : public virtual IBaseDialog
{
public:
    enum TEvent {
        EVENT_CLOSE = 0,    // Cancel, the close button or a close request
        EVENT_LOGIN = 1,    // Login, Return or Enter, with a password typed
        EVENT_WEB_LINK = 2, // the "forgot" link (the dialog opens nothing)
    };

    ~IAuthorizationDialog() override {}

    // Both as typed, blanks included.
    virtual QString getLogin() = 0;
    virtual void setLogin(const QString& login) = 0;
    virtual QString getPassword() = 0;
    virtual void setPassword(const QString& password) = 0;
};
