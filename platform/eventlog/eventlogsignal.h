#pragma once

#include <QObject>

class QSocketNotifier;

namespace Platform {

// A manual-reset event object in place of the Windows one, made of an
// eventfd: set() makes it signalled until reset(). The handle is the file
// descriptor; -1 is the invalid handle.
class EventObject
{
public:
    // A new manual-reset event, signalled at once when initiallySet; -1 on
    // failure (errno tells why).
    static int create(bool initiallySet);
    static bool set(int handle);
    static bool reset(int handle);
    static void close(int handle);
};

// Watches an event object and emits activated() from the event loop of its
// thread while the event is signalled (like a notifier on a Windows event
// handle, it fires again after each return until the event is reset).
class EventObjectNotifier : public QObject
{
    Q_OBJECT
public:
    explicit EventObjectNotifier(int handle, QObject *parent = nullptr);
    ~EventObjectNotifier() override;

    int handle() const { return m_handle; }
    bool isEnabled() const;
    void setEnabled(bool enabled);

signals:
    void activated(int handle);

private:
    int m_handle;
    QSocketNotifier *m_notifier;
};

} // namespace Platform
