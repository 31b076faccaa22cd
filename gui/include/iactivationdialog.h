#pragma once

#include "ibasedialog.h"

#include <QString>

// The enrolment dialog: host, port and token from the enrolment e-mail,
// or all three pasted at once from a copied enrolment link. Reported
// through the dialog's signal
// dialogEvent(IActivationDialog*, IActivationDialog::TEvent).
class IActivationDialog : public virtual IBaseDialog
{
public:
    enum TEvent {
        EVENT_CLOSE = 0,        // Cancel, the close button or a close request
        EVENT_ENROLL = 1,       // Enroll, Return or Enter (token not checked)
        EVENT_REGISTRATION = 2, // a registration request
    };

    ~IActivationDialog() override {}

    // "https://<host>:<port>/command/windows/" from the host and port
    // fields, or "" when they do not make an acceptable address.
    virtual QString getServerUrl() = 0;
    // Splits an address into the host and port fields ("443" when the
    // address has no port); the token is kept.
    virtual void setServerUrl(const QString& url) = 0;
    // The token without surrounding white space.
    virtual QString getToken() = 0;
    virtual void setToken(const QString& token) = 0;
};
