#pragma once

#include "eventlogapi.h"
#include "eventlogapitable.h"
#include "eventlogsignal.h"

#include <cerrno>

namespace veltan {
namespace core {
namespace win {

// Owns one handle and closes it through Traits when it is replaced or
// destroyed. Closing keeps the thread's last errors (errno and the
// event-log one) as they were, so a caller can still read the error of the
// call whose result replaced the handle.
template <class Traits>
class GenericScopedHandle
{
public:
    using Handle = typename Traits::Handle;

    GenericScopedHandle() : m_handle(Traits::nullHandle()) {}
    explicit GenericScopedHandle(Handle handle) : m_handle(handle) {}
    ~GenericScopedHandle() { set(Traits::nullHandle()); }

    GenericScopedHandle(const GenericScopedHandle &) = delete;
    GenericScopedHandle &operator=(const GenericScopedHandle &) = delete;

    void set(Handle handle)
    {
        if (handle == m_handle)
            return;
        const int savedErrno = errno;
        const uint32_t savedError = Platform::EventLog::lastError();
        if (Traits::isValid(m_handle))
            Traits::close(m_handle);
        m_handle = handle;
        Platform::EventLog::setLastError(savedError);
        errno = savedErrno;
    }

    Handle get() const { return m_handle; }
    bool isValid() const { return Traits::isValid(m_handle); }

private:
    Handle m_handle;
};

// Event objects: -1 is empty.
struct EventHandleTraits {
    using Handle = int;
    static Handle nullHandle() { return -1; }
    static bool isValid(Handle handle) { return handle >= 0; }
    static void close(Handle handle) { Platform::EventObject::close(handle); }
};

} // namespace win
} // namespace core
} // namespace veltan

namespace TOV {
namespace core {
namespace win {

// Event-log handles, closed with EvtClose; null is empty.
struct EventLogHandleTraits {
    using Handle = EVT_HANDLE;
    static Handle nullHandle() { return nullptr; }
    static bool isValid(Handle handle) { return handle != nullptr; }
    static void close(Handle handle)
    {
        if (TOV::EventLogApi::instance().evtClose)
            TOV::EventLogApi::instance().evtClose(handle);
    }
};

} // namespace win
} // namespace core
} // namespace TOV
