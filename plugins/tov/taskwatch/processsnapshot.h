#pragma once

#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace TOV {

// One snapshot of the process list for every process monitor of this
// process. A snapshot younger than the shortest interval of the live
// monitors is reused, whoever took it; an older one is replaced by the next
// lookup, while lookups on other threads wait for it and then share it.
// Safe to use from any thread.
class SharedProcessSnapshot
{
public:
    enum Result { Running, NotRunning, Unreadable };

    static SharedProcessSnapshot &instance();

    // A monitor's interval, counted for as long as the object lives. An
    // interval of 0 (a monitor that never looks) is not counted; with no
    // interval counted every lookup takes a new snapshot.
    class Interval
    {
    public:
        explicit Interval(quint32 milliseconds);
        ~Interval();
        Interval(const Interval &) = delete;
        Interval &operator=(const Interval &) = delete;

    private:
        quint32 m_milliseconds;
    };

    // Whether a process with exactly this executable file name runs (see
    // Platform::ProcessList), from the snapshot of the process folder now
    // in force (AGENT_PROC_ROOT, else /proc; a snapshot of another folder
    // is never reused). error receives the reason when the list cannot be
    // read; a failed read is not kept.
    Result lookup(const QString &exeName, QString *error = nullptr);

    // Snapshots taken so far.
    quint64 scanCount() const;

    // A monotonic clock in milliseconds, for tests; an empty one restores
    // the default.
    using Clock = std::function<qint64()>;
    void setClock(const Clock &clock);

private:
    struct Snapshot
    {
        QString root;
        qint64 takenAt = 0;
        QSet<QString> names;
    };

    SharedProcessSnapshot() = default;
    qint64 now() const;
    bool isFresh(const std::shared_ptr<const Snapshot> &snapshot, const QString &root) const;

    // Guards the intervals and the taking of a snapshot; a fresh snapshot
    // is read without it.
    mutable std::mutex m_mutex;
    std::multiset<quint32> m_intervals;
    std::atomic<quint32> m_shortest{0};  // of m_intervals; 0 when empty
    Clock m_clock;                       // set by tests only, before use
    std::shared_ptr<const Snapshot> m_snapshot;  // atomic_load / atomic_store
    std::atomic<quint64> m_scans{0};
};

} // namespace TOV
