/*
 * Implements the manual-reset event on a Linux eventfd. create opens a non-blocking descriptor
 * whose counter starts at 1 or 0, set adds 1 to the counter, and reset empties it with one read,
 * so the descriptor is readable exactly while the event is set. EventObjectNotifier puts a read
 * QSocketNotifier on that descriptor and re-emits each activation with the handle. Nothing reads
 * the counter when it fires, so it keeps firing until reset is called.
 */
#include "eventlogsignal.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Platform {

int EventObject::create(bool initiallySet)
{
    return eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
}

bool EventObject::set(int handle)
{
    if (handle < 0)
        return false;
    const uint64_t one = 1;
    for (;;) {
        if (write(handle, &one, sizeof one) == ssize_t(sizeof one))
            return true;
        if (errno == EAGAIN)
            return true; // the counter is full, so the event is set already
        if (errno != EINTR)
            return false;
    }
}

bool EventObject::reset(int handle)
{
    if (handle < 0)
        return false;
    uint64_t value = 0;
    for (;;) {
        // One read takes the whole counter back to 0.
        if (read(handle, &value, sizeof value) == ssize_t(sizeof value) || errno == EAGAIN)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void EventObject::close(int handle)
{
    if (handle >= 0)
        ::close(handle);
}

EventObjectNotifier::EventObjectNotifier(int handle, QObject *parent)
    : QObject(parent), m_handle(handle), m_notifier(new QSocketNotifier(handle, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, [this]() { emit activated(m_handle); });
}

EventObjectNotifier::~EventObjectNotifier() = default;

bool EventObjectNotifier::isEnabled() const
{
    return m_notifier->isEnabled();
}

void EventObjectNotifier::setEnabled(bool enabled)
{
    m_notifier->setEnabled(enabled);
}

} // namespace Platform
