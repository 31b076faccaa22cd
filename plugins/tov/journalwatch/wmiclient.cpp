/*
 * Connects a client to an instrumentation namespace through COM. initialize must run before
 * connect on the same thread. The destructor releases what connect obtained and undoes only the
 * COM setup that initialize completed.
 */
#include "wmiclient.h"

#include "logger.h"

namespace veltan {
namespace core {
namespace win {

namespace {

using namespace Platform::Wmi;

QString hex(HRESULT result)
{
    // The unsigned cast prints failure codes as plain hex, so -1 prints as ffffffff.
    return QString::number(quint32(result), 16);
}

} // namespace

WmiClient::WmiClient(const QString &nameSpace) : m_namespace(nameSpace) {}

WmiClient::~WmiClient()
{
    if (m_services)
        m_services->Release();
    if (m_locator)
        m_locator->Release();
    if (m_comInitialized)
        CoUninitialize();
}

bool WmiClient::initialize()
{
    HRESULT result = CoInitializeEx(nullptr, CoInitMultithreaded);
    if (failed(result)) {
        LOG_ERROR() << qUtf8Printable(QStringLiteral("Failed to initialize Com library. Error Code = 0x")
                                      + hex(result));
        return false;
    }
    // The flag is set only after a successful call, so the destructor pairs each CoUninitialize
    // with one successful initialisation.
    m_comInitialized = true;

    // no descriptor, automatic authentication services, authentication
    // level none, impersonation level impersonate, no capabilities
    result = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 1, 3, nullptr, 0, nullptr);
    // RpcTooLate means the process's security was already set, which is accepted.
    if (!failed(result) || result == RpcTooLate)
        return true;

    LOG_ERROR() << qUtf8Printable(QStringLiteral("Failed to initialize security. Error code = 0x") + hex(result));
    if (result == RpcAsAuthSvcNotNull) {
        LOG_ERROR() << "The asAuthSvc parameter was not NULL.";
    } else if (result == RpcAccessDenied) {
        LOG_ERROR() << "RPC_E_ACCESS_DENIED.";
    } else if (result == RpcUnsecureCall) {
        LOG_ERROR() << "RPC_E_UNSECURE_CALL.";
    } else {
        LOG_ERROR() << qUtf8Printable(QStringLiteral("Hex: ") + hex(result));
        LOG_ERROR() << qUtf8Printable(QStringLiteral("Long: ") + QString::number(result));
    }
    return false;
}

bool WmiClient::connect(Clsid locatorClass)
{
    void *locator = nullptr;
    HRESULT result = CoCreateInstance(locatorClass, nullptr, ClsCtxInprocServer, Iid::WbemLocator, &locator);
    if (failed(result)) {
        LOG_ERROR() << qUtf8Printable(QStringLiteral("Failed to create IWebmLocator object. Error code = 0x")
                                      + hex(result));
        return false;
    }
    m_locator = static_cast<IWbemLocator *>(locator);

    // Empty user and password connect with the caller's own credentials.
    result = m_locator->ConnectServer(m_namespace, QString(), QString(), QString(),
                                      WbemFlagConnectUseMaxWait, QString(), nullptr, &m_services);
    if (failed(result)) {
        // The pointer is cleared so the destructor does not release a value the failed call may
        // have left.
        m_services = nullptr;
        LOG_ERROR() << qUtf8Printable(QStringLiteral("Failed to connect ") + m_namespace
                                      + QStringLiteral(". Error code = 0x") + hex(result));
        return false;
    }

    // authentication WinNT, authorisation DCE, authentication level call,
    // impersonation level impersonate
    result = CoSetProxyBlanket(m_services, 10, 2, nullptr, 3, 3, nullptr, 0);
    // On failure the services stay set and are released by the destructor.
    if (failed(result)) {
        LOG_ERROR() << qUtf8Printable(QStringLiteral("Could not set proxy blanket. Error code = 0x") + hex(result));
        return false;
    }
    return true;
}

} // namespace win
} // namespace core
} // namespace veltan
