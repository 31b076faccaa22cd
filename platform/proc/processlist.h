#pragma once

#include <QList>
#include <QString>

namespace Platform {

// The running processes of the machine, read from the numeric folders of
// /proc (AGENT_PROC_ROOT names another folder to read as /proc).
//
// Each process is reported with the file name of its executable, without a
// folder, as a process snapshot names it: the last part of the "exe" link
// (without the " (deleted)" mark of a replaced file), else the program name
// of "cmdline" when it completes the short "comm" name, else "comm".
class ProcessList
{
public:
    struct Entry {
        qint64 pid = 0;
        QString exeName;
    };

    // Reads <root>, where root is AGENT_PROC_ROOT when set, else /proc.
    ProcessList();
    explicit ProcessList(const QString &procRoot);

    // Takes one snapshot. False (and no entries) when the folder cannot be
    // listed or read to its end; processes that end while they are read,
    // and ended ones not yet reaped, are left out.
    bool snapshot(QList<Entry> *entries);

    // Whether a process with exactly this executable file name (case
    // matters, no folder) runs. *ok is false when the list cannot be read,
    // and the result is then false as well.
    bool contains(const QString &exeName, bool *ok);

    QString lastError() const { return m_lastError; }

    // The executable file name of one process folder, empty when the folder
    // holds none of the three sources or the process has ended.
    static QString exeNameOf(const QString &processFolder);

private:
    QString m_root;
    QString m_lastError;
};

} // namespace Platform
