/*
 * Lets every process monitor in this process share one scan of the process list. The instance is a
 * function-local static. Each live Interval adds its milliseconds to a multiset whose smallest
 * entry sets how long a snapshot stays fresh. lookup reads the current snapshot without the lock.
 * When that snapshot is stale, lookup rechecks under the mutex and scans only if no other thread
 * already did.
 */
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
    // The set is ordered, so begin() is the smallest. For example, intervals 10000 and 5000 give
    // 5000.
    shared.m_shortest.store(*shared.m_intervals.begin());
}

SharedProcessSnapshot::Interval::~Interval()
{
    if (m_milliseconds == 0)
        return;
    SharedProcessSnapshot &shared = instance();
    std::lock_guard<std::mutex> lock(shared.m_mutex);
    const auto it = shared.m_intervals.find(m_milliseconds);
    // erase(it) removes one copy only, so two monitors with equal intervals each keep their own
    // count.
    if (it != shared.m_intervals.end())
        shared.m_intervals.erase(it);
    shared.m_shortest.store(shared.m_intervals.empty() ? 0 : *shared.m_intervals.begin());
}

qint64 SharedProcessSnapshot::now() const
{
    if (m_clock)
        return m_clock();
    return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

bool SharedProcessSnapshot::isFresh(const std::shared_ptr<const Snapshot> &snapshot, const QString &root) const
{
    const quint32 shortest = m_shortest.load();
    // The age must be strictly below the shortest interval. With shortest 5000, a snapshot taken
    // 4999 ms ago is reused and one taken 5000 ms ago is not. A shortest of 0 always forces a
    // scan.
    return snapshot && shortest > 0 && snapshot->root == root && now() - snapshot->takenAt < qint64(shortest);
}

SharedProcessSnapshot::Result SharedProcessSnapshot::lookup(const QString &exeName, QString *error)
{
    const QString root = Platform::ProcStat::procRoot();
    std::shared_ptr<const Snapshot> snapshot = std::atomic_load(&m_snapshot);
    if (!isFresh(snapshot, root)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Another thread may have taken one while this one waited.
        snapshot = std::atomic_load(&m_snapshot);
        if (!isFresh(snapshot, root)) {
            Platform::ProcessList list(root);
            QList<Platform::ProcessList::Entry> entries;
            // Counts attempts, so failed reads are included.
            ++m_scans;
            if (!list.snapshot(&entries)) {
                // Drops the old snapshot so the next lookup scans again instead of reusing stale
                // names.
                std::atomic_store(&m_snapshot, std::shared_ptr<const Snapshot>());
                if (error)
                    *error = list.lastError();
                return Unreadable;
            }
            auto taken = std::make_shared<Snapshot>();
            taken->root = root;
            taken->names.reserve(entries.size());
            for (const Platform::ProcessList::Entry &entry : qAsConst(entries))
                taken->names.insert(entry.exeName);
            taken->takenAt = now();
            snapshot = taken;
            std::atomic_store(&m_snapshot, snapshot);
        }
    }
    return snapshot->names.contains(exeName) ? Running : NotRunning;
}

quint64 SharedProcessSnapshot::scanCount() const
{
    return m_scans.load();
}

void SharedProcessSnapshot::setClock(const Clock &clock)
{
    // Taken under the mutex so the change does not overlap a scan that reads the clock.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = clock;
}

} // namespace TOV
