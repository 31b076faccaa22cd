#pragma once

#include "eventlogwmi.h"

#include <QString>

namespace veltan {
namespace core {
namespace win {

// Initialises COM on the calling thread and connects to one
// instrumentation namespace.
class WmiClient
{
public:
    explicit WmiClient(const QString &nameSpace);
    // Releases the services and the locator and, when initialize() set up
    // COM on this thread, uninitialises it.
    virtual ~WmiClient();

    WmiClient(const WmiClient &) = delete;
    WmiClient &operator=(const WmiClient &) = delete;

    // COM for the multithreaded apartment and the process-wide security;
    // security that the process set already counts as success.
    bool initialize();
    // The locator of the class, the namespace's services and their proxy
    // security.
    bool connect(Platform::Wmi::Clsid locatorClass);

protected:
    Platform::Wmi::IWbemLocator *m_locator = nullptr;
    Platform::Wmi::IWbemServices *m_services = nullptr;
    bool m_comInitialized = false;
    QString m_namespace;
};

} // namespace win
} // namespace core
} // namespace veltan
