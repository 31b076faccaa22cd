#pragma once

// The threads of this process, as the kernel counts and names them.

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringList>

inline int processThreads()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

// The ids of the threads of this process. A thread that ends leaves the
// list, and a thread made later gets an id of its own: threads running now
// that are not in an earlier list were made since.
inline QSet<int> processThreadIds()
{
    QSet<int> ids;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks)
        ids.insert(task.toInt());
    return ids;
}

// The threads running now that are not in the list given, by id and name.
inline QString threadsMadeSince(const QSet<int> &before)
{
    QStringList made;
    for (const int id : processThreadIds()) {
        if (before.contains(id))
            continue;
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(id));
        const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed())
                                                            : QStringLiteral("?");
        made << QStringLiteral("%1 (%2)").arg(id).arg(name);
    }
    return QStringLiteral("threads made since: ") + made.join(QStringLiteral(", "));
}
