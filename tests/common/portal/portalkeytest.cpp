// The portal API key's settings file: written owner-only by the build; a
// missing file or key, or a file that other users may open, told once in
// the log (not at every request), the key still used in the last case.

#include "capturedlog.h"
#include "fakeportal.h"
#include "logger.h"
#include "networkqueue.h"
#include "portalsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>

using Platform::PortalSettings;

namespace {

// The mode is set with chmod after writing, so the permission bits are exact whatever the process
// umask. Because this is a void helper, a failed QVERIFY returns from the helper only.
void writeSettings(const QString &path, const QByteArray &text, mode_t mode)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode) == 0);
}

} // namespace

class PortalKeyTest : public QObject
{
    Q_OBJECT
private slots:
    // Runs after every test function and data row, so a settings path set by one row never carries
    // into the next.
    void cleanup() { PortalSettings::setSettingsFile(QString()); }
    void buildWritesTheFileOwnerOnly();
    void problemsAreToldOnce_data();
    void problemsAreToldOnce();
    void firstRequestTellsOnce_data();
    void firstRequestTellsOnce();
};

// st_mode & 07777 drops the file-type bits, so the permissions must be exactly 0600. The key must
// then be readable with no settings file set.
void PortalKeyTest::buildWritesTheFileOwnerOnly()
{
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("portal.ini"));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), 0600);
    QVERIFY(!PortalSettings::apiKey().isEmpty());
}

void PortalKeyTest::problemsAreToldOnce_data()
{
    QTest::addColumn<QByteArray>("text");  // empty: no file
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("isError");
    QTest::addColumn<QString>("line");     // empty: nothing told

    // An owner-only file with a key returns that key and tells nothing.
    QTest::newRow("owner-only") << QByteArray("[portal]\napiKey=k1\n") << 0600 << QByteArray("k1") << false << "";
    QTest::newRow("no file") << QByteArray() << 0 << QByteArray() << true << "is missing: portal requests go without the API key";
    QTest::newRow("no key") << QByteArray("[portal]\nother=1\n") << 0600 << QByteArray() << true
                            << "API key is not set in";
    QTest::newRow("empty key") << QByteArray("[portal]\napiKey=  \n") << 0600 << QByteArray() << true
                               << "API key is not set in";
    // A file open to others is only a warning: the key k2 is still returned, and the line names
    // the octal mode.
    QTest::newRow("readable by all") << QByteArray("[portal]\napiKey=k2\n") << 0644 << QByteArray("k2") << false
                                     << "other users may open it (mode 644)";
    QTest::newRow("readable by the group") << QByteArray("[portal]\napiKey=k3\n") << 0640 << QByteArray("k3") << false
                                           << "other users may open it (mode 640)";
}

void PortalKeyTest::problemsAreToldOnce()
{
    QFETCH(QByteArray, text);
    QFETCH(int, mode);
    QFETCH(QByteArray, key);
    QFETCH(bool, isError);
    QFETCH(QString, line);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("portal.ini"));
    // isNull, not isEmpty: only the "no file" row has a null text and leaves the file absent.
    if (!text.isNull())
        writeSettings(path, text, mode_t(mode));
    PortalSettings::setSettingsFile(path);

    QList<QPair<bool, QString>> told;
    const auto report = [&told](bool error, const QString &said) { told << qMakePair(error, said); };
    // Three calls share one callback, so told shows whether a problem is repeated at each request.
    for (int request = 0; request < 3; ++request)
        QCOMPARE(PortalSettings::apiKey(report), key);
    if (line.isEmpty()) {
        QVERIFY(told.isEmpty());
        return;
    }
    QCOMPARE(told.size(), 1);
    QCOMPARE(told.first().first, isError);
    // The told line must also name the settings path.
    QVERIFY2(told.first().second.contains(line) && told.first().second.contains(path), qPrintable(told.first().second));

    // Mended, then broken again: told again.
    writeSettings(path, "[portal]\napiKey=fixed\n", 0600);
    // Once the file is mended, the new key is returned and nothing more is told.
    QCOMPARE(PortalSettings::apiKey(report), QByteArray("fixed"));
    QCOMPARE(told.size(), 1);
    // Removing first keeps the "no file" row missing, since its null text writes nothing.
    QFile::remove(path);
    if (!text.isNull())
        writeSettings(path, text, mode_t(mode));
    PortalSettings::apiKey(report);
    // The same problem, after a good read in between, is told again.
    QCOMPARE(told.size(), 2);
}

void PortalKeyTest::firstRequestTellsOnce_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("header");  // the key on the wire; empty: no header
    QTest::addColumn<QString>("line");

    QTest::newRow("no file") << QByteArray() << 0 << QByteArray() << "[ERROR]";
    QTest::newRow("no key") << QByteArray("[portal]\n") << 0600 << QByteArray() << "[ERROR]";
    // Mode 0604 lets others read the file: a warning, yet the key is still sent.
    QTest::newRow("open to others") << QByteArray("[portal]\napiKey=wire-key\n") << 0604 << QByteArray("wire-key")
                                    << "[WARN]";
}

void PortalKeyTest::firstRequestTellsOnce()
{
    QFETCH(QByteArray, text);
    QFETCH(int, mode);
    QFETCH(QByteArray, header);
    QFETCH(QString, line);
    const std::shared_ptr<CapturedLog> log = CapturedLog::install();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("portal.ini"));
    if (!text.isNull())
        writeSettings(path, text, mode_t(mode));
    PortalSettings::setSettingsFile(path);
    // Discards any portal lines logged so far, so only lines from the requests are counted.
    log->take(QStringLiteral("portal"), Qt::CaseInsensitive);

    FakePortal portal;
    QVERIFY(portal.start());
    FakePortal::Answer ok;
    ok.status = 200;
    // The "*" answer makes every path return 200.
    portal.setAnswer("*", ok);
    NetworkQueue queue;
    queue.setUrl(QUrl(portal.baseUrl() + QStringLiteral("/patch/sync")));
    // Three distinct payloads give three separate requests.
    for (int i = 0; i < 3; ++i)
        queue.enqueue(QByteArray(1, char(i)));
    QTRY_COMPARE(portal.requests().size(), 3);
    QTRY_VERIFY(!queue.isBusy());
    for (const FakePortal::Request &request : portal.requests())
        QCOMPARE(request.headers.value("fenn-api-key"), header);

    const QStringList lines = log->take(QStringLiteral("portal"), Qt::CaseInsensitive);
    // Three requests produce exactly one line in the log.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(line) && lines.first().contains(path), qPrintable(lines.first()));
    // The key itself must never appear in the log line.
    QVERIFY(header.isEmpty() || !lines.first().contains(QString::fromLatin1(header)));
}

QTEST_GUILESS_MAIN(PortalKeyTest)
#include "portalkeytest.moc"
