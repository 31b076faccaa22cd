#pragma once

#include "logger.h"

#include <QQueue>
#include <QString>

#include <mutex>

namespace TOV {

// The queue of captured events between a back-end and the worker, which
// takes one event per tick. It holds at most a capacity of events: while
// it is full, newly captured events are dropped, with one warning when a
// burst of drops begins and one line with their number when room is back.
// Every operation takes the queue's lock.
template <class T>
class BoundedEventQueue
{
public:
    static constexpr int kDefaultCapacity = 10000;

    explicit BoundedEventQueue(int capacity = kDefaultCapacity) : m_capacity(capacity) {}

    // False when the queue is full and the item was dropped.
    bool push(const T &item)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (m_queue.size() >= m_capacity) {
            if (m_burstDropped++ == 0)
                LOG_WARN() << qUtf8Printable(
                    QStringLiteral("The queue of captured events is full (%1 events); new events "
                                   "are dropped until the monitor catches up.")
                        .arg(m_capacity));
            ++m_dropped;
            return false;
        }
        if (m_burstDropped > 0) {
            LOG_INFO() << qUtf8Printable(
                QStringLiteral("%1 captured events were dropped while the queue was full.")
                    .arg(m_burstDropped));
            m_burstDropped = 0;
        }
        m_queue.enqueue(item);
        return true;
    }

    bool isEmpty() const
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_queue.isEmpty();
    }

    // False when the queue is empty.
    bool take(T *item)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (m_queue.isEmpty())
            return false;
        *item = m_queue.dequeue();
        return true;
    }

    int size() const
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_queue.size();
    }

    void setCapacity(int capacity)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_capacity = capacity;
    }

    // Events dropped since the queue was made.
    quint64 droppedCount() const
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_dropped;
    }

private:
    mutable std::mutex m_mutex;
    QQueue<T> m_queue;
    int m_capacity;
    quint64 m_dropped = 0;
    quint64 m_burstDropped = 0;
};

} // namespace TOV
