// What a killed host leaves of a run (segments and their key files in the
// private key folder) is removed at the next start; what a living process
// uses is kept. The key folder is private.

#include "procedureexchange.h"

#include <QDir>
#include <QFileInfo>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace {

bool segmentExists(const QString &file)
{
    const key_t key = ::ftok(QFile::encodeName(file).constData(), 'Q');
    return key != -1 && ::shmget(key, 0, 0) >= 0;
}

} // namespace

class LeftoverExchangeTest : public QObject
{
    Q_OBJECT

private slots:
    void folderIsPrivate()
    {
        QTemporaryDir dir;
        const QString folder = ProcedureExchange::folderBesideRunner(dir.path());
        QVERIFY(ProcedureExchange::preparePrivateFolder(folder));
        QCOMPARE(QFileInfo(folder).permissions() & 0x0077, QFileDevice::Permissions());
        // Opened up, or a link in its place: not used.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7755)));
        QVERIFY(!ProcedureExchange::preparePrivateFolder(folder));
        const QString link = dir.filePath("link");
        QVERIFY(QFile::link(folder, link));
        QVERIFY(!ProcedureExchange::preparePrivateFolder(link));
    }

    void staleRunIsRemovedLiveOneKept()
    {
        QTemporaryDir dir;
        const QString folder = ProcedureExchange::folderBesideRunner(dir.path());
        QVERIFY(ProcedureExchange::preparePrivateFolder(folder));
        // A host that made its segment and was killed.
        const QString staleKey = QUuid::createUuid().toString();
        const pid_t host = ::fork();
        QVERIFY(host >= 0);
        if (host == 0) {
            QSharedMemory segment;
            ProcedureExchange::setKey(segment, folder, staleKey);
            ::_exit(segment.create(64) ? 0 : 1);  // no detach: as after SIGKILL
        }
        int status = 0;
        QCOMPARE(::waitpid(host, &status, 0), host);
        QCOMPARE(WEXITSTATUS(status), 0);
        const QString staleFile = QDir(folder).filePath(staleKey);
        QVERIFY(QFileInfo::exists(staleFile));
        QVERIFY(segmentExists(staleFile));

        // A run of this process, going on.
        const QString liveKey = QUuid::createUuid().toString();
        QSharedMemory live;
        ProcedureExchange::setKey(live, folder, liveKey);
        QVERIFY(live.create(64));
        // A segment that exists already is never taken over.
        QSharedMemory second;
        ProcedureExchange::setKey(second, folder, liveKey);
        QVERIFY(!second.create(64));
        QCOMPARE(second.error(), QSharedMemory::AlreadyExists);

        QCOMPARE(ProcedureExchange::removeStale(folder), 1);
        QVERIFY(!QFileInfo::exists(staleFile));
        QVERIFY(!segmentExists(staleFile));
        QVERIFY(QFileInfo::exists(QDir(folder).filePath(liveKey)));
        QVERIFY(segmentExists(QDir(folder).filePath(liveKey)));

        // A key file without a segment: kept while a run may be setting it
        // up (its segment comes next), removed once it is old.
        const QString lonely = QDir(folder).filePath(QUuid::createUuid().toString());
        QFile file(lonely);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(ProcedureExchange::removeStale(folder), 0);
        QVERIFY(QFileInfo::exists(lonely));
        const struct utimbuf old = {::time(nullptr) - 120, ::time(nullptr) - 120};
        QCOMPARE(::utime(QFile::encodeName(lonely).constData(), &old), 0);
        QCOMPARE(ProcedureExchange::removeStale(folder), 0);
        QVERIFY(!QFileInfo::exists(lonely));
    }

    // Another user who learnt a run's System V key (the low bits of the key
    // file's inode and device) makes a segment under it first, open to all,
    // holding forged output: the run never takes it over, and the clean-up
    // leaves what is not its own alone.
    void segmentPlantedByAnotherUserIsNeverUsed()
    {
        if (::geteuid() != 0)
            QSKIP("needs root, to plant the segment as another user");
        QTemporaryDir dir;
        const QString folder = ProcedureExchange::folderBesideRunner(dir.path());
        QVERIFY(ProcedureExchange::preparePrivateFolder(folder));
        const QString key = QUuid::createUuid().toString();
        const QString keyFile = QDir(folder).filePath(key);
        QFile file(keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const key_t systemKey = ::ftok(QFile::encodeName(keyFile).constData(), 'Q');
        QVERIFY(systemKey != -1);

        const uid_t nobody = 65534;
        const pid_t planter = ::fork();
        QVERIFY(planter >= 0);
        if (planter == 0) {
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(2);
            const int id = ::shmget(systemKey, 4096, IPC_CREAT | IPC_EXCL | 0666);
            if (id < 0)
                ::_exit(3);
            void *data = ::shmat(id, nullptr, 0);
            if (data == reinterpret_cast<void *>(-1))
                ::_exit(4);
            std::strcpy(static_cast<char *>(data), "forged output");
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(planter, &status, 0), planter);
        QCOMPARE(WEXITSTATUS(status), 0);
        const int planted = ::shmget(systemKey, 0, 0);
        QVERIFY(planted >= 0);

        QSharedMemory segment;
        ProcedureExchange::setKey(segment, folder, key);
        QVERIFY(!segment.create(4096));
        QCOMPARE(segment.error(), QSharedMemory::AlreadyExists);
        QVERIFY(!segment.isAttached());

        QCOMPARE(ProcedureExchange::removeStale(folder), 0);
        shmid_ds info {};
        QCOMPARE(::shmctl(planted, IPC_STAT, &info), 0);
        QCOMPARE(info.shm_perm.uid, nobody);
        QCOMPARE(::shmctl(planted, IPC_RMID, nullptr), 0);
    }
};

QTEST_GUILESS_MAIN(LeftoverExchangeTest)
#include "leftoverexchangetest.moc"
