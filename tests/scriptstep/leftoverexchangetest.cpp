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
};

QTEST_GUILESS_MAIN(LeftoverExchangeTest)
#include "leftoverexchangetest.moc"
