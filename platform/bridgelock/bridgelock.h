#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

namespace Platform {

// One bridge of a kind (fenn, kel) at a time works the agent's files: before
// its manager opens "fenn.db" (which both managers share, each with tables
// of its own) a bridge takes an exclusive lock on "<kind>.lock" beside it.
// The lock is the process's until it ends; the system lets it go however the
// process ends, SIGKILL included. A bridge that finds it held waits for the
// process that holds it: most likely a bridge whose stop ends the install
// under way first.
class BridgeLock : public QObject
{
    Q_OBJECT
public:
    enum class Attempt { Taken, Busy, Unlocked, Refused };
    static constexpr int PollMs = 200;

    // How long a bridge's stop may take: the install under way ends first,
    // up to the install time-out (AGENT_INSTALL_TIMEOUT_MS, 30 min), then
    // the stop reports and hands its reports to the portal.
    static int stopBoundMs();
    // The lock file of a kind: "<kind>.lock" in the agent's folder.
    static QString path(const QString &kind);
    // One try, at once: Taken (this process holds it, now or from before),
    // Busy (another process holds it), Unlocked with *reason (a line to log
    // as a warning: no lock file exists and none can be made, as in a
    // read-only or full folder, where nothing can be written either; the
    // caller goes on without the lock), or Refused with *reason: the folder
    // is not root's or this account's alone, or the file is not this
    // account's own regular file, or it cannot be opened. A lock file made
    // before serves on a read-only file system, opened read-only.
    static Attempt tryTake(const QString &kind, QString *reason = nullptr);

    explicit BridgeLock(const QString &kind, QObject *parent = nullptr);

    // Takes the lock: at once (taken() before this returns), or once the
    // process that holds it has ended (waiting() first), tried every PollMs
    // for up to stopBoundMs(); where no lock can be had (Unlocked), warning()
    // then taken(), and it is tried again every PollMs for as long as this
    // object lives: once the folder can be written again (space freed, made
    // writable), this process holds the lock, so a bridge started later
    // waits for it. refused() comes from the event loop, with the line to
    // log, when it cannot be taken.
    void take();

signals:
    void waiting(const QString &line);
    // Unlocked: the line to log as a warning; taken() follows. Later, once
    // the lock is held after all: the line that says so.
    void warning(const QString &line);
    // line: empty when the lock was taken at once.
    void taken(const QString &line);
    void refused(const QString &line);

private:
    void tryAgain();
    void goOnWithoutTheLock(const QString &line);
    void refuse(const QString &line);

    QString m_kind;
    QTimer m_poll;
    QElapsedTimer m_clock;
    int m_boundMs = 0;
    bool m_unlocked = false;
};

} // namespace Platform
