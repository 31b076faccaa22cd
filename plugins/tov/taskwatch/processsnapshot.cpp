#include "processsnapshot.h"

#include "processlist.h"
#include "procstat.h"

#include <chrono>

namespace TOV {

SharedProcessSnapshot &SharedProcessSnapshot::instance()
{
    static SharedProcessSnapshot snapshot;
    return snapshot;
}

SharedProcessSnapshot::Interval::Interval(quint32 milliseconds) : m_milliseconds(milliseconds)
{
    if (m_milliseconds == 0)
        return;
    SharedProcessSnapshot &shared = instance();
    std::lock_guard<std::mutex> lock(shared.m_mutex);
    shared.m_intervals.insert(m_milliseconds);
}

SharedProcessSnapshot::Interval::~Interval()
{
    if (m_milliseconds == 0)
        return;
    SharedProcessSnapshot &shared = instance();
    std::lock_guard<std::mutex> lock(shared.m_mutex);
    const auto it = shared.m_intervals.find(m_milliseconds);
    if (it != shared.m_intervals.end())
        shared.m_intervals.erase(it);
}

qint64 SharedProcessSnapshot::now() const
{
    if (m_clock)
        return m_clock();
    return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

SharedProcessSnapshot::Result SharedProcessSnapshot::lookup(const QString &exeName, QString *error)
{
    const QString root = Platform::ProcStat::procRoot();
    std::lock_guard<std::mutex> lock(m_mutex);
    const qint64 at = now();
    const bool fresh = m_have && root == m_root && !m_intervals.empty()
                       && at - m_takenAt < qint64(*m_intervals.begin());
    if (!fresh) {
        m_have = false;
        m_names.clear();
        Platform::ProcessList list(root);
        QList<Platform::ProcessList::Entry> entries;
        ++m_scans;
        if (!list.snapshot(&entries)) {
            if (error)
                *error = list.lastError();
            return Unreadable;
        }
        m_names.reserve(entries.size());
        for (const Platform::ProcessList::Entry &entry : qAsConst(entries))
            m_names.insert(entry.exeName);
        m_root = root;
        m_takenAt = at;
        m_have = true;
    }
    return m_names.contains(exeName) ? Running : NotRunning;
}

quint64 SharedProcessSnapshot::scanCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scans;
}

void SharedProcessSnapshot::setClock(const Clock &clock)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = clock;
}

} // namespace TOV
