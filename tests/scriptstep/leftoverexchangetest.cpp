// What a killed host leaves of a run (segment, lock semaphore, key files)
// is removed at the next start; what a living process uses is kept.

#include "leftoverexchange.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSharedMemory>
#include <QTest>
#include <QUuid>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString keyFile(const QString &key)
{
    QString name = QStringLiteral("qipc_sharedmemory_");
    for (QChar c : key) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            name += c;
    }
    name += QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
    return QDir(QDir::tempPath()).filePath(name);
}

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
    void staleRunIsRemovedLiveOneKept()
    {
        // A host that made its segment (and used its lock) and was killed.
        const QString staleKey = QUuid::createUuid().toString();
        const pid_t host = ::fork();
        QVERIFY(host >= 0);
        if (host == 0) {
            QSharedMemory segment(staleKey);
            const bool made = segment.create(64) && segment.lock() && segment.unlock();
            ::_exit(made ? 0 : 1);  // no detach: as after SIGKILL
        }
        int status = 0;
        QCOMPARE(::waitpid(host, &status, 0), host);
        QCOMPARE(WEXITSTATUS(status), 0);
        const QString staleFile = keyFile(staleKey);
        QVERIFY(QFileInfo::exists(staleFile));
        QVERIFY(segmentExists(staleFile));

        // A run of this process, going on.
        const QString liveKey = QUuid::createUuid().toString();
        QSharedMemory live(liveKey);
        QVERIFY(live.create(64));

        QVERIFY(TOV::LeftoverExchange::removeStale(QDir::tempPath()) >= 1);
        QVERIFY(!QFileInfo::exists(staleFile));
        QVERIFY(!segmentExists(staleFile));
        QVERIFY(!QFileInfo::exists(QString(staleFile).replace("qipc_sharedmemory_", "qipc_systemsem_")));
        QVERIFY(QFileInfo::exists(keyFile(liveKey)));
        QVERIFY(segmentExists(keyFile(liveKey)));
        QVERIFY(live.lock() && live.unlock());
    }
};

QTEST_GUILESS_MAIN(LeftoverExchangeTest)
#include "leftoverexchangetest.moc"
