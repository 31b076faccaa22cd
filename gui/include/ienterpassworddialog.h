#pragma once

#include "ibasedialog.h"

#include <QString>

#include <memory>

// Asks for an administrator login (domain, login, password) or the agent's
// custom password, with the choices the caller allows. Holds one payload
// of the caller's until the caller reads it back. Reported through the
// dialog's signal dialogEvent(IEnterPasswordDialog*, IEnterPasswordDialog::TEvent).
class IEnterPasswordDialog : public virtual IBaseDialog
{
public:
    enum TEvent {
        EVENT_OK = 0,     // OK, Return or Enter (nothing checked)
        EVENT_CANCEL = 1, // Cancel
        EVENT_CLOSE = 2,  // a close request
    };

    // The caller's payload, owned by the dialog once handed in.
    class IUserData
    {
    public:
        virtual ~IUserData() {}
    };

    ~IEnterPasswordDialog() override {}

    // 0 administrator login only, 1 custom password only, 2 both; any
    // other value allows neither.
    virtual int getManagementRights() = 0;
    virtual void setManagementRights(int rights) = 0;
    virtual bool isCustomPasswordMode() = 0;
    virtual void setCustomPasswordMode(bool custom) = 0;
    virtual QString getDomain() = 0;
    virtual void setDomain(const QString& domain) = 0;
    virtual QString getLogin() = 0;
    virtual void setLogin(const QString& login) = 0;
    virtual QString getAdministratorPassword() = 0;
    virtual void setAdministratorPassword(const QString& password) = 0;
    virtual QString getCustomPassword() = 0;
    virtual void setCustomPassword(const QString& password) = 0;
    // The held payload or null; it stays the dialog's.
    virtual IUserData* getUserData() = 0;
    // Takes the payload and deletes the one held before; the payload
    // already held is kept as it is.
    virtual void setUserData(std::unique_ptr<IUserData> data) = 0;
};
