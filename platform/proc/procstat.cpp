#include "procstat.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

namespace Platform {

QString ProcStat::procRoot()
{
    const QString root = qEnvironmentVariable("AGENT_PROC_ROOT");
    return root.isEmpty() ? QStringLiteral("/proc") : root;
}

ProcStat::ProcStat() : ProcStat(procRoot()) {}

ProcStat::ProcStat(const QString &procRoot)
    : m_statPath(QDir(procRoot).filePath(QStringLiteral("stat")))
{
}

bool ProcStat::read(Counters *counters)
{
    m_lastFailure = Unreadable;
    QFile file(m_statPath);
    if (!file.open(QIODevice::ReadOnly)) {
        m_lastError = QStringLiteral("cannot open %1: %2").arg(m_statPath, file.errorString());
        return false;
    }
    // The aggregate line comes first: "cpu  user nice system idle iowait irq
    // softirq steal guest guest_nice". Guest time is already part of user and
    // nice, so only the first eight fields are summed.
    const QByteArray line = file.readLine(4096).simplified();
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() < 5 || fields.at(0) != "cpu") {
        m_lastError = QStringLiteral("no aggregate cpu line in %1").arg(m_statPath);
        return false;
    }
    Counters read;
    const int last = qMin(fields.size() - 1, 8);
    for (int i = 1; i <= last; ++i) {
        bool ok = false;
        const quint64 value = fields.at(i).toULongLong(&ok);
        if (!ok) {
            m_lastError = QStringLiteral("bad cpu counter %1 in %2").arg(i).arg(m_statPath);
            return false;
        }
        read.total += value;
        if (i == 4 || i == 5) // idle, iowait
            read.idle += value;
    }
    *counters = read;
    m_lastFailure = NoFailure;
    return true;
}

bool ProcStat::open()
{
    m_open = read(&m_previous);
    return m_open;
}

double ProcStat::sample()
{
    if (!m_open) {
        m_lastFailure = Unreadable;
        m_lastError = QStringLiteral("the query is not open");
        return -1.0;
    }
    Counters now;
    if (!read(&now))
        return -1.0;
    if (now.total <= m_previous.total || now.idle < m_previous.idle) {
        // No time passed, or the counters were reset: no value this time,
        // but the new reading is the base of the next one.
        m_lastFailure = NotAdvanced;
        m_lastError = QStringLiteral("the cpu counters did not advance");
        m_previous = now;
        return -1.0;
    }
    const quint64 total = now.total - m_previous.total;
    const quint64 idle = now.idle - m_previous.idle;
    m_previous = now;
    const quint64 busy = idle > total ? 0 : total - idle;
    return 100.0 * double(busy) / double(total);
}

} // namespace Platform
