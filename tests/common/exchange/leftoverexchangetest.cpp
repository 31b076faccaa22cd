// What a killed host leaves of a run (segments, key files and private files
// in the private key folder) is removed at the next start; what a living
// process uses, and whatever belongs to another account, is kept. The key
// folder is private, and a key file only ever leads to a segment of this
// account that nobody else may use.

#include "procedureexchange.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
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

// The segment that the key's file names, if any.
bool segmentExists(const QString &folder, const QString &key)
{
    const ProcedureExchange::Record record = ProcedureExchange::readRecord(folder, key);
    return record.way == ProcedureExchange::Record::Segment && ::shmget(key_t(record.value), 0, 0) >= 0;
}

bool writeFile(const QString &path, const QByteArray &content, time_t age = 0)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    const struct utimbuf times = {::time(nullptr) - age, ::time(nullptr) - age};
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

key_t unusedRandomKey()
{
    while (true) {
        const key_t key = key_t(QRandomGenerator::global()->generate());
        if (key != IPC_PRIVATE && ::shmget(key, 0, 0) < 0)
            return key;
    }
}

// A process that has ended, for a key file whose maker is gone.
pid_t endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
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
        QVERIFY(ProcedureExchange::isPrivateFolder(folder));
        QCOMPARE(QFileInfo(folder).permissions() & 0x0077, QFileDevice::Permissions());
        // Opened up, or a link in its place: not used.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7755)));
        QVERIFY(!ProcedureExchange::preparePrivateFolder(folder));
        QVERIFY(!ProcedureExchange::isPrivateFolder(folder));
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
            ProcedureExchange::Segment segment;
            ::_exit(segment.create(folder, staleKey, 64) ? 0 : 1);  // no release: as after SIGKILL
        }
        int status = 0;
        QCOMPARE(::waitpid(host, &status, 0), host);
        QCOMPARE(WEXITSTATUS(status), 0);
        QVERIFY(segmentExists(folder, staleKey));

        // A run of this process, going on.
        const QString liveKey = QUuid::createUuid().toString();
        ProcedureExchange::Segment live;
        QVERIFY(live.create(folder, liveKey, 64));

        // Private files: of a host that is gone, of this one, and one whose
        // key file is gone.
        const QString goneKey = QUuid::createUuid().toString();
        const QString ownKey = QUuid::createUuid().toString();
        const QString orphanKey = QUuid::createUuid().toString();
        QVERIFY(writeFile(QDir(folder).filePath(goneKey), "file " + QByteArray::number(endedProcess())));
        QVERIFY(writeFile(ProcedureExchange::privateFilePath(folder, goneKey), "rule"));
        QVERIFY(ProcedureExchange::recordPrivateFile(folder, ownKey));
        QVERIFY(writeFile(ProcedureExchange::privateFilePath(folder, ownKey), "rule"));
        QVERIFY(writeFile(ProcedureExchange::privateFilePath(folder, orphanKey), "output", 120));

        QCOMPARE(ProcedureExchange::removeStale(folder), 1);
        QVERIFY(!QFileInfo::exists(QDir(folder).filePath(staleKey)));
        QVERIFY(segmentExists(folder, liveKey));
        QStringList kept{liveKey, ownKey, ownKey + ".data"};
        kept.sort();
        QCOMPARE(QDir(folder).entryList(QDir::Files), kept);
        ProcedureExchange::removeChannelFiles(folder, ownKey);

        // A key file whose segment does not exist (yet): kept while a run
        // may be setting it up, removed once it is old.
        const QString lonely = QUuid::createUuid().toString();
        const QByteArray record = "segment " + QByteArray::number(unusedRandomKey());
        QVERIFY(writeFile(QDir(folder).filePath(lonely), record));
        QCOMPARE(ProcedureExchange::removeStale(folder), 0);
        QVERIFY(QFileInfo::exists(QDir(folder).filePath(lonely)));
        QVERIFY(writeFile(QDir(folder).filePath(lonely), record, 120));
        QCOMPARE(ProcedureExchange::removeStale(folder), 0);
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{liveKey});

        // Released, the segment and its key file are gone.
        const QString liveFile = QDir(folder).filePath(liveKey);
        const key_t liveSystemKey = key_t(ProcedureExchange::readRecord(folder, liveKey).value);
        live.release();
        QVERIFY(!QFileInfo::exists(liveFile));
        QVERIFY(::shmget(liveSystemKey, 0, 0) < 0);
    }

    void attachRefusesSegmentsOthersMayUse_data()
    {
        QTest::addColumn<bool>("anotherUser");
        QTest::addColumn<int>("mode");
        QTest::newRow("another user's, open to all") << true << 0666;
        QTest::newRow("this account's, readable by others") << false << 0644;
    }

    // A key file that names a segment someone else made, or one that others
    // may read, never leads to it; the clean-up leaves another account's
    // segment alone.
    void attachRefusesSegmentsOthersMayUse()
    {
        QFETCH(bool, anotherUser);
        QFETCH(int, mode);
        if (anotherUser && ::geteuid() != 0)
            QSKIP("needs root, to make the segment as another user");
        QTemporaryDir dir;
        const QString folder = ProcedureExchange::folderBesideRunner(dir.path());
        QVERIFY(ProcedureExchange::preparePrivateFolder(folder));
        const key_t systemKey = unusedRandomKey();

        const uid_t nobody = 65534;
        const pid_t maker = ::fork();
        QVERIFY(maker >= 0);
        if (maker == 0) {
            if (anotherUser && (::setgid(nobody) != 0 || ::setuid(nobody) != 0))
                ::_exit(2);
            const int id = ::shmget(systemKey, 4096, IPC_CREAT | IPC_EXCL | mode);
            if (id < 0)
                ::_exit(3);
            void *data = ::shmat(id, nullptr, 0);
            if (data == reinterpret_cast<void *>(-1))
                ::_exit(4);
            std::strcpy(static_cast<char *>(data), "forged output");
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(maker, &status, 0), maker);
        QCOMPARE(WEXITSTATUS(status), 0);
        const int made = ::shmget(systemKey, 0, 0);
        QVERIFY(made >= 0);
        struct Remove
        {
            int id;
            ~Remove() { ::shmctl(id, IPC_RMID, nullptr); }
        } remove{made};

        const QString key = QUuid::createUuid().toString();
        QVERIFY(writeFile(QDir(folder).filePath(key), "segment " + QByteArray::number(systemKey), 120));
        ProcedureExchange::Segment segment;
        QVERIFY(!segment.attach(folder, key, true));
        QVERIFY(!segment.attach(folder, key, false));
        QVERIFY(!segment.isAttached());

        // The old key file goes; this account's segment of a maker that is
        // gone with it, another account's never.
        QCOMPARE(ProcedureExchange::removeStale(folder), anotherUser ? 0 : 1);
        QVERIFY(!QFileInfo::exists(QDir(folder).filePath(key)));
        if (anotherUser) {
            shmid_ds info {};
            QCOMPARE(::shmctl(made, IPC_STAT, &info), 0);
            QCOMPARE(info.shm_perm.uid, nobody);
            QCOMPARE(info.shm_nattch, shmatt_t(0));
        }
    }
};

QTEST_GUILESS_MAIN(LeftoverExchangeTest)
#include "leftoverexchangetest.moc"
