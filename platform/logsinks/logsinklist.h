#pragma once

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace Platform {

// Where a platform layer's log lines go: the sinks that the modules using
// the layer add, each writing into its module's own log, or qWarning
// (standard error) while there is none. A layer keeps one list, made once
// and never destroyed, since modules remove their sinks while their own
// statics go, which may be after the layer's. A sink is called with the
// list's lock held.
class LogSinkList
{
public:
    // level is numbered as the logger's levels (3: warning).
    using Sink = std::function<void(int level, const QString &line)>;
    static constexpr int WarningLevel = 3;

    // Returns the id that removes the sink.
    int add(Sink sink)
    {
        QMutexLocker locker(&m_mutex);
        const int id = ++m_lastId;
        if (sink)
            m_sinks.emplace_back(id, std::move(sink));
        return id;
    }

    void remove(int id)
    {
        QMutexLocker locker(&m_mutex);
        m_sinks.erase(std::remove_if(m_sinks.begin(), m_sinks.end(),
                                     [id](const auto &sink) { return sink.first == id; }),
                      m_sinks.end());
    }

    // A warning, its items as a debug stream writes them (texts in
    // quotes, blanks between items).
    template <typename... Items>
    void warn(const Items &...items)
    {
        QString line;
        {
            QDebug stream(&line);
            (stream << ... << items);
        }
        if (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        QMutexLocker locker(&m_mutex);
        if (m_sinks.empty()) {
            locker.unlock();
            qWarning().noquote() << line;
            return;
        }
        for (const auto &sink : m_sinks)
            sink.second(WarningLevel, line);
    }

private:
    QMutex m_mutex;
    std::vector<std::pair<int, Sink>> m_sinks;
    int m_lastId = 0;
};

} // namespace Platform
