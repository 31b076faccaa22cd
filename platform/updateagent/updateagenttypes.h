#pragma once

// Shared vocabulary of the update-agent layer: result codes in the shape the
// Windows Update Agent uses (32-bit signed, negative means failure), the
// reference counting its objects follow, and a small owning pointer.

#include <QString>

#include <atomic>
#include <cstdint>

using HRESULT = std::int32_t;
using LONG = std::int32_t;

namespace UpdateAgent {

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
// No update session can be made (the agent is unavailable).
constexpr HRESULT WU_E_NO_SERVICE = HRESULT(0x80240001u);
// The catalogue cannot be read or is not valid JSON.
constexpr HRESULT WU_E_INVALID_CATALOGUE = HRESULT(0x8024000Fu);
// The search criterion is not one of the accepted forms.
constexpr HRESULT WU_E_INVALID_CRITERIA = HRESULT(0x80240032u);
// A download or installation was asked for with no updates.
constexpr HRESULT WU_E_NO_UPDATE = HRESULT(0x80240024u);
// The download source of an update cannot be read or has the wrong size.
constexpr HRESULT WU_E_DOWNLOAD_FAILED = HRESULT(0x80240022u);
// An interrupted (cancelled) operation.
constexpr HRESULT E_ABORT = HRESULT(0x80004004u);

inline bool succeeded(HRESULT hr) { return hr >= 0; }
inline bool failed(HRESULT hr) { return hr < 0; }

// The result codes of searches, downloads and installations.
enum OperationResultCode {
    orcNotStarted = 0,
    orcInProgress = 1,
    orcSucceeded = 2,
    orcSucceededWithErrors = 3,
    orcFailed = 4,
    orcAborted = 5
};

// The reboot behaviour of an update's installation.
enum InstallationRebootBehavior {
    irbNeverReboots = 0,
    irbAlwaysRequiresReboot = 1,
    irbCanRequestReboot = 2
};

// A result code as the agent's logs write it: a minus sign and the
// magnitude in lower-case hexadecimal for a failure ("-7fdbffdc" for
// 0x80240024), plain hexadecimal otherwise.
QString hresultText(HRESULT hr);

// Base of every object of the layer: starts with one reference, which the
// creator hands to the caller; the last Release deletes it. Thread-safe.
class RefCounted
{
public:
    RefCounted() = default;
    RefCounted(const RefCounted &) = delete;
    RefCounted &operator=(const RefCounted &) = delete;

    unsigned long AddRef() { return ++m_refs; }
    unsigned long Release()
    {
        const unsigned long left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual ~RefCounted() = default;

private:
    std::atomic<unsigned long> m_refs{1};
};

// Holds one reference; put() hands out the slot for an out argument.
template <class T>
class RefPtr
{
public:
    RefPtr() = default;
    explicit RefPtr(T *adopted) : m_p(adopted) {}
    RefPtr(const RefPtr &other) : m_p(other.m_p)
    {
        if (m_p)
            m_p->AddRef();
    }
    RefPtr(RefPtr &&other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    RefPtr &operator=(RefPtr other) noexcept
    {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~RefPtr() { reset(); }

    // Takes a new reference to a pointer someone else owns.
    static RefPtr share(T *p)
    {
        if (p)
            p->AddRef();
        return RefPtr(p);
    }

    void reset()
    {
        if (m_p)
            m_p->Release();
        m_p = nullptr;
    }
    T **put()
    {
        reset();
        return &m_p;
    }
    // Gives up the reference to the caller.
    T *detach()
    {
        T *p = m_p;
        m_p = nullptr;
        return p;
    }
    T *get() const { return m_p; }
    T *operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T *m_p = nullptr;
};

} // namespace UpdateAgent
