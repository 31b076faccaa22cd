/*
 * Defines the holder's constructor and destructor, where the full IpcSettingsResponse type is
 * visible.
 */
#include "settingsuserdata.h"

#include "skarrowmessages.h"

SettingsUserData::SettingsUserData(IpcSettingsResponse *response) : m_response(response) {}

// Defined out of line so the unique_ptr deletes a complete IpcSettingsResponse.
SettingsUserData::~SettingsUserData() = default;
