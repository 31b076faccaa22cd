// The tray program's shell: command words, the reboot-reason hand-over, the
// single-instance channel, and the platform layers it writes through (the
// account check and the internet settings).
#include "accounts.h"
#include "internetsettings.h"
#include "messagetable.h"
#include "messagewidgetwin.h"
#include "rebootreasonfile.h"

#include <QDataStream>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <crypt.h>

#include <cstring>
#include <thread>

// Each private slot is a Qt Test function run in declaration order, and init runs before every one
// of them, so each test finds XDG_RUNTIME_DIR set to the same owner-only folder.
class TrayShellTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void messageWord_data();
    void messageWord();
    void rebootReasonFile();
    void singleInstance();
    void receiverIgnoresUnknownIndex();
    void accountCheck_data();
    void accountCheck();
    void currentUserFromAccountList();
    void internetSettings();
    void internetSettingsFailure();

private:
    // One temporary folder for the whole object, removed with it, so files left by one test
    // function are still there in the next unless the test removes them.
    QTemporaryDir m_dir;
};

void TrayShellTest::init()
{
    QVERIFY(m_dir.isValid());
    const QString runtime = m_dir.path() + "/runtime";
    QDir().mkpath(runtime);
    // The runtime folder is made owner-only before it is exported, so what the tray code puts
    // under XDG_RUNTIME_DIR (the reason file, the instance channel's socket) lies in a private
    // place.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
}

void TrayShellTest::messageWord_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("index");
    const QStringList words = {"settings", "exit", "removed", "updateardo", "quickratingscan", "fullratingscan", "reboot"};
    for (const QString &w : words)
        QTest::newRow(qPrintable(w)) << QStringList({"orsktray", w}) << w << MessageTable::indexOf(w);
    // Any argument list that names no known word falls back to "new_instance", whose index in the
    // table is 2; "Exit" shows that matching is case-sensitive.
    QTest::newRow("no argument") << QStringList({"orsktray"}) << "new_instance" << 2;
    QTest::newRow("other case") << QStringList({"orsktray", "Exit"}) << "new_instance" << 2;
    QTest::newRow("empty") << QStringList({"orsktray", ""}) << "new_instance" << 2;
    QTest::newRow("unknown") << QStringList({"orsktray", "foo"}) << "new_instance" << 2;
    // Accepted, but not in the table: never sent, ignored when run.
    QTest::newRow("userownermessage") << QStringList({"orsktray", "userownermessage42"}) << "userownermessage42" << -1;
}

void TrayShellTest::messageWord()
{
    QFETCH(QStringList, args);
    QTEST(MessageTable::messageWord(args), "word");
    QTEST(MessageTable::indexOf(MessageTable::messageWord(args)), "index");
    // The table holds eight words, one more than the seven in the data rows, because
    // "new_instance" is also in it; "reboot" is the last, at index 7.
    QCOMPARE(MessageTable::words().size(), 8);
    QCOMPARE(MessageTable::words().at(7), QStringLiteral("reboot"));
}

void TrayShellTest::rebootReasonFile()
{
    QString reason;
    // With no file yet, take reports Missing and leaves the string empty.
    QCOMPARE(RebootReasonFile::take(&reason), RebootReasonFile::Missing);
    QVERIFY(reason.isEmpty());
    QVERIFY(!QFile::exists(RebootReasonFile::path()));  // reading creates nothing

    // A file in data-stream form, as any writer of that form makes it.
    {
        QFile f(RebootReasonFile::path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        QDataStream s(&f);
        // QDataStream writes a QByteArray as a 32-bit big-endian length followed by the bytes, so
        // this Cyrillic text arrives as its UTF-8 bytes and take must decode it back.
        s << QStringLiteral("Обновление драйвера").toUtf8();
    }
    QCOMPARE(RebootReasonFile::take(&reason), RebootReasonFile::Read);
    QCOMPARE(reason, QStringLiteral("Обновление драйвера"));
    // A successful take also deletes the file, so a reason is handed over once only.
    QVERIFY(!QFile::exists(RebootReasonFile::path()));

    // What the writer makes: 32-bit big-endian length, then UTF-8, owner-only.
    QVERIFY(RebootReasonFile::write("patch"));
    QFile f(RebootReasonFile::path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Nine bytes in all: the length 5 in four big-endian bytes, then the five bytes of "patch".
    QCOMPARE(f.readAll(), QByteArray("\0\0\0\x05patch", 9));
    QCOMPARE(f.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
    f.close();
    RebootReasonFile::remove();
    QVERIFY(!QFile::exists(RebootReasonFile::path()));

    // Something there that cannot be opened as a file.
    QVERIFY(QDir().mkdir(RebootReasonFile::path()));
    // A folder under the file's name exists but cannot be read as a file, which take reports as
    // Unreadable rather than Missing.
    QCOMPARE(RebootReasonFile::take(&reason), RebootReasonFile::Unreadable);
    QDir().rmdir(RebootReasonFile::path());
}

void TrayShellTest::singleInstance()
{
    MessageWidgetWin first("traytest_app");
    QVERIFY(!first.isClient());
    QSignalSpy received(&first, &MessageWidgetWin::messageReceived);
    MessageWidgetWin second("traytest_app");
    // The second object with the same identifier finds the first one listening and becomes its
    // client instead of a second receiver.
    QVERIFY(second.isClient());

    // The sender waits for the receiver, so it runs beside the event loop.
    const QStringList words = {"settings", "reboot", "new_instance", "exit", "userownermessage1"};
    QList<bool> results;
    // sendMessage blocks until the receiver answers, and the receiver only answers from the main
    // event loop that QTRY_COMPARE spins below, so the sender must run on its own thread.
    std::thread sender([&] {
        for (const QString &w : words)
            results << second.sendMessage(w);
    });
    QTRY_COMPARE(received.count(), 4);
    sender.join();
    // "exit" reaches the receiver yet its send reports false, and "userownermessage1", which has
    // no index in the table, is never delivered at all, which is why four signals and not five are
    // awaited.
    QCOMPARE(results, QList<bool>({true, true, true, false, false}));
    QStringList got;
    for (const auto &args : received)
        got << args.at(0).toString();
    QCOMPARE(got, QStringList({"settings", "reboot", "new_instance", "exit"}));

    // Another application identifier is another instance.
    MessageWidgetWin other("traytest_other");
    QVERIFY(!other.isClient());
}

void TrayShellTest::receiverIgnoresUnknownIndex()
{
    MessageWidgetWin first("traytest_index");
    QSignalSpy received(&first, &MessageWidgetWin::messageReceived);
    QLocalSocket socket;
    socket.connectToServer(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/traytest_index");
    QVERIFY(socket.waitForConnected(5000));
    // Index 8 is one past the last of the table's eight words (0 to 7), sent as a raw byte
    // straight to the receiver's socket under XDG_RUNTIME_DIR.
    socket.write("\x08", 1);
    QVERIFY(socket.waitForBytesWritten(5000));
    // Waits until the receiver has either dropped the connection or answered, then gives the event
    // loop 50 ms more so that a wrongly emitted signal would be counted.
    QTRY_VERIFY(socket.state() != QLocalSocket::ConnectedState || socket.bytesAvailable() > 0);
    QTest::qWait(50);
    QCOMPARE(received.count(), 0);
}

namespace {
QByteArray hashOf(const char *password)
{
    struct crypt_data data;
    // crypt_r needs its crypt_data zeroed before the first call; the "$6$" prefix selects SHA-512
    // crypt with a fixed salt, so the hashes are repeatable.
    std::memset(&data, 0, sizeof data);
    return QByteArray(crypt_r(password, "$6$traytestsalt$", &data));
}
} // namespace

void TrayShellTest::accountCheck_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("admin");
    QTest::newRow("admin, right password") << "alice" << "s3cret" << true;
    QTest::newRow("admin, wrong password") << "alice" << "S3cret" << false;
    QTest::newRow("admin, empty password") << "alice" << "" << false;
    // The password contains a colon, the list's field separator, and must still match its hash.
    QTest::newRow("wheel member") << "carol" << "pa:ss" << true;
    QTest::newRow("no admin group") << "bob" << "s3cret" << false;
    // dave's hash is prefixed with "!", so the right password must not admit him.
    QTest::newRow("locked account") << "dave" << "s3cret" << false;
    // erin's hash field is empty, and an empty password must not pass against it.
    QTest::newRow("empty hash") << "erin" << "" << false;
    QTest::newRow("unknown") << "mallory" << "s3cret" << false;
    QTest::newRow("empty login") << "" << "s3cret" << false;
}

void TrayShellTest::accountCheck()
{
    QFile list(m_dir.filePath("accounts"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write("# test accounts\n");
    // Each line is login, password hash and comma-separated groups; only a member of sudo or wheel
    // counts as administrator in the rows above.
    list.write("alice:" + hashOf("s3cret") + ":users,sudo\n");
    list.write("bob:" + hashOf("s3cret") + ":users\n");
    list.write("carol:" + hashOf("pa:ss") + ":wheel\n");
    list.write("dave:!" + hashOf("s3cret") + ":sudo\n");
    list.write("erin::sudo\n");
    list.close();
    // The account check reads this file instead of the system's; the variable is cleared
    // afterwards so later tests see none.
    qputenv("AGENT_ACCOUNTS_FILE", list.fileName().toLocal8Bit());
    QFETCH(QString, login);
    QFETCH(QString, password);
    QTEST(Platform::Accounts::checkAdministrator(login, password, "WORKGROUP"), "admin");
    qunsetenv("AGENT_ACCOUNTS_FILE");
}

void TrayShellTest::currentUserFromAccountList()
{
    QFile list(m_dir.filePath("accounts2"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write("alice:x:sudo\nbob:x:users\n");
    list.close();
    qputenv("AGENT_ACCOUNTS_FILE", list.fileName().toLocal8Bit());
    // AGENT_ACCOUNTS_USER names the current user; only the group field matters here, since no
    // password is checked.
    qputenv("AGENT_ACCOUNTS_USER", "alice");
    QVERIFY(Platform::Accounts::currentUserIsAdministrator());
    qputenv("AGENT_ACCOUNTS_USER", "bob");
    QVERIFY(!Platform::Accounts::currentUserIsAdministrator());
    qunsetenv("AGENT_ACCOUNTS_FILE");
    qunsetenv("AGENT_ACCOUNTS_USER");
}

void TrayShellTest::internetSettings()
{
    qputenv("AGENT_INETSETTINGS_FILE", m_dir.filePath("inet/settings.ini").toLocal8Bit());
    // With no settings file yet, the options read back as Direct.
    QCOMPARE(Platform::InternetSettings::perConnectionOptions().flags, unsigned(Platform::ProxyOptions::Direct));
    Platform::ProxyOptions manual;
    manual.flags = Platform::ProxyOptions::Proxy;
    manual.proxyServer = "proxy.test:3128";
    manual.proxyBypass = "local";
    QVERIFY(Platform::InternetSettings::setPerConnectionOptions(manual));
    QVERIFY(Platform::InternetSettings::perConnectionOptions() == manual);
    QVERIFY(Platform::InternetSettings::notifySettingsChanged());
    QVERIFY(Platform::InternetSettings::refresh());
    // The counter stands at 2 after the notify and refresh calls made above.
    QCOMPARE(Platform::InternetSettings::changeCount(), 2);
    // The written settings file must not be readable by group or others.
    QCOMPARE(QFile::permissions(m_dir.filePath("inet/settings.ini"))
                 & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    qunsetenv("AGENT_INETSETTINGS_FILE");
}

void TrayShellTest::internetSettingsFailure()
{
    // A store whose folder cannot exist (a file stands in the way).
    QFile blocker(m_dir.filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // "blocker" is a plain file, so the folder the settings file needs can never be created there.
    qputenv("AGENT_INETSETTINGS_FILE", m_dir.filePath("blocker/settings.ini").toLocal8Bit());
    // Both writing the options and notifying must then report failure instead of passing silently.
    QVERIFY(!Platform::InternetSettings::setPerConnectionOptions(Platform::ProxyOptions()));
    QVERIFY(!Platform::InternetSettings::notifySettingsChanged());
    qunsetenv("AGENT_INETSETTINGS_FILE");
}

// QTEST_MAIN builds the application object and runs every slot above; the moc include supplies the
// code behind Q_OBJECT.
QTEST_MAIN(TrayShellTest)
#include "trayshelltest.moc"
