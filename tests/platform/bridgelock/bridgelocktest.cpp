// The bridges' lock on the agent's folder: one bridge of a kind at a time
// works "fenn.db". A second process in the same place (this test run again
// in a holding role, or the real fenn and kel) finds it held until the
// first ends, however it ends; the lock file is trusted only in a folder no
// other account may write in, and only as this account's own file.

#include "bridgelock.h"
#include "fakebridgeservice.h"
#include "otheruser.h"
#include "storagefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Platform::BridgeLock;

namespace {

const char kHoldVariable[] = "BRIDGE_LOCK_TEST_HOLD";

// The holding role: takes the locks of the kinds named in the variable
// (comma-separated), starts a child that may outlive it (as an installer
// may), says "held <the child's pid>", and keeps them until it is killed or
// its standard input closes. A lock it cannot take: it says "busy <kind>",
// or "unlocked <kind>: <reason>" or "refused <kind>: <reason>", and ends.
int holdLocks()
{
    for (const QByteArray &kind : qgetenv(kHoldVariable).split(',')) {
        QString reason;
        const char *outcome = "";
        switch (BridgeLock::tryTake(QString::fromUtf8(kind), &reason)) {
        case BridgeLock::Attempt::Taken:
            continue;
        case BridgeLock::Attempt::Busy:
            outcome = "busy";
            break;
        case BridgeLock::Attempt::Unlocked:
            outcome = "unlocked";
            break;
        case BridgeLock::Attempt::Refused:
            outcome = "refused";
            break;
        }
        std::printf("%s %s%s%s\n", outcome, kind.constData(), reason.isEmpty() ? "" : ": ", qPrintable(reason));
        std::fflush(stdout);
        return 2;
    }
    qint64 child = 0;
    if (!QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("60")}, QString(), &child))
        return 3;
    std::printf("held %lld\n", child);
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

// This test program again, holding the locks of kinds in folder.
class Holder
{
public:
    ~Holder()
    {
        m_process.kill();
        m_process.waitForFinished();
        if (m_child > 0)
            ::kill(pid_t(m_child), SIGKILL);
    }
    bool hold(const QString &folder, const QString &kinds)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("AGENT_APP_DIR"), folder);
        env.insert(QString::fromLatin1(kHoldVariable), kinds);
        m_process.setProcessEnvironment(env);
        m_process.start(QCoreApplication::applicationFilePath(), QStringList());
        if (!m_process.waitForStarted())
            return false;
        while (!m_process.canReadLine() && m_process.waitForReadyRead(10000)) {
        }
        m_said = m_process.readLine().trimmed();
        m_child = m_said.startsWith("held ") ? m_said.mid(5).toLongLong() : 0;
        return m_child > 0;
    }
    // Its first line: "held <pid>", "busy <kind>", ...
    QByteArray said() const { return m_said; }
    // SIGKILL: the process ends without a word; the system lets its locks
    // go, though the child it started lives on.
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    qint64 child() const { return m_child; }

private:
    QProcess m_process;
    QByteArray m_said;
    qint64 m_child = 0;
};

// A fresh agent's folder for a case, set as this process's.
class Folder
{
public:
    Folder() : m_root(QDir::temp().filePath(QStringLiteral("bridgelock-XXXXXX")))
    {
        // owner-only, whatever the umask
        QDir().mkpath(path());
        QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("AGENT_APP_DIR", QFile::encodeName(path()));
    }
    ~Folder() { qunsetenv("AGENT_APP_DIR"); }
    bool isValid() const { return m_root.isValid(); }
    QString path() const { return m_root.filePath(QStringLiteral("app")); }
    QString filePath(const QString &name) const { return QDir(path()).filePath(name); }

private:
    QTemporaryDir m_root;
};

QString fennAdapterLog()
{
    QFile log(QStringLiteral(AGENT_BIN_DIR "/fennlogs/FennAdapter.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

} // namespace

class BridgeLockTest : public QObject
{
    Q_OBJECT
private slots:
    void heldUntilTheOtherProcessEnds();
    void waitsForTheOtherProcess();
    void theWaitEndsAtItsBound();
    void goesOnWhereNothingCanBeWritten_data();
    void goesOnWhereNothingCanBeWritten();
    void heldOnceTheFolderCanBeWritten_data();
    void heldOnceTheFolderCanBeWritten();
    void refusedWhereItCannotBeTrusted_data();
    void refusedWhereItCannotBeTrusted();
    void aBridgeOpensTheFileOnlyOnceItHoldsTheLock_data();
    void aBridgeOpensTheFileOnlyOnceItHoldsTheLock();
};

void BridgeLockTest::heldUntilTheOtherProcessEnds()
{
    Folder folder;
    QVERIFY(folder.isValid());
    Holder other;
    QVERIFY(other.hold(folder.path(), QStringLiteral("fenn")));
    QCOMPARE(BridgeLock::tryTake(QStringLiteral("fenn")), BridgeLock::Attempt::Busy);
    // the other kind works its own tables: not held up
    QCOMPARE(BridgeLock::tryTake(QStringLiteral("kel")), BridgeLock::Attempt::Taken);
    QCOMPARE(QFileInfo(folder.filePath(QStringLiteral("fenn.lock"))).permissions(),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);

    other.kill();
    QCOMPARE(::kill(pid_t(other.child()), 0), 0);
    QCOMPARE(BridgeLock::tryTake(QStringLiteral("fenn")), BridgeLock::Attempt::Taken);
    ::kill(pid_t(other.child()), SIGKILL);
    // this process holds it now, for as long as it lives
    QCOMPARE(BridgeLock::tryTake(QStringLiteral("fenn")), BridgeLock::Attempt::Taken);
    Holder third;
    QVERIFY(!third.hold(folder.path(), QStringLiteral("fenn")));
    QCOMPARE(third.said(), QByteArray("busy fenn"));
    Holder thirdOfTheOtherKind;
    QVERIFY(!thirdOfTheOtherKind.hold(folder.path(), QStringLiteral("kel")));
    QCOMPARE(thirdOfTheOtherKind.said(), QByteArray("busy kel"));
}

void BridgeLockTest::waitsForTheOtherProcess()
{
    Folder folder;
    QVERIFY(folder.isValid());
    Holder other;
    QVERIFY(other.hold(folder.path(), QStringLiteral("fenn")));
    BridgeLock lock(QStringLiteral("fenn"));
    QSignalSpy waiting(&lock, &BridgeLock::waiting);
    QSignalSpy taken(&lock, &BridgeLock::taken);
    QSignalSpy refused(&lock, &BridgeLock::refused);
    lock.take();
    QCOMPARE(waiting.size(), 1);
    QVERIFY2(waiting.first().first().toString().contains(folder.filePath(QStringLiteral("fenn.lock"))),
             qPrintable(waiting.first().first().toString()));
    QVERIFY(taken.isEmpty());
    // tried again and again while the other lives
    QTest::qWait(3 * BridgeLock::PollMs);
    QVERIFY(taken.isEmpty());
    QVERIFY(refused.isEmpty());

    other.kill();
    QTRY_COMPARE_WITH_TIMEOUT(taken.size(), 1, 10000);
    QVERIFY2(taken.first().first().toString().contains(QLatin1String("has ended")),
             qPrintable(taken.first().first().toString()));
    QVERIFY(refused.isEmpty());
    // free at once: taken before take() returns, with no line; a lock file
    // others could open (and so hold) is made owner-only
    QFile wide(folder.filePath(QStringLiteral("kel.lock")));
    QVERIFY(wide.open(QIODevice::WriteOnly));
    QVERIFY(wide.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                | QFileDevice::ReadOther));
    wide.close();
    BridgeLock again(QStringLiteral("kel"));
    QSignalSpy takenAtOnce(&again, &BridgeLock::taken);
    again.take();
    QCOMPARE(takenAtOnce.size(), 1);
    QVERIFY(takenAtOnce.first().first().toString().isEmpty());
    QCOMPARE(QFileInfo(wide.fileName()).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// The other process never ends: the wait ends at its bound, the install
// time-out (here its shortest) and the stop's time after it, refused.
void BridgeLockTest::theWaitEndsAtItsBound()
{
    Folder folder;
    QVERIFY(folder.isValid());
    Holder other;
    QVERIFY(other.hold(folder.path(), QStringLiteral("kel")));
    struct InstallTimeout
    {
        InstallTimeout() { qputenv("AGENT_INSTALL_TIMEOUT_MS", "1"); }
        ~InstallTimeout() { qunsetenv("AGENT_INSTALL_TIMEOUT_MS"); }
    } shortest;
    const int bound = BridgeLock::stopBoundMs();
    QVERIFY(bound > 1 && bound < 60000);
    BridgeLock lock(QStringLiteral("kel"));
    QSignalSpy waiting(&lock, &BridgeLock::waiting);
    QSignalSpy taken(&lock, &BridgeLock::taken);
    QSignalSpy refused(&lock, &BridgeLock::refused);
    QElapsedTimer clock;
    clock.start();
    lock.take();
    QCOMPARE(waiting.size(), 1);
    QVERIFY2(waiting.first().first().toString().contains(QStringLiteral("up to %1 s").arg(bound / 1000)),
             qPrintable(waiting.first().first().toString()));
    QTRY_COMPARE_WITH_TIMEOUT(refused.size(), 1, bound + 30000);
    QVERIFY2(clock.elapsed() >= bound, qPrintable(QString::number(clock.elapsed())));
    const QString line = refused.first().first().toString();
    QVERIFY2(line.contains(QStringLiteral("Another kel bridge still holds %1 after %2 s")
                               .arg(folder.filePath(QStringLiteral("kel.lock")))
                               .arg(bound / 1000)),
             qPrintable(line));
    QVERIFY(taken.isEmpty());
    // the other holds it still: the bound ended the wait
    QCOMPARE(BridgeLock::tryTake(QStringLiteral("kel")), BridgeLock::Attempt::Busy);
}

void BridgeLockTest::goesOnWhereNothingCanBeWritten_data()
{
    QTest::addColumn<QString>("fault");  // "read-only", "full", "no inode left", "not writable" (by this account)
    QTest::addColumn<QString>("before"); // what the agent's folder holds: "lock file", "open lock file" (0644),
                                         // "folder" (no lock file), "nothing" (no folder), "nothing above" (no
                                         // folder above it either)
    QTest::addColumn<QString>("error");  // the system's words where the lock cannot be had; empty: it is taken
    const QString readOnly = QString::fromLocal8Bit(std::strerror(EROFS));
    // flock needs no write access: a lock file made before serves
    QTest::newRow("read-only, the lock file made before") << "read-only" << "lock file" << QString();
    QTest::newRow("read-only, the lock file made before open to others") << "read-only" << "open lock file"
                                                                          << QString();
    QTest::newRow("read-only, no lock file") << "read-only" << "folder" << readOnly;
    QTest::newRow("read-only, no agent's folder") << "read-only" << "nothing" << readOnly;
    QTest::newRow("read-only, no folder above the agent's") << "read-only" << "nothing above" << readOnly;
    // a full tmpfs still makes an empty file
    QTest::newRow("full, no lock file") << "full" << "folder" << QString();
    QTest::newRow("no inode left, no lock file") << "no inode left" << "folder"
                                                 << QString::fromLocal8Bit(std::strerror(ENOSPC));
    QTest::newRow("a folder this account may not write in, no lock file")
        << "not writable" << "folder" << QString::fromLocal8Bit(std::strerror(EACCES));
}

// Where nothing can be written in the agent's folder (a read-only or full
// file system, a folder this account may not write in), no second bridge
// can work its files either: the lock is taken where a lock file exists
// (a second process finds it busy), and where none exists and none can be
// made the bridge goes on without it, with a warning, and nothing is made.
void BridgeLockTest::goesOnWhereNothingCanBeWritten()
{
    QFETCH(QString, fault);
    QFETCH(QString, before);
    QFETCH(QString, error);
    const bool mounted = fault != QLatin1String("not writable");
    StorageFaults::ScratchFileSystem scratch(512, fault == QLatin1String("no inode left") ? 16 : 0);
    QTemporaryDir plain;
    if (mounted && !scratch.ok())
        QSKIP(qPrintable(QStringLiteral("no file system of the test's own: ") + scratch.error()));
    QVERIFY(plain.isValid());
    const QString app = QDir(mounted ? scratch.path() : plain.path())
                            .filePath(before == QLatin1String("nothing above") ? QStringLiteral("agent/app")
                                                                               : QStringLiteral("app"));
    const QString lockFile = QDir(app).filePath(QStringLiteral("fenn.lock"));
    if (!before.startsWith(QLatin1String("nothing"))) {
        QVERIFY(QDir().mkpath(app));
        QCOMPARE(::chmod(QFile::encodeName(app).constData(), 0700), 0);
    }
    if (before.endsWith(QLatin1String("lock file"))) {
        QFile file(lockFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(lockFile).constData(), before == QLatin1String("lock file") ? 0600 : 0644),
                 0);
    }
    const int mode = before.endsWith(QLatin1String("lock file")) ? StorageFaults::modeOf(lockFile) : 0;
    qputenv("AGENT_APP_DIR", QFile::encodeName(app));
    struct Unset
    {
        ~Unset() { qunsetenv("AGENT_APP_DIR"); }
    } unset;
    // root may write anywhere: the account "nobody" tries in root's folder
    const bool asNobody = fault == QLatin1String("not writable") && ::geteuid() == 0;
    if (fault == QLatin1String("not writable")) {
        QCOMPARE(::chmod(QFile::encodeName(app).constData(), 0555), 0);
        QCOMPARE(::chmod(QFile::encodeName(plain.path()).constData(), 0755), 0);
    }
    if (fault == QLatin1String("read-only"))
        QVERIFY(scratch.makeReadOnly());
    if (fault == QLatin1String("full"))
        QVERIFY(scratch.fill());
    for (int i = 0; fault == QLatin1String("no inode left"); ++i) {
        QVERIFY(i < 1000);
        const QByteArray name = QFile::encodeName(QDir(scratch.path()).filePath(QStringLiteral("inode-%1").arg(i)));
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            QCOMPARE(errno, ENOSPC);
            break;
        }
        ::close(fd);
    }

    QString reason;
    BridgeLock::Attempt attempt = BridgeLock::Attempt::Refused;
    if (asNobody) {
        const OtherUser::Result result = OtherUser::run([](QByteArray *report) {
            QString why;
            const BridgeLock::Attempt attempt = BridgeLock::tryTake(QStringLiteral("fenn"), &why);
            *report = QByteArray::number(int(attempt)) + ' ' + why.toUtf8();
            return true;
        });
        QCOMPARE(result.status, 0);
        attempt = BridgeLock::Attempt(result.report.left(result.report.indexOf(' ')).toInt());
        reason = QString::fromUtf8(result.report.mid(result.report.indexOf(' ') + 1));
    } else {
        attempt = BridgeLock::tryTake(QStringLiteral("fenn"), &reason);
    }

    if (error.isEmpty()) {
        QVERIFY2(attempt == BridgeLock::Attempt::Taken, qPrintable(reason));
        // a second bridge is kept off the file
        Holder second;
        QVERIFY(!second.hold(app, QStringLiteral("fenn")));
        QCOMPARE(second.said(), QByteArray("busy fenn"));
        if (fault == QLatin1String("read-only"))
            QCOMPARE(StorageFaults::modeOf(lockFile), mode);
        else
            QCOMPARE(StorageFaults::modeOf(lockFile), 0600);
        return;
    }
    QVERIFY2(attempt == BridgeLock::Attempt::Unlocked, qPrintable(reason));
    QVERIFY2(reason.contains(before.startsWith(QLatin1String("nothing")) ? app : lockFile) && reason.contains(error)
                 && reason.endsWith(QLatin1String("this one goes on without the lock.")),
             qPrintable(reason));
    QVERIFY(!QFile::exists(lockFile));
    if (asNobody)
        return;
    // the bridge logs it as a warning, and starts at once
    BridgeLock lock(QStringLiteral("fenn"));
    QSignalSpy warning(&lock, &BridgeLock::warning);
    QSignalSpy taken(&lock, &BridgeLock::taken);
    QSignalSpy refused(&lock, &BridgeLock::refused);
    lock.take();
    QCOMPARE(warning.size(), 1);
    QCOMPARE(warning.first().first().toString(), reason);
    QCOMPARE(taken.size(), 1);
    QCOMPARE(taken.first().first().toString(), QString());
    QTest::qWait(0);
    QVERIFY(refused.isEmpty());
}

void BridgeLockTest::heldOnceTheFolderCanBeWritten_data()
{
    QTest::addColumn<QString>("fault"); // as above, cleared while the bridge goes on without the lock
    QTest::newRow("read-only, made writable") << "read-only";
    QTest::newRow("no inode left, files removed") << "no inode left";
    QTest::newRow("not writable by this account, made writable") << "not writable";
}

// A bridge that went on without the lock takes it once the folder can be
// written again (a file system made writable, space freed): its own files
// may be written from then on, so a bridge started later waits for it.
void BridgeLockTest::heldOnceTheFolderCanBeWritten()
{
    QFETCH(QString, fault);
    const bool mounted = fault != QLatin1String("not writable");
    if (!mounted && ::geteuid() == 0)
        QSKIP("root may write in any folder: the account's own case runs as a normal user");
    StorageFaults::ScratchFileSystem scratch(512, fault == QLatin1String("no inode left") ? 16 : 0);
    QTemporaryDir plain;
    if (mounted && !scratch.ok())
        QSKIP(qPrintable(QStringLiteral("no file system of the test's own: ") + scratch.error()));
    QVERIFY(plain.isValid());
    const QString app = QDir(mounted ? scratch.path() : plain.path()).filePath(QStringLiteral("app"));
    QVERIFY(QDir().mkpath(app));
    const QByteArray appName = QFile::encodeName(app);
    QCOMPARE(::chmod(appName.constData(), 0700), 0);
    qputenv("AGENT_APP_DIR", appName);
    struct Unset
    {
        ~Unset() { qunsetenv("AGENT_APP_DIR"); }
    } unset;
    QStringList fillers;
    if (fault == QLatin1String("read-only"))
        QVERIFY(scratch.makeReadOnly());
    if (fault == QLatin1String("not writable"))
        QCOMPARE(::chmod(appName.constData(), 0500), 0);
    for (int i = 0; fault == QLatin1String("no inode left"); ++i) {
        QVERIFY(i < 1000);
        fillers << QDir(scratch.path()).filePath(QStringLiteral("inode-%1").arg(i));
        const int fd = ::open(QFile::encodeName(fillers.last()).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            QCOMPARE(errno, ENOSPC);
            break;
        }
        ::close(fd);
    }

    BridgeLock lock(QStringLiteral("fenn"));
    QSignalSpy warning(&lock, &BridgeLock::warning);
    QSignalSpy taken(&lock, &BridgeLock::taken);
    lock.take();
    QCOMPARE(warning.size(), 1);
    QCOMPARE(taken.size(), 1);
    // meanwhile a second process finds no lock to take either
    {
        Holder meanwhile;
        QVERIFY(!meanwhile.hold(app, QStringLiteral("fenn")));
        QVERIFY2(meanwhile.said().startsWith("unlocked fenn"), meanwhile.said().constData());
    }

    if (fault == QLatin1String("read-only"))
        QVERIFY(scratch.makeWritable());
    if (fault == QLatin1String("not writable"))
        QCOMPARE(::chmod(appName.constData(), 0700), 0);
    for (const QString &filler : qAsConst(fillers))
        QFile::remove(filler);
    QTRY_COMPARE_WITH_TIMEOUT(warning.size(), 2, 10000);
    const QString line = warning.last().first().toString();
    QVERIFY2(line.contains(QDir(app).filePath(QStringLiteral("fenn.lock"))) && line.contains(QLatin1String("from now on")),
             qPrintable(line));
    QCOMPARE(taken.size(), 1);
    // a bridge started now waits for this one
    Holder second;
    QVERIFY(!second.hold(app, QStringLiteral("fenn")));
    QCOMPARE(second.said(), QByteArray("busy fenn"));
}

void BridgeLockTest::refusedWhereItCannotBeTrusted_data()
{
    QTest::addColumn<QString>("place");
    QTest::newRow("the folder writable by others") << "folder 0777";
    QTest::newRow("the folder writable by its group") << "folder 0770";
    QTest::newRow("the folder a symbolic link") << "folder link";
    QTest::newRow("the lock file a symbolic link") << "file link";
    QTest::newRow("the lock file a folder") << "file folder";
    QTest::newRow("the lock file a pipe") << "file pipe";
    QTest::newRow("the lock file another account's") << "file other";
    QTest::newRow("the folder another account's") << "folder other";
}

void BridgeLockTest::refusedWhereItCannotBeTrusted()
{
    QFETCH(QString, place);
    Folder folder;
    QVERIFY(folder.isValid());
    const QByteArray dir = QFile::encodeName(folder.path());
    const QByteArray file = QFile::encodeName(folder.filePath(QStringLiteral("fenn.lock")));
    const QString target = folder.filePath(QStringLiteral("elsewhere"));
    QFileDevice::Permissions targetMode;
    if (place.endsWith(QLatin1String("other")) && ::geteuid() != 0)
        QSKIP("giving a file to another account needs root");
    if (place == QLatin1String("folder 0777")) {
        QCOMPARE(::chmod(dir.constData(), 0777), 0);
    } else if (place == QLatin1String("folder 0770")) {
        QCOMPARE(::chmod(dir.constData(), 0770), 0);
    } else if (place == QLatin1String("folder link")) {
        const QString real = folder.path() + QStringLiteral("-real");
        QVERIFY(QDir().mkpath(real));
        QVERIFY(QDir().rmdir(folder.path()));
        QVERIFY(QFile::link(real, folder.path()));
    } else if (place == QLatin1String("file link")) {
        QFile elsewhere(target);
        QVERIFY(elsewhere.open(QIODevice::WriteOnly));
        elsewhere.write("kept");
        elsewhere.close();
        QVERIFY(QFile::link(target, folder.filePath(QStringLiteral("fenn.lock"))));
        targetMode = QFileInfo(target).permissions();
    } else if (place == QLatin1String("file folder")) {
        QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("fenn.lock"))));
    } else if (place == QLatin1String("file pipe")) {
        QCOMPARE(::mkfifo(file.constData(), 0600), 0);
    } else if (place == QLatin1String("file other")) {
        QFile other(folder.filePath(QStringLiteral("fenn.lock")));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        QCOMPARE(::chown(file.constData(), 65534, 65534), 0);
    } else if (place == QLatin1String("folder other")) {
        QCOMPARE(::chown(dir.constData(), 65534, 65534), 0);
    }

    QString reason;
    QCOMPARE(BridgeLock::tryTake(QStringLiteral("fenn"), &reason), BridgeLock::Attempt::Refused);
    QVERIFY(!reason.isEmpty());
    if (place == QLatin1String("file link")) {
        QFile elsewhere(target);
        QVERIFY(elsewhere.open(QIODevice::ReadOnly));
        QCOMPARE(elsewhere.readAll(), QByteArray("kept"));
        QCOMPARE(QFileInfo(target).permissions(), targetMode);
    }

    // the owner hears of it from the event loop, with the reason
    BridgeLock lock(QStringLiteral("fenn"));
    QSignalSpy refused(&lock, &BridgeLock::refused);
    QSignalSpy taken(&lock, &BridgeLock::taken);
    lock.take();
    QVERIFY(refused.isEmpty());
    QTRY_COMPARE(refused.size(), 1);
    QVERIFY2(refused.first().first().toString().startsWith(reason), qPrintable(refused.first().first().toString()));
    QVERIFY(taken.isEmpty());
}

void BridgeLockTest::aBridgeOpensTheFileOnlyOnceItHoldsTheLock_data()
{
    QTest::addColumn<QString>("bridge");
    QTest::addColumn<bool>("holderEnds"); // else the bridge gets SIGTERM while it waits
    for (const char *bridge : {"fenn", "kel"}) {
        QTest::addRow("%s, the other ends", bridge) << QString::fromLatin1(bridge) << true;
        QTest::addRow("%s, SIGTERM while it waits", bridge) << QString::fromLatin1(bridge) << false;
    }
}

void BridgeLockTest::aBridgeOpensTheFileOnlyOnceItHoldsTheLock()
{
    QFETCH(QString, bridge);
    QFETCH(bool, holderEnds);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    QVERIFY(QDir().mkpath(app));
    QVERIFY(QFile::setPermissions(app, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    Holder other;
    QVERIFY(other.hold(app, bridge));

    FakeBridgeService service;
    QVERIFY(service.listen());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("AGENT_IPC_PORT"), QString::number(service.port()));
    env.insert(QStringLiteral("AGENT_APP_DIR"), app);
    for (const char *name : {"AGENT_REGISTRY_ROOT", "AGENT_UPDATE_ROOT", "AGENT_WINDOWS_DIR", "AGENT_EVENTLOG_ROOT"}) {
        const QString place = root.filePath(QString::fromLatin1(name).toLower());
        QVERIFY(QDir().mkpath(place));
        env.insert(QString::fromLatin1(name), place);
    }
    env.remove(QStringLiteral("AGENT_TEST_HOLD"));
    QProcess process;
    process.setProcessEnvironment(env);
    QByteArray errors;
    connect(&process, &QProcess::readyReadStandardError, &process,
            [&process, &errors] { errors += process.readAllStandardError(); });
    const QString lockPath = QDir(app).filePath(bridge + QStringLiteral(".lock"));
    const auto said = [&](const char *what) {
        const QString text = bridge == QLatin1String("fenn") ? fennAdapterLog() : QString::fromUtf8(errors);
        for (const QString &line : text.split('\n')) {
            if (line.contains(lockPath) && line.contains(QLatin1String(what)))
                return true;
        }
        return false;
    };
    process.start(QStringLiteral(AGENT_BIN_DIR "/") + bridge,
                  {QStringLiteral(AGENT_BIN_DIR "/plugindlls"), QStringLiteral("lock-token"), QStringLiteral("localhost")});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY2_WITH_TIMEOUT(said("waits for it to end"), errors.constData(), 20000);
    // it waits: neither connected, nor its manager on the file
    QCOMPARE(service.connections, 0);
    QVERIFY(!QFile::exists(QDir(app).filePath(QStringLiteral("fenn.db"))));

    if (holderEnds) {
        other.kill();
        QTRY_VERIFY_WITH_TIMEOUT(!service.frames.isEmpty(), 20000); // READY_FOR_WORK
        QVERIFY(QFile::exists(QDir(app).filePath(QStringLiteral("fenn.db"))));
        service.closeClient();
    } else {
        QCOMPARE(::kill(pid_t(process.processId()), SIGTERM), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 30000);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    if (!holderEnds) {
        QCOMPARE(service.connections, 0);
        QVERIFY(!QFile::exists(QDir(app).filePath(QStringLiteral("fenn.db"))));
    }
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kHoldVariable))
        return holdLocks();
    BridgeLockTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "bridgelocktest.moc"
