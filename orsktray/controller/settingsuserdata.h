#pragma once

#include "ienterpassworddialog.h"

#include <memory>

class IpcSettingsResponse;

// The options entered while the credential dialog asks for rights; the
// credential dialog owns it once handed over.
class SettingsUserData : public IEnterPasswordDialog::IUserData
{
public:
    explicit SettingsUserData(IpcSettingsResponse *response);
    ~SettingsUserData() override;
    IpcSettingsResponse *response() const { return m_response.get(); }
    IpcSettingsResponse *takeResponse() { return m_response.release(); }

private:
    std::unique_ptr<IpcSettingsResponse> m_response;
};
