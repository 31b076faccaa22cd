#pragma once

// A small management-instrumentation service over the event-log store of
// eventlogstore.h, with the calling contract of the Windows COM/WMI calls of
// the same names, for callers that watch new event-log records through an
// event notification query:
//
//   SELECT * FROM __InstanceCreationEvent WITHIN <seconds>
//     WHERE TargetInstance ISA 'Win32_NTLogEvent'
//     [AND TargetInstance.<property> <op> <value>]...
//
// with property EventCode, EventType, RecordNumber (numbers), SourceName or
// Logfile (quoted texts, compared without regard to case; a backslash
// escapes the next character), op one of = <> != < <= > >=, conditions
// joined by AND only. Anything else is an invalid query.
//
// The service reads the classic channels of the store: each accepted query
// gets a thread that looks for new records once per WITHIN interval and
// hands the matching ones to the query's sink through Indicate, from that
// thread, as Win32_NTLogEvent objects inside __InstanceCreationEvent ones.
// CancelAsyncCall stops and joins that thread. Level maps to EventType as
// 1, 2 -> 1 (Error), 3 -> 2 (Warning), anything else -> 3 (Information).
//
// COM itself is reduced to what such a caller needs: per-thread
// initialisation with the apartment model, process-wide security set once,
// reference-counted objects, the WMI locator, the unsecured apartment and
// its object stubs. Results are HRESULT values; negative ones are failures.

#include <QString>

#include <cstdint>

namespace Platform {
namespace Wmi {

using HRESULT = int32_t;

constexpr HRESULT hresult(uint32_t value) { return HRESULT(value); }

constexpr HRESULT Ok = 0;
constexpr HRESULT FalseResult = 1; // S_FALSE: already initialised on this thread
const HRESULT NoInterface = hresult(0x80004002u);
const HRESULT InvalidArgument = hresult(0x80070057u);
const HRESULT NotInitialized = hresult(0x800401F0u);
const HRESULT ClassNotRegistered = hresult(0x80040154u);
const HRESULT RpcChangedMode = hresult(0x80010106u);
const HRESULT RpcTooLate = hresult(0x80010119u);
const HRESULT RpcUnsecureCall = hresult(0x80010118u);
const HRESULT RpcAsAuthSvcNotNull = hresult(0x8001011Au);
const HRESULT RpcAccessDenied = hresult(0x8001011Bu);
const HRESULT WbemNotFound = hresult(0x80041002u);
const HRESULT WbemInvalidParameter = hresult(0x80041008u);
const HRESULT WbemInvalidNamespace = hresult(0x8004100Eu);
const HRESULT WbemInvalidQuery = hresult(0x80041017u);
const HRESULT WbemInvalidQueryType = hresult(0x80041018u);
const HRESULT WbemCallCancelled = hresult(0x80041032u);

inline bool failed(HRESULT result) { return result < 0; }

enum class Iid { Unknown, WbemClassObject, WbemObjectSink, WbemServices, WbemLocator, UnsecuredApartment };
enum class Clsid { WbemLocator, WbemAdministrativeLocator, UnsecuredApartment };

enum : uint32_t { CoInitMultithreaded = 0, CoInitApartmentThreaded = 2 };
enum : uint32_t { ClsCtxInprocServer = 1, ClsCtxLocalServer = 4 };
enum : int32_t { WbemFlagSendStatus = 0x80, WbemFlagConnectUseMaxWait = 0x80 };
enum : int32_t { WbemStatusComplete = 0 };

class IUnknown
{
public:
    virtual HRESULT QueryInterface(Iid iid, void **object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

class IWbemClassObject : public IUnknown
{
public:
    // The object's text in the managed-object format.
    virtual HRESULT GetObjectText(int32_t flags, QString *objectText) = 0;
};

class IWbemObjectSink : public IUnknown
{
public:
    virtual HRESULT Indicate(int32_t objectCount, IWbemClassObject **objects) = 0;
    virtual HRESULT SetStatus(int32_t flags, HRESULT result, const QString &param,
                              IWbemClassObject *object) = 0;
};

class IWbemServices : public IUnknown
{
public:
    virtual HRESULT ExecNotificationQueryAsync(const QString &queryLanguage, const QString &query,
                                               int32_t flags, void *context,
                                               IWbemObjectSink *responseHandler) = 0;
    virtual HRESULT CancelAsyncCall(IWbemObjectSink *sink) = 0;
};

class IWbemLocator : public IUnknown
{
public:
    virtual HRESULT ConnectServer(const QString &networkResource, const QString &user,
                                  const QString &password, const QString &locale,
                                  int32_t securityFlags, const QString &authority, void *context,
                                  IWbemServices **services) = 0;
};

class IUnsecuredApartment : public IUnknown
{
public:
    virtual HRESULT CreateObjectStub(IUnknown *object, IUnknown **stub) = 0;
};

HRESULT CoInitializeEx(void *reserved, uint32_t coInit);
void CoUninitialize();
HRESULT CoInitializeSecurity(void *securityDescriptor, int32_t authServiceCount, void *authServices,
                             void *reserved1, uint32_t authnLevel, uint32_t impLevel,
                             void *authList, uint32_t capabilities, void *reserved3);
HRESULT CoCreateInstance(Clsid clsid, IUnknown *outer, uint32_t clsContext, Iid iid, void **object);
HRESULT CoSetProxyBlanket(IUnknown *proxy, uint32_t authnSvc, uint32_t authzSvc,
                          const QString *serverPrincipalName, uint32_t authnLevel,
                          uint32_t impLevel, void *authInfo, uint32_t capabilities);

// The process token and its privilege to read the security log: opening
// always works here; enabling gives 0 when the process runs as root, else
// 1300 (not all privileges assigned).
bool openProcessToken();
uint32_t enableSecurityPrivilege();

// Test seam: the next calls of one kind fail with the given result (0 ends
// the failure); nothing is injected unless a test asks.
enum class Call {
    CoInitializeEx,
    CoInitializeSecurity,
    CreateLocator,
    ConnectServer,
    SetProxyBlanket,
    CreateUnsecuredApartment,
    CreateObjectStub,
    QueryStubSink,
    ExecNotificationQueryAsync
};
void injectFailure(Call call, HRESULT result);
void clearInjectedFailures();

// Notification queries running now (for tests: each has a thread).
int runningQueryCount();

} // namespace Wmi
} // namespace Platform
