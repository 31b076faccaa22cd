// The registry emulation: values of every type surviving a reread of the
// hive file, the two views, names without regard to case, enumeration,
// deletion, the user hives (never read or written through a link or a name
// swapped after the look at it), reads bounded by the size limit, writes
// that a crash cannot tear, the seeding from a package database, secret
// values that no other account can read (and their store under faults),
// and read batches. Every case runs in a root of its own.

#include "dpkgseed.h"
#include "otheruser.h"
#include "registry.h"
#include "registrystore.h"
#include "storagefaults.h"
#include "usersession.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Platform;


namespace {

void writeFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives a file a modification time in the past, as a touch would change it.
bool setAge(const QString &path, int seconds)
{
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// The registry's warnings while an object of this class lives.
class RegistryWarnings
{
public:
    RegistryWarnings()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(collect);
    }
    ~RegistryWarnings() { qInstallMessageHandler(m_previous); }
    RegistryWarnings(const RegistryWarnings &) = delete;
    RegistryWarnings &operator=(const RegistryWarnings &) = delete;

    int count(const char *text) const { return s_lines.filter(QLatin1String(text)).size(); }

private:
    static void collect(QtMsgType, const QMessageLogContext &, const QString &message) { s_lines << message; }

    static inline QStringList s_lines;
    QtMessageHandler m_previous;
};

// A writer killed at its n-th rename (the first is the private store's
// when it writes one): it leaves its lock and the new file it was making.
int g_commitsLeft = 0;

void dieAtCommit()
{
    if (--g_commitsLeft == 0)
        ::_exit(7);
}

} // namespace

class RegistryTest : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<QTemporaryDir> m_dir;

    QString root() const { return m_dir->path(); }
    void setBitness(const QByteArray &word)
    {
        writeFile(QDir(root()).filePath(QStringLiteral("bitness")), word);
        Registry::reset();
    }

private slots:
    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        qputenv("AGENT_REGISTRY_ROOT", QFile::encodeName(root()));
        Registry::reset();
        setBitness("64");
    }

    void valuesSurviveReread_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<RegistryValue>("value");
        QTest::addColumn<QByteArray>("fileText");  // what the hive file shows

        QTest::newRow("string") << "DisplayName" << RegistryValue::string(QStringLiteral("Curl 8"))
                                << QByteArray("\"DisplayName\"=sz:\"Curl 8\"");
        QTest::newRow("escapes and non-ASCII")
            << "Path \"quoted\"" << RegistryValue::string(QStringLiteral("C:\\Program Files\\Ünï\n\t"))
            << QByteArray("\"Path \\\"quoted\\\"\"=sz:\"C:\\\\Program Files\\\\\xc3\x9cn\xc3\xaf\\n\\t\"");
        QTest::newRow("empty string") << "Empty" << RegistryValue::string(QString())
                                      << QByteArray("\"Empty\"=sz:\"\"");
        QTest::newRow("default value") << "" << RegistryValue::string(QStringLiteral("x"))
                                       << QByteArray("@=sz:\"x\"");
        QTest::newRow("expandable") << "Temp" << RegistryValue::expandString(QStringLiteral("%TEMP%\\a"))
                                    << QByteArray("\"Temp\"=expand:\"%TEMP%\\\\a\"");
        QTest::newRow("multi") << "Names" << RegistryValue::multiString({QStringLiteral("a"), QStringLiteral("b,c")})
                               << QByteArray("\"Names\"=multi:\"a\",\"b,c\"");
        QTest::newRow("dword max") << "N" << RegistryValue::dword(0xFFFFFFFFu)
                                   << QByteArray("\"N\"=dword:4294967295");
        QTest::newRow("qword") << "Q" << RegistryValue::qword(Q_UINT64_C(4294967296))
                               << QByteArray("\"Q\"=qword:4294967296");
        QTest::newRow("binary") << "B" << RegistryValue::binary(QByteArray("\x01\xff", 2))
                                << QByteArray("\"B\"=hex:01,ff");
        QTest::newRow("string without data") << "U" << RegistryValue::raw(RegSz, QByteArray())
                                             << QByteArray("\"U\"=hex(1):");
        QTest::newRow("string without terminator")
            << "V" << RegistryValue::raw(RegSz, QByteArray("a\0", 2)) << QByteArray("\"V\"=hex(1):61,00");
        QTest::newRow("string with two terminators")
            << "W" << RegistryValue::raw(RegSz, QByteArray("a\0\0\0\0\0", 6))
            << QByteArray("\"W\"=hex(1):61,00,00,00,00,00");
        QTest::newRow("short dword") << "D" << RegistryValue::raw(RegDword, QByteArray("\x01\x02\x03", 3))
                                     << QByteArray("\"D\"=hex(4):01,02,03");
        QTest::newRow("unknown type") << "R" << RegistryValue::raw(0x42, QByteArray("z"))
                                      << QByteArray("\"R\"=hex(42):7a");
    }

    void valuesSurviveReread()
    {
        QFETCH(QString, name);
        QFETCH(RegistryValue, value);
        QFETCH(QByteArray, fileText);

        long error = -1;
        RegistryKey key = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\Test"), KeyAllAccess, &error);
        QCOMPARE(error, long(RegSuccess));
        QCOMPARE(key.setValue(name, value), long(RegSuccess));
        QVERIFY2(readFile(key.hiveFilePath()).contains(fileText), readFile(key.hiveFilePath()).constData());

        Registry::reset();  // read the file again
        RegistryValue back;
        QCOMPARE(RegistryKey::open(HiveLocalMachine, QStringLiteral("SYSTEM\\Test")).queryValue(name, &back),
                 long(RegSuccess));
        QCOMPARE(back, value);
    }

    void valueTexts()
    {
        QCOMPARE(RegistryValue::string(QStringLiteral("abc")).utf16(), QString::fromUtf16(u"abc\0", 4));
        QCOMPARE(RegistryValue::string(QStringLiteral("abc")).toString(), QStringLiteral("abc"));
        QCOMPARE(RegistryValue::dword(7).toString(), QStringLiteral("7"));
        QCOMPARE(RegistryValue::multiString({QStringLiteral("a"), QStringLiteral("b")}).toStringList(),
                 QStringList({QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(RegistryValue::binary("x").toString(), QString());
    }

    void views_data()
    {
        QTest::addColumn<QByteArray>("bitness");
        QTest::addColumn<int>("hive");
        QTest::addColumn<QString>("path");
        QTest::addColumn<quint32>("access");
        QTest::addColumn<QString>("stored");

        const quint32 v64 = KeyAllAccess | KeyWow64_64Key;
        const quint32 v32 = KeyAllAccess | KeyWow64_32Key;
        QTest::newRow("64-bit system, default view") << QByteArray("64") << int(HiveLocalMachine) << "SOFTWARE\\App"
                                                     << KeyAllAccess << "SOFTWARE\\Wow6432Node\\App";
        QTest::newRow("64-bit view") << QByteArray("64") << int(HiveLocalMachine) << "Software\\App" << v64
                                     << "Software\\App";
        QTest::newRow("explicit 32-bit view") << QByteArray("64") << int(HiveLocalMachine) << "SOFTWARE\\App"
                                              << v32 << "SOFTWARE\\Wow6432Node\\App";
        QTest::newRow("named Wow6432Node opens as it stands")
            << QByteArray("64") << int(HiveLocalMachine) << "SOFTWARE\\wow6432node\\App" << KeyAllAccess
            << "SOFTWARE\\wow6432node\\App";
        QTest::newRow("outside SOFTWARE") << QByteArray("64") << int(HiveLocalMachine) << "SYSTEM\\App"
                                          << KeyAllAccess << "SYSTEM\\App";
        QTest::newRow("classes root") << QByteArray("64") << int(HiveClassesRoot) << "Pylo.Set.Cr" << KeyAllAccess
                                      << "SOFTWARE\\Wow6432Node\\Classes\\Pylo.Set.Cr";
        QTest::newRow("users are not redirected") << QByteArray("64") << int(HiveUsers) << "alice\\SOFTWARE\\App"
                                                  << KeyAllAccess << "SOFTWARE\\App";
        QTest::newRow("32-bit system") << QByteArray("32") << int(HiveLocalMachine) << "SOFTWARE\\App"
                                       << KeyAllAccess << "SOFTWARE\\App";
        QTest::newRow("no probe") << QByteArray("unknown") << int(HiveLocalMachine) << "SOFTWARE\\App"
                                  << KeyAllAccess << "SOFTWARE\\App";
    }

    void views()
    {
        QFETCH(QByteArray, bitness);
        QFETCH(int, hive);
        QFETCH(QString, path);
        QFETCH(quint32, access);
        QFETCH(QString, stored);

        setBitness(bitness);
        QCOMPARE(Registry::bitness(), bitness == "64" ? 2 : bitness == "32" ? 1 : 0);
        long error = -1;
        RegistryKey key = RegistryKey::create(RegistryHive(hive), path, access, &error);
        QCOMPARE(error, long(RegSuccess));
        QCOMPARE(key.storedPath(), stored);
        QVERIFY(RegistryKey::open(RegistryHive(hive), path, access).isValid());
    }

    void viewsAreSeparate()
    {
        RegistryKey::create(HiveLocalMachine, QStringLiteral("SOFTWARE\\App"), KeyAllAccess | KeyWow64_64Key)
            .setValue(QStringLiteral("Bits"), RegistryValue::dword(64));
        RegistryKey::create(HiveLocalMachine, QStringLiteral("SOFTWARE\\App"))
            .setValue(QStringLiteral("Bits"), RegistryValue::dword(32));
        QCOMPARE(RegistryKey::open(HiveLocalMachine, QStringLiteral("SOFTWARE\\App"), KeyRead | KeyWow64_64Key)
                     .stringValue(QStringLiteral("Bits")),
                 QStringLiteral("64"));
        QCOMPARE(RegistryKey::open(HiveLocalMachine, QStringLiteral("SOFTWARE\\App"), KeyRead)
                     .stringValue(QStringLiteral("Bits")),
                 QStringLiteral("32"));
        QCOMPARE(RegistryKey::open(HiveLocalMachine, QStringLiteral("SOFTWARE\\Wow6432Node\\App"), KeyRead | KeyWow64_64Key)
                     .stringValue(QStringLiteral("Bits")),
                 QStringLiteral("32"));
        // A subkey opened from a 32-bit view handle stays in that view.
        RegistryKey software = RegistryKey::open(HiveLocalMachine, QString(), KeyRead);
        QCOMPARE(software.openSubKey(QStringLiteral("SOFTWARE\\App")).stringValue(QStringLiteral("Bits")),
                 QStringLiteral("32"));
    }

    void namesIgnoreCase()
    {
        RegistryKey key = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\MixedCase\\Sub"));
        QCOMPARE(key.setValue(QStringLiteral("Value"), RegistryValue::dword(1)), long(RegSuccess));
        QCOMPARE(key.setValue(QStringLiteral("VALUE"), RegistryValue::dword(2)), long(RegSuccess));

        RegistryKey again = RegistryKey::open(HiveLocalMachine, QStringLiteral("system\\MIXEDCASE\\sub"));
        QVERIFY(again.isValid());
        QCOMPARE(again.valueNames(), QStringList{QStringLiteral("Value")});  // first spelling kept
        QCOMPARE(again.stringValue(QStringLiteral("value")), QStringLiteral("2"));
        QCOMPARE(RegistryKey::open(HiveLocalMachine, QStringLiteral("SYSTEM")).subKeyNames(),
                 QStringList{QStringLiteral("MixedCase")});
        bool created = true;
        RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\MIXEDCASE"), KeyAllAccess, nullptr, &created);
        QVERIFY(!created);
    }

    void enumeration()
    {
        RegistryKey parent = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\List"));
        const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
        for (const char *name : {"beta", "Alpha", "gamma"})
            parent.createSubKey(QString::fromLatin1(name));
        for (const char *name : {"z", "a", "m"})
            parent.setValue(QString::fromLatin1(name), RegistryValue::dword(0));

        QCOMPARE(parent.subKeyNames(), QStringList({"Alpha", "beta", "gamma"}));
        QCOMPARE(parent.valueNames(), QStringList({"z", "a", "m"}));
        QStringList names;
        QString name;
        QDateTime when;
        int index = 0;
        long result;
        while ((result = parent.enumKey(index++, &name, &when)) == RegSuccess) {
            names << name;
            QVERIFY(when >= before && when <= QDateTime::currentDateTimeUtc());
            QCOMPARE(when.timeSpec(), Qt::UTC);
        }
        QCOMPARE(result, long(RegNoMoreItems));
        QCOMPARE(names.size(), 3);
        RegistryValue value;
        QCOMPARE(parent.enumValue(1, &name, &value), long(RegSuccess));
        QCOMPARE(name, QStringLiteral("a"));
        QCOMPARE(parent.enumValue(3, &name, &value), long(RegNoMoreItems));
    }

    void lastWriteTimesPersist()
    {
        writeFile(QDir(root()).filePath(QStringLiteral("HKLM.reg")),
                  "[SYSTEM\\Old] 2024-03-01T23:30:00.250Z\n\"a\"=dword:1\n");
        RegistryKey key = RegistryKey::open(HiveLocalMachine, QStringLiteral("SYSTEM\\Old"));
        QCOMPARE(key.lastWriteTime(), QDateTime(QDate(2024, 3, 1), QTime(23, 30, 0, 250), Qt::UTC));
        // Writing another key keeps this key's time.
        RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\New"));
        Registry::reset();
        QCOMPARE(key.lastWriteTime(), QDateTime(QDate(2024, 3, 1), QTime(23, 30, 0, 250), Qt::UTC));
        key.setValue(QStringLiteral("b"), RegistryValue::dword(2));
        QVERIFY(key.lastWriteTime().date() > QDate(2024, 3, 1));
    }

    void deletion()
    {
        RegistryKey parent = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\Del"));
        RegistryKey child = parent.createSubKey(QStringLiteral("Child\\Grand"));
        QVERIFY(child.isValid());
        child.setValue(QStringLiteral("v"), RegistryValue::dword(1));

        QCOMPARE(child.deleteValue(QStringLiteral("V")), long(RegSuccess));
        QCOMPARE(child.deleteValue(QStringLiteral("v")), long(RegFileNotFound));
        QCOMPARE(parent.deleteSubKey(QStringLiteral("Child")), long(RegAccessDenied));  // has a subkey
        QCOMPARE(parent.deleteSubKey(QStringLiteral("Missing")), long(RegFileNotFound));
        QCOMPARE(parent.deleteTree(QStringLiteral("child")), long(RegSuccess));
        QCOMPARE(child.setValue(QStringLiteral("v"), RegistryValue::dword(1)), long(RegKeyDeleted));
        long error = 0;
        QVERIFY(!RegistryKey::open(HiveLocalMachine, QStringLiteral("SYSTEM\\Del\\Child"), KeyRead, &error).isValid());
        QCOMPARE(error, long(RegFileNotFound));
        QVERIFY(parent.subKeyNames().isEmpty());
    }

    void userHives()
    {
        const QString me = Registry::currentUserHiveName();
        QVERIFY(!me.isEmpty());
        RegistryKey::create(HiveCurrentUser, QStringLiteral("Software\\Mine"))
            .setValue(QStringLiteral("x"), RegistryValue::string(QStringLiteral("y")));
        QVERIFY(QFile::exists(QDir(root()).filePath(QStringLiteral("HKU/%1.reg").arg(me))));
        QCOMPARE(QFileInfo(QDir(root()).filePath(QStringLiteral("HKU/%1.reg").arg(me))).permissions()
                     & (QFile::ReadOther | QFile::ReadGroup),
                 QFile::Permissions());
        QCOMPARE(RegistryKey::open(HiveUsers, me + QStringLiteral("\\Software\\Mine")).stringValue(QStringLiteral("x")),
                 QStringLiteral("y"));
        RegistryKey::create(HiveUsers, QStringLiteral("other-user\\Software"));
        RegistryKey users = RegistryKey::open(HiveUsers, QString());
        QVERIFY(users.isValid());
        QStringList expected{me, QStringLiteral("other-user")};
        expected.sort();
        QCOMPARE(users.subKeyNames(), expected);
        long error = 0;
        QVERIFY(!RegistryKey::open(HiveUsers, QStringLiteral("nobody-here"), KeyRead, &error).isValid());
        QCOMPARE(error, long(RegFileNotFound));
        QVERIFY(!RegistryKey::open(HiveUsers, QStringLiteral(".."), KeyRead, &error).isValid());
    }

    // A user's hive (handed to its user when root writes it) replaced by a
    // symbolic link, a hard link to a file of root's (where the file system
    // lets its user make one), a file of root's with no other name, or
    // something that is not a file: neither read nor written through it,
    // with one line that says which. What the link names stays as it was,
    // or stays absent.
    void userHiveIsNotUsedThroughALink_data()
    {
        QTest::addColumn<bool>("targetExists");
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("line");
        QTest::newRow("link to a missing file in another folder")
            << false << QStringLiteral("symbolic") << QStringLiteral("is a symbolic link;");
        QTest::newRow("link to an existing file of root's")
            << true << QStringLiteral("symbolic") << QStringLiteral("is a symbolic link;");
        QTest::newRow("hard link to a file of root's")
            << true << QStringLiteral("hard") << QStringLiteral("is a file of another owner than its user, with a second name");
        QTest::newRow("a file of root's with one name")
            << true << QStringLiteral("file") << QStringLiteral("is a file of another owner than its user;");
        QTest::newRow("a named pipe") << false << QStringLiteral("fifo") << QStringLiteral("is not a regular file;");
    }

    void userHiveIsNotUsedThroughALink()
    {
        QFETCH(bool, targetExists);
        QFETCH(QString, form);
        QFETCH(QString, line);
        if (form == QLatin1String("file") && ::geteuid() != 0)
            QSKIP("a file of the test's own is a hive it could not hand to its user; one of root's needs root");
        RegistryKey key = RegistryKey::create(HiveUsers, QStringLiteral("nobody\\Software\\Mine"));
        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("old"))), long(RegSuccess));
        const QString hive = key.hiveFilePath();
        if (::geteuid() == 0)
            QCOMPARE(QFileInfo(hive).ownerId(), uint(65534));  // handed to its user

        // A folder of root's elsewhere, and in it what the link names.
        const QString elsewhere = QDir(root()).filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        const QString target = QDir(elsewhere).filePath(QStringLiteral("target"));
        const QByteArray targetText = "[Software\\Mine]\n\"planted\"=sz:\"root-only\"\n";
        struct stat before = {};
        if (targetExists) {
            writeFile(target, targetText);
            QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0640), 0);
            QCOMPARE(::stat(QFile::encodeName(target).constData(), &before), 0);
        }
        // The user replaces the hive by a link.
        QVERIFY(QFile::remove(hive));
        const QByteArray nativeHive = QFile::encodeName(hive);
        if (form == QLatin1String("symbolic"))
            QVERIFY(QFile::link(target, hive));
        else if (form == QLatin1String("hard"))
            QCOMPARE(::link(QFile::encodeName(target).constData(), nativeHive.constData()), 0);
        else if (form == QLatin1String("file"))
            writeFile(hive, targetText);
        else
            QCOMPARE(::mkfifo(nativeHive.constData(), 0600), 0);
        Registry::reset();

        const RegistryWarnings warnings;
        RegistryValue value;
        QVERIFY(key.queryValue(QStringLiteral("planted"), &value) != RegSuccess);
        QVERIFY(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("new"))) != RegSuccess);
        QVERIFY(RegistryKey::create(HiveUsers, QStringLiteral("nobody\\Software\\Other")).isValid() == false);
        QCOMPARE(warnings.count("not read or written through it"), 1);  // told once while it stays
        QCOMPARE(warnings.count(qPrintable(line)), 1);

        struct stat now = {};
        QCOMPARE(::lstat(nativeHive.constData(), &now), 0);
        QCOMPARE(S_ISLNK(now.st_mode), form == QLatin1String("symbolic"));
        QCOMPARE(S_ISFIFO(now.st_mode), form == QLatin1String("fifo"));
        QCOMPARE(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 targetExists ? QStringList{QStringLiteral("target")} : QStringList());
        if (targetExists) {
            struct stat after = {};
            QCOMPARE(::stat(QFile::encodeName(target).constData(), &after), 0);
            QCOMPARE(after.st_uid, before.st_uid);
            QCOMPARE(after.st_mode, before.st_mode);
            QCOMPARE(after.st_ino, before.st_ino);
            QCOMPARE(readFile(target), targetText);
        }
    }

    // A user's hive whose name is swapped, again and again, for a file of
    // another owner's (a second name for that file made beside the hive,
    // exchanged with the hive's name, then the hive renamed back over it)
    // while the registry opens, reads and writes the hive. The property:
    // whatever moment a swap falls on, the registry uses only the file it
    // looked at, so no read shows a value of the other file, no write
    // copies one into the hive, and the other file stays as it was. Run as
    // root the other file is root's; run as a normal user it is the test's
    // own, which this process may read as a hive it could not hand to its
    // user: only the part that holds for it (nothing written into the
    // other file) is checked then.
    void swappedHiveNameIsNeverUsed()
    {
        RegistryKey key = RegistryKey::create(HiveUsers, QStringLiteral("nobody\\Software\\Mine"));
        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("hive"))), long(RegSuccess));
        const QByteArray hive = QFile::encodeName(key.hiveFilePath());
        const QByteArray second = QFile::encodeName(QFileInfo(key.hiveFilePath()).absolutePath() + "/swapped");
        const QString elsewhere = QDir(root()).filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        const QString otherPath = QDir(elsewhere).filePath(QStringLiteral("other.reg"));
        const QByteArray other = QFile::encodeName(otherPath);
        const QByteArray otherText = "[Software\\Mine]\n\"planted\"=sz:\"the other owner's\"\n";
        writeFile(otherPath, otherText);
        QCOMPARE(::chmod(other.constData(), 0600), 0);
        struct stat before = {};
        QCOMPARE(::stat(other.constData(), &before), 0);
        QVERIFY(before.st_uid != 65534);

        // One swap, and back, by hand: the file system must exchange names.
        QCOMPARE(::link(other.constData(), second.constData()), 0);
        if (::renameat2(AT_FDCWD, second.constData(), AT_FDCWD, hive.constData(), RENAME_EXCHANGE) != 0) {
            const int error = errno;
            ::unlink(second.constData());
            if (error == EINVAL || error == ENOSYS)
                QSKIP("the file system of the temporary folder cannot exchange two names");
            QFAIL(qPrintable(QString::fromLocal8Bit(std::strerror(error))));
        }
        QCOMPARE(::rename(second.constData(), hive.constData()), 0);

        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        std::atomic<int> swapFault{0};
        std::thread swapper([&] {
            while (!stop.load()) {
                if (::link(other.constData(), second.constData()) != 0) {
                    swapFault = errno;
                    return;
                }
                const bool exchanged =
                    ::renameat2(AT_FDCWD, second.constData(), AT_FDCWD, hive.constData(), RENAME_EXCHANGE) == 0;
                // Exchanged, the second name is the hive's file: it goes
                // back (over the other file's name, or over a hive written
                // meanwhile); else the second name goes.
                if (exchanged ? ::rename(second.constData(), hive.constData()) != 0 : ::unlink(second.constData()) != 0) {
                    swapFault = errno;
                    return;
                }
                ++swaps;
            }
        });

        const RegistryWarnings warnings;
        int leaks = 0;          // reads that showed the other file's value
        int hiveReads = 0;      // reads of the hive itself
        int written = 0;
        constexpr int Rounds = 20000;
        for (int round = 0; (round < Rounds || swaps.load() < 1000) && round < 50 * Rounds && !swapFault; ++round) {
            Registry::reset();  // every read opens the file again
            RegistryValue value;
            const long read = key.queryValue(QStringLiteral("planted"), &value);
            if (read == RegSuccess)
                ++leaks;
            else if (read == RegFileNotFound)
                ++hiveReads;
            if (round % 16 == 0
                && key.setValue(QStringLiteral("n"), RegistryValue::dword(quint32(round))) == RegSuccess)
                ++written;
        }
        stop = true;
        swapper.join();
        ::unlink(second.constData());
        QCOMPARE(swapFault.load(), 0);
        QVERIFY2(swaps.load() >= 1000, qPrintable(QString::number(swaps.load())));
        QVERIFY(hiveReads > 0);
        QVERIFY(written > 0);

        // Nothing is ever written into the other file.
        struct stat after = {};
        QCOMPARE(::stat(other.constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_nlink, nlink_t(1));
        QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(readFile(otherPath), otherText);

        // The other file as a normal user runs the test is this process's
        // own, which may be the hive of an account it cannot hand it to.
        if (::geteuid() != 0)
            QSKIP("a file of another owner than both the hive's user and this process needs root to make");
        QVERIFY2(leaks == 0, qPrintable(QStringLiteral("%1 reads of the other file").arg(leaks)));
        const QByteArray hiveText = readFile(QFile::decodeName(hive));
        QVERIFY2(!hiveText.contains("planted"), hiveText.constData());
        QVERIFY(hiveText.contains("\"v\"=sz:\"hive\""));
        // What was refused was told as refused, nothing else.
        QCOMPARE(warnings.count("Registry:"), warnings.count("not read or written through it"));
        Registry::reset();
        QCOMPARE(key.stringValue(QStringLiteral("v")), QStringLiteral("hive"));
    }

    // A hive is read up to its size limit, whatever the look at it showed:
    // a file that holds more when it is read than its size told (here a
    // named pipe in the machine hive's place, which tells no size at all)
    // is read to one byte past the limit and refused with a line; what
    // stands past the limit is never read.
    void hiveReadStopsAtTheSizeLimit()
    {
        constexpr qint64 Limit = 64 * 1024 * 1024;
        constexpr qint64 Offered = Limit + 16 * 1024 * 1024;
        const QByteArray path = QFile::encodeName(QDir(root()).filePath(QStringLiteral("HKLM.reg")));
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        const auto previousHandler = std::signal(SIGPIPE, SIG_IGN);
        std::atomic<bool> stop{false};
        std::atomic<qint64> sent{0};
        // Every reader that opens the pipe gets the text once; any later
        // one an empty file, so nothing waits on a pipe with no writer.
        std::thread writer([&] {
            QByteArray text = "[SYSTEM\\Big]\n\"head\"=sz:\"before\"\n";
            const QByteArray padding = ';' + QByteArray(1022, 'x') + '\n';
            text.reserve(1024 * 1024);
            while (text.size() + padding.size() <= 1024 * 1024)
                text += padding;
            const QByteArray tail = "[SYSTEM\\Big]\n\"tail\"=sz:\"past the limit\"\n";
            bool first = true;
            while (!stop.load()) {
                const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) {
                    ::usleep(1000);  // no reader yet
                    continue;
                }
                ::fcntl(fd, F_SETFL, 0);
                for (qint64 total = 0; first && total < Offered;) {
                    const QByteArray &chunk = total + text.size() < Offered ? text : tail;
                    const ssize_t n = ::write(fd, chunk.constData(), size_t(chunk.size()));
                    if (n <= 0)
                        break;  // the reader went
                    total += n;
                    sent = total;
                    if (&chunk == &tail)
                        break;
                }
                first = false;
                ::close(fd);
            }
        });

        const RegistryWarnings warnings;
        long error = RegSuccess;
        const RegistryKey key = RegistryKey::open(HiveLocalMachine, QStringLiteral("SYSTEM\\Big"), KeyRead, &error);
        stop = true;
        writer.join();
        std::signal(SIGPIPE, previousHandler);
        QVERIFY(!key.isValid());
        QCOMPARE(warnings.count("hive file too large, not read"), 1);
        int pipeSize = 0;
        {
            int pipeFds[2];
            QCOMPARE(::pipe(pipeFds), 0);
            pipeSize = ::fcntl(pipeFds[0], F_GETPIPE_SZ);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        // Read to one byte past the limit: what the writer got in is that,
        // what the pipe holds and at most one more chunk of its.
        QVERIFY2(sent.load() <= Limit + 1 + pipeSize + 1024 * 1024, qPrintable(QString::number(sent.load())));
    }

    // A backup made with hard links (cp -al, rsync --link-dest) names a
    // user's hive twice: the hive is still read and written, by root and by
    // its user, keeps its owner, and the backup keeps what it held.
    void userHiveWithABackupNameIsUsed()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to hand a hive to another user");
        QVERIFY(::chmod(QFile::encodeName(root()).constData(), 0755) == 0);
        RegistryKey key = RegistryKey::create(HiveUsers, QStringLiteral("nobody\\Software\\Mine"));
        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("old"))), long(RegSuccess));
        const QByteArray hive = QFile::encodeName(key.hiveFilePath());
        const QString backupFolder = QDir(root()).filePath(QStringLiteral("backup/HKU"));
        QVERIFY(QDir().mkpath(backupFolder));
        const QByteArray backup = QFile::encodeName(QDir(backupFolder).filePath(QStringLiteral("nobody.reg")));
        auto backUp = [&]() {
            ::unlink(backup.constData());
            return ::link(hive.constData(), backup.constData()) == 0;
        };
        auto ownerAndMode = [&]() {
            struct stat st = {};
            ::lstat(hive.constData(), &st);
            return qMakePair(uint(st.st_uid), uint(st.st_mode & 07777));
        };
        const auto handedToItsUser = qMakePair(65534u, 0600u);
        const RegistryWarnings warnings;

        QVERIFY(backUp());
        QByteArray backedUp = readFile(QFile::decodeName(backup));
        Registry::reset();
        QCOMPARE(key.stringValue(QStringLiteral("v")), QStringLiteral("old"));
        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("by root"))),
                 long(RegSuccess));
        Registry::reset();
        QCOMPARE(key.stringValue(QStringLiteral("v")), QStringLiteral("by root"));
        QCOMPARE(ownerAndMode(), handedToItsUser);
        QCOMPARE(readFile(QFile::decodeName(backup)), backedUp);

        // Its user, in a hive folder of its own, reads and writes it too.
        QVERIFY(backUp());
        backedUp = readFile(QFile::decodeName(backup));
        QCOMPARE(::chown(QFile::encodeName(QFileInfo(key.hiveFilePath()).absolutePath()).constData(), 65534, 65534), 0);
        const OtherUser::Result result = OtherUser::run([&](QByteArray *report) {
            Registry::reset();
            RegistryKey own = RegistryKey::open(HiveCurrentUser, QStringLiteral("Software\\Mine"), KeyAllAccess);
            const QString seen = own.stringValue(QStringLiteral("v"));
            const long written = own.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("by its user")));
            *report += "read \"" + seen.toUtf8() + "\", write " + QByteArray::number(qint64(written));
            return seen == QLatin1String("by root") && written == RegSuccess;
        });
        QVERIFY2(result.status == 0, result.report.constData());
        Registry::reset();
        QCOMPARE(key.stringValue(QStringLiteral("v")), QStringLiteral("by its user"));
        QCOMPARE(ownerAndMode(), handedToItsUser);
        QCOMPARE(readFile(QFile::decodeName(backup)), backedUp);
        QCOMPARE(warnings.count("not read or written through it"), 0);
    }

    // The lock file beside a user's hive replaced by a link to a file of
    // root's elsewhere (symbolic, or hard where the file system lets its
    // user make one): the lock is made afresh and what the link names is
    // not written.
    void lockFileIsNotWrittenThroughALink_data()
    {
        QTest::addColumn<bool>("symbolic");
        QTest::newRow("symbolic link") << true;
        QTest::newRow("hard link") << false;
    }

    void lockFileIsNotWrittenThroughALink()
    {
        QFETCH(bool, symbolic);
        RegistryKey key = RegistryKey::create(HiveUsers, QStringLiteral("nobody\\Software\\Mine"));
        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("old"))), long(RegSuccess));
        const QString lockFile = key.hiveFilePath() + QStringLiteral(".lock");
        const QString elsewhere = QDir(root()).filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        const QString target = QDir(elsewhere).filePath(QStringLiteral("target"));
        writeFile(target, "root's own\n");
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0600), 0);
        if (symbolic)
            QVERIFY(QFile::link(target, lockFile));
        else
            QCOMPARE(::link(QFile::encodeName(target).constData(), QFile::encodeName(lockFile).constData()), 0);

        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("new"))), long(RegSuccess));
        QCOMPARE(readFile(target), QByteArray("root's own\n"));
        QVERIFY(!QFileInfo::exists(lockFile) && !QFileInfo(lockFile).isSymLink());
        Registry::reset();
        QCOMPARE(key.stringValue(QStringLiteral("v")), QStringLiteral("new"));
    }

    void changesByAnotherWriterAreSeen()
    {
        RegistryKey key = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\Shared"));
        key.setValue(QStringLiteral("n"), RegistryValue::dword(1));
        QCOMPARE(key.stringValue(QStringLiteral("n")), QStringLiteral("1"));
        // Another process replaces the file (an editor, another program).
        writeFile(key.hiveFilePath(), "[SYSTEM\\Shared]\n\"n\"=dword:2\n");
        QCOMPARE(key.stringValue(QStringLiteral("n")), QStringLiteral("2"));
    }

    void unreadableLinesAreKeptFromWrites()
    {
        const QString path = QDir(root()).filePath(QStringLiteral("HKLM.reg"));
        writeFile(path, "[SYSTEM\\A]\n\"good\"=dword:5\n\"bad\"=dword:x\n");
        RegistryKey key = RegistryKey::open(HiveLocalMachine, QStringLiteral("SYSTEM\\A"));
        QCOMPARE(key.stringValue(QStringLiteral("good")), QStringLiteral("5"));
        QVERIFY(!key.hasValue(QStringLiteral("bad")));
        QCOMPARE(key.setValue(QStringLiteral("new"), RegistryValue::dword(1)), long(RegBadDatabase));
        QVERIFY(readFile(path).contains("\"bad\"=dword:x"));  // nothing lost
    }

    void crashMidWriteLeavesOldHive()
    {
        RegistryKey key = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\Crash"));
        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("old"))), long(RegSuccess));
        const QByteArray before = readFile(key.hiveFilePath());

        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            RegistryStore::setBeforeCommitHook([] { _exit(7); });
            key.setValue(QStringLiteral("v"), RegistryValue::string(QString(100000, QLatin1Char('n'))));
            _exit(0);  // not reached
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 7);

        QCOMPARE(readFile(key.hiveFilePath()), before);
        Registry::reset();
        QCOMPARE(key.stringValue(QStringLiteral("v")), QStringLiteral("old"));
        // The lock of the dead writer does not block the next one.
        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("new"))), long(RegSuccess));
        QCOMPARE(key.stringValue(QStringLiteral("v")), QStringLiteral("new"));
        const QStringList leftovers = QDir(root()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(leftovers.filter(QStringLiteral("HKLM.reg")).size(), 1);
    }

    // A file system that takes only part of a new file (full, or a size
    // limit): the write fails and no file is left cut short.
    void writeCutShortFails()
    {
        RegistryKey key = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\Short"));
        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("old"))), long(RegSuccess));
        QCOMPARE(key.setValue(QStringLiteral("ProxyPassword"), RegistryValue::string(QStringLiteral("pw"))),
                 long(RegSuccess));
        const QString store = QDir(RegistryStore::privateFolder(root())).filePath(QStringLiteral("HKLM.reg"));
        const QByteArray hiveBefore = readFile(key.hiveFilePath());

        const QString big(8192, QLatin1Char('b'));
        const int status = StorageFaults::withSmallFileLimit([&] {
            return (key.setValue(QStringLiteral("v"), RegistryValue::string(big)) == RegWriteFault ? 0 : 1)
                   + (key.setValue(QStringLiteral("ProxyPassword"), RegistryValue::string(big)) == RegWriteFault ? 0 : 2);
        });
        QCOMPARE(status, 0);
        QCOMPARE(readFile(key.hiveFilePath()), hiveBefore);
        QVERIFY(readFile(store).contains("\"ProxyPassword\"=sz:\"pw\""));
        Registry::reset();
        QCOMPARE(key.stringValue(QStringLiteral("v")), QStringLiteral("old"));
        QCOMPARE(key.stringValue(QStringLiteral("ProxyPassword")), QStringLiteral("pw"));
    }

    // Writers in several processes at once: each change is made on the hive
    // as the writer before left it, none is lost, and no lock file stays.
    void writersOfSeveralProcesses()
    {
        RegistryKey key = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\Shared"));
        QVERIFY(key.isValid());
        const int writers = 3;
        const int values = 25;
        std::vector<pid_t> children;
        for (int w = 0; w < writers; ++w) {
            const pid_t child = fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                bool ok = true;
                for (int v = 0; v < values; ++v)
                    ok = key.setValue(QStringLiteral("w%1-%2").arg(w).arg(v), RegistryValue::dword(quint32(v)))
                            == RegSuccess
                        && ok;
                _exit(ok ? 0 : 1);
            }
            children.push_back(child);
        }
        for (const pid_t child : children) {
            int status = 0;
            QCOMPARE(waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status));
            QCOMPARE(WEXITSTATUS(status), 0);
        }
        Registry::reset();
        QCOMPARE(key.valueNames().size(), writers * values);
        QCOMPARE(QDir(root()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".lock")), QStringList());
    }

    void invalidNames()
    {
        long error = 0;
        QVERIFY(!RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\bad\nname"), KeyAllAccess, &error).isValid());
        QCOMPARE(error, long(RegInvalidParameter));
        QVERIFY(!RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\") + QString(256, QLatin1Char('k')),
                                     KeyAllAccess, &error).isValid());
        QCOMPARE(error, long(RegInvalidParameter));
        QCOMPARE(RegistryKey().setValue(QStringLiteral("x"), RegistryValue::dword(1)), long(RegInvalidHandle));
    }

    void dpkgSeeding()
    {
        const QString status = QDir(root()).filePath(QStringLiteral("status"));
        const QString info = QDir(root()).filePath(QStringLiteral("info"));
        writeFile(status,
                  "Package: curl\nStatus: install ok installed\nInstalled-Size: 500\n"
                  "Maintainer: Alice Example <alice@example.org>\nArchitecture: amd64\nVersion: 7.88.1-10\n"
                  "Description: tool\n more text: with colon\n\n"
                  "Package: libold\nStatus: deinstall ok config-files\nArchitecture: amd64\nVersion: 1\n\n"
                  "Package: libc6\nStatus: install ok installed\nArchitecture: i386\nVersion: 2.36-9\n"
                  "Maintainer: GNU Libc Maintainers <x@y>\nInstalled-Size: 12000\n");
        writeFile(QDir(info).filePath(QStringLiteral("curl.list")), "/usr/bin/curl\n");
        writeFile(QDir(info).filePath(QStringLiteral("libc6:i386.list")), "/lib/i386\n");
        QFile foreignList(QDir(info).filePath(QStringLiteral("libc6:i386.list")));
        QVERIFY(foreignList.open(QIODevice::ReadWrite));
        QVERIFY(foreignList.setFileTime(QDateTime(QDate(2023, 5, 6), QTime(12, 0)), QFileDevice::FileModificationTime));
        foreignList.close();

        const QVector<DpkgPackage> packages = DpkgSeed::readStatus(status, info);
        QCOMPARE(packages.size(), 2);
        QCOMPARE(packages.at(0).maintainer, QStringLiteral("Alice Example"));
        QCOMPARE(packages.at(0).installedSizeKiB, 500u);
        QCOMPARE(packages.at(0).installDate, QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
        QCOMPARE(packages.at(1).installDate, QStringLiteral("20230506"));  // the list of a foreign architecture

        QCOMPARE(DpkgSeed::seedUninstallKeys(packages), long(RegSuccess));
        const QString uninstall = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
        RegistryKey keys64 = RegistryKey::open(HiveLocalMachine, uninstall, KeyRead | KeyWow64_64Key);
        RegistryKey keys32 = RegistryKey::open(HiveLocalMachine, uninstall, KeyRead);
        QCOMPARE(keys64.subKeyNames(), QStringList{QStringLiteral("curl")});
        QVERIFY(keys32.subKeyNames().size() == 1 && keys32.subKeyNames().first().startsWith(QLatin1String("libc6")));
        RegistryKey curl = keys64.openSubKey(QStringLiteral("curl"));
        QCOMPARE(curl.stringValue(QStringLiteral("DisplayVersion")), QStringLiteral("7.88.1-10"));
        QCOMPARE(curl.stringValue(QStringLiteral("EstimatedSize")), QStringLiteral("500"));
        QCOMPARE(curl.stringValue(QStringLiteral("UninstallString")), QStringLiteral("dpkg --remove curl"));

        // A key written by hand stays; a package that is gone loses its key.
        keys64.createSubKey(QStringLiteral("Manual")).setValue(QStringLiteral("UninstallString"),
                                                               RegistryValue::string(QStringLiteral("x")));
        QCOMPARE(DpkgSeed::seedUninstallKeys(packages.mid(1)), long(RegSuccess));
        QCOMPARE(keys64.subKeyNames(), QStringList{QStringLiteral("Manual")});
        QCOMPARE(keys32.subKeyNames().size(), 1);
    }

    // A paragraph without a name is no package, and a package that names no
    // architecture keeps its plain name (no key ":" or "tool:").
    void dpkgParagraphsWithoutNameOrArchitecture()
    {
        const QString status = QDir(root()).filePath(QStringLiteral("status"));
        writeFile(status,
                  "Status: install ok installed\nVersion: 1\nArchitecture: i386\n\n"
                  "Package:\nStatus: install ok installed\nVersion: 2\n\n"
                  "Package: tool\nStatus: install ok installed\nVersion: 3\n\n"
                  "Package: libz\nStatus: install ok installed\nArchitecture: i386\nVersion: 4\n");
        const QVector<DpkgPackage> packages = DpkgSeed::readStatus(status, QDir(root()).filePath(QStringLiteral("info")));
        QStringList names;
        for (const DpkgPackage &package : packages)
            names << package.name;
        QCOMPARE(names, QStringList({QStringLiteral("tool"), QStringLiteral("libz:i386")}));
    }
    void secretNames_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("secret");
        QTest::newRow("proxy password") << "Service" << "ProxyPassword" << true;
        QTest::newRow("older proxy password") << "Settings" << "proxy_password" << true;
        QTest::newRow("token") << "Service" << "Token" << true;
        QTest::newRow("device token in a name") << "Any" << "deviceTOKENvalue" << true;
        QTest::newRow("api key forms") << "Any" << "Portal-API-Key" << true;
        QTest::newRow("api_key") << "Any" << "api_key" << true;
        QTest::newRow("apikey") << "Any" << "ApiKey" << true;
        QTest::newRow("client secret") << "Any" << "ClientSecret" << true;
        QTest::newRow("enrolment token value") << "Pylo.Set.Cr" << "2" << true;
        QTest::newRow("enrolment token, other case") << "pylo.set.cr" << "2" << true;
        QTest::newRow("server address beside it") << "Pylo.Set.Cr" << "1" << false;
        QTest::newRow("2 elsewhere") << "Other" << "2" << false;
        QTest::newRow("install location") << "{code}" << "InstallLocation" << false;
        QTest::newRow("user name") << "Service" << "ProxyUserName" << false;
        QTest::newRow("host") << "Service" << "Host" << false;
        QTest::newRow("api without key") << "Any" << "ApiVersion" << false;
        QTest::newRow("default value") << "Any" << "" << false;
    }

    void secretNames()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, secret);
        QCOMPARE(RegistryNode::isSecret(key, value), secret);
    }

    void secretValuesLiveInThePrivateStore()
    {
        RegistryKey service = RegistryKey::create(HiveLocalMachine, QStringLiteral("Software\\Vendor\\Service"),
                                                  KeyAllAccess | KeyWow64_64Key);
        QCOMPARE(service.setValue(QStringLiteral("Host"), RegistryValue::string(QStringLiteral("host.example:443"))),
                 long(RegSuccess));
        QCOMPARE(service.setValue(QStringLiteral("ProxyPassword"), RegistryValue::string(QStringLiteral("pw-secret-1"))),
                 long(RegSuccess));
        QCOMPARE(service.setValue(QStringLiteral("ProxyUserName"), RegistryValue::string(QStringLiteral("bob"))),
                 long(RegSuccess));
        RegistryKey classes = RegistryKey::create(HiveClassesRoot, QStringLiteral("Pylo.Set.Cr"));
        classes.setValue(QStringLiteral("1"), RegistryValue::string(QStringLiteral("server-address")));
        classes.setValue(QStringLiteral("2"), RegistryValue::string(QStringLiteral("token-secret-2")));

        const QByteArray hive = readFile(service.hiveFilePath());
        QVERIFY2(hive.contains("host.example:443") && hive.contains("server-address") && hive.contains("bob"),
                 hive.constData());
        QVERIFY2(!hive.contains("secret-") && !hive.contains("ProxyPassword"), hive.constData());
        QCOMPARE(QFileInfo(service.hiveFilePath()).permissions() & (QFile::ReadOther | QFile::ReadGroup),
                 QFile::ReadOther | QFile::ReadGroup);

        const QString folder = RegistryStore::privateFolder(root());
        const QString store = QDir(folder).filePath(QStringLiteral("HKLM.reg"));
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0700);
        QCOMPARE(::lstat(QFile::encodeName(store).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0600);
        const QByteArray secrets = readFile(store);
        QVERIFY2(secrets.contains("pw-secret-1") && secrets.contains("token-secret-2"), secrets.constData());
        QVERIFY2(!secrets.contains("host.example") && !secrets.contains("server-address"), secrets.constData());

        // Read afresh, the two files are one hive; secret values come last.
        Registry::reset();
        service = RegistryKey::open(HiveLocalMachine, QStringLiteral("Software\\Vendor\\Service"), KeyRead | KeyWow64_64Key);
        QCOMPARE(service.stringValue(QStringLiteral("proxypassword")), QStringLiteral("pw-secret-1"));
        QCOMPARE(service.valueNames(), QStringList({"Host", "ProxyUserName", "ProxyPassword"}));
        QCOMPARE(RegistryKey::open(HiveClassesRoot, QStringLiteral("Pylo.Set.Cr")).stringValue(QStringLiteral("2")),
                 QStringLiteral("token-secret-2"));

        // Removed values and keys leave the private store too.
        QCOMPARE(service.deleteValue(QStringLiteral("ProxyPassword")), long(RegSuccess));
        QCOMPARE(RegistryKey::open(HiveLocalMachine, QStringLiteral("SOFTWARE")).deleteTree(QStringLiteral("Classes")),
                 long(RegSuccess));
        QVERIFY(!readFile(store).contains("secret-"));
    }

    void secretsInAReadableFileAreMoved()
    {
        // A hive file from before secret values had a store of their own.
        const QString path = QDir(root()).filePath(QStringLiteral("HKLM.reg"));
        writeFile(path, "[SYSTEM\\Service] 2024-03-01T00:00:00.000Z\n\"Host\"=sz:\"h\"\n"
                        "\"ProxyPassword\"=sz:\"old-secret\"\n");
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        RegistryKey key = RegistryKey::open(HiveLocalMachine, QStringLiteral("SYSTEM\\Service"));
        QCOMPARE(key.stringValue(QStringLiteral("ProxyPassword")), QStringLiteral("old-secret"));
        QVERIFY(!readFile(path).contains("old-secret"));
        QVERIFY(readFile(path).contains("\"Host\"=sz:\"h\""));
        QVERIFY(readFile(QDir(RegistryStore::privateFolder(root())).filePath(QStringLiteral("HKLM.reg")))
                    .contains("old-secret"));
        Registry::reset();
        QCOMPARE(key.stringValue(QStringLiteral("ProxyPassword")), QStringLiteral("old-secret"));
    }

    // The registry's lines go to every sink that a module added (each
    // writes into its module's log file); while there is none, to
    // standard error.
    void logLinesGoToTheSinks()
    {
        struct Sink
        {
            QStringList lines;
            QList<int> levels;
            const int id = Registry::addLogSink([this](int level, const QString &line) {
                lines << line;
                levels << level;
            });
            ~Sink() { Registry::removeLogSink(id); }
        };
        const QString path = QDir(root()).filePath(QStringLiteral("HKLM.reg"));
        const QString moved = QStringLiteral("Registry: secret values found in \"%1\" moved to the private store").arg(path);
        const RegistryWarnings warnings;
        {
            const Sink first;
            const Sink second;
            writeFile(path, "[SYSTEM\\Service]\n\"ProxyPassword\"=sz:\"typed-by-hand\"\n");
            QCOMPARE(RegistryKey::open(HiveLocalMachine, QStringLiteral("SYSTEM\\Service"))
                         .stringValue(QStringLiteral("ProxyPassword")),
                     QStringLiteral("typed-by-hand"));
            QCOMPARE(first.lines, QStringList{moved});
            QCOMPARE(first.levels, QList<int>{3});
            QCOMPARE(second.lines, QStringList{moved});
            QCOMPARE(warnings.count("moved to the private store"), 0);
        }
        writeFile(path, "[SYSTEM\\Service]\n\"ProxyPassword\"=sz:\"typed-again\"\n");
        QCOMPARE(RegistryKey::open(HiveLocalMachine, QStringLiteral("SYSTEM\\Service"))
                     .stringValue(QStringLiteral("ProxyPassword")),
                 QStringLiteral("typed-again"));
        QCOMPARE(warnings.count("moved to the private store"), 1);
    }

    void anotherUserReadsAllButTheSecrets()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to act as another user");
        // The registry root as installed: readable and searchable by all.
        QVERIFY(::chmod(QFile::encodeName(root()).constData(), 0755) == 0);
        RegistryKey service = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\Service"));
        service.setValue(QStringLiteral("Host"), RegistryValue::string(QStringLiteral("host.example")));
        service.setValue(QStringLiteral("ProxyPassword"), RegistryValue::string(QStringLiteral("pw-secret")));
        RegistryKey::create(HiveLocalMachine, QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{C}"),
                            KeyAllAccess | KeyWow64_64Key)
            .setValue(QStringLiteral("InstallLocation"), RegistryValue::string(QStringLiteral("/opt/agent")));
        const QString hiveFile = service.hiveFilePath();
        const QString store = QDir(RegistryStore::privateFolder(root())).filePath(QStringLiteral("HKLM.reg"));

        const OtherUser::Result result = OtherUser::run([&](QByteArray *report) {
            Registry::reset();
            bool held = true;
            auto expect = [&](bool condition, const char *what) {
                if (!condition) {
                    *report += what;
                    *report += '\n';
                    held = false;
                }
            };
            expect(::open(QFile::encodeName(store).constData(), O_RDONLY) < 0, "private store opened");
            expect(::open(QFile::encodeName(hiveFile).constData(), O_RDONLY) >= 0, "hive file not readable");
            const RegistryKey key = RegistryKey::open(HiveLocalMachine, QStringLiteral("SYSTEM\\Service"));
            expect(key.stringValue(QStringLiteral("Host")) == QLatin1String("host.example"), "Host not read");
            RegistryValue value;
            expect(key.queryValue(QStringLiteral("ProxyPassword"), &value) == RegAccessDenied,
                   "secret value not refused");
            expect(key.valueNames() == QStringList{QStringLiteral("Host")}, "secret value listed");
            expect(RegistryKey::open(HiveLocalMachine,
                                     QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{C}"),
                                     KeyRead | KeyWow64_64Key)
                           .stringValue(QStringLiteral("InstallLocation"))
                       == QLatin1String("/opt/agent"),
                   "install location not read");
            RegistryKey writable = key;
            expect(writable.setValue(QStringLiteral("Host"), RegistryValue::string(QStringLiteral("x"))) != RegSuccess,
                   "machine hive written by another user");
            return held;
        });
        QVERIFY2(result.status == 0, result.report.constData());
        Registry::reset();
        QCOMPARE(service.stringValue(QStringLiteral("ProxyPassword")), QStringLiteral("pw-secret"));
        QCOMPARE(service.stringValue(QStringLiteral("Host")), QStringLiteral("host.example"));

        // A thread of the service acting as the user sees what the user sees.
        {
            const ScopedImpersonation acting(UserToken::forUserName(QStringLiteral("nobody")));
            QVERIFY(acting.isActive());
            RegistryValue value;
            QCOMPARE(service.queryValue(QStringLiteral("ProxyPassword"), &value), long(RegAccessDenied));
            QCOMPARE(service.stringValue(QStringLiteral("Host")), QStringLiteral("host.example"));
        }
        QCOMPARE(service.stringValue(QStringLiteral("ProxyPassword")), QStringLiteral("pw-secret"));
    }

    void privateStoreOfAnotherAccountIsNotUsed()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to make a folder of another user");
        // Someone who could write the registry root planted the folder.
        const QString folder = RegistryStore::privateFolder(root());
        writeFile(QDir(folder).filePath(QStringLiteral("HKLM.reg")),
                  "[SYSTEM\\Service]\n\"ProxyPassword\"=sz:\"planted\"\n");
        QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
        RegistryKey key = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\Service"));
        QVERIFY(!key.isValid());  // nothing is written beside another account's store
        writeFile(QDir(root()).filePath(QStringLiteral("HKLM.reg")), "[SYSTEM\\Service]\n\"Host\"=sz:\"h\"\n");
        Registry::reset();
        key = RegistryKey::open(HiveLocalMachine, QStringLiteral("SYSTEM\\Service"));
        QCOMPARE(key.stringValue(QStringLiteral("Host")), QStringLiteral("h"));
        QVERIFY(!key.hasValue(QStringLiteral("ProxyPassword")));
        QCOMPARE(key.setValue(QStringLiteral("ProxyPassword"), RegistryValue::string(QStringLiteral("p"))),
                 long(RegAccessDenied));

        // A store of this account's that others could read is made owner-only.
        QVERIFY(QDir(folder).removeRecursively());
        key.setValue(QStringLiteral("ProxyPassword"), RegistryValue::string(QStringLiteral("p")));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(QDir(folder).filePath(QStringLiteral("HKLM.reg"))).constData(), 0644) == 0);
        Registry::reset();
        QCOMPARE(key.stringValue(QStringLiteral("ProxyPassword")), QStringLiteral("p"));
        QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
        QCOMPARE(QFileInfo(QDir(folder).filePath(QStringLiteral("HKLM.reg"))).permissions() & QFile::ReadOther,
                 QFile::Permissions());
    }

    void handWrittenSecretReplacesTheStoredOne()
    {
        RegistryKey key = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\Service"));
        QCOMPARE(key.setValue(QStringLiteral("Host"), RegistryValue::string(QStringLiteral("h"))), long(RegSuccess));
        QCOMPARE(key.setValue(QStringLiteral("ProxyPassword"), RegistryValue::string(QStringLiteral("stored-old"))),
                 long(RegSuccess));
        const QString path = key.hiveFilePath();
        const QString store = QDir(RegistryStore::privateFolder(root())).filePath(QStringLiteral("HKLM.reg"));
        QVERIFY(readFile(store).contains("stored-old"));

        // An administrator types a new password into the readable file.
        QByteArray text = readFile(path);
        QVERIFY(text.contains("\"Host\"=sz:\"h\"\n"));
        text.replace("\"Host\"=sz:\"h\"\n", "\"Host\"=sz:\"h\"\n\"ProxyPassword\"=sz:\"typed-new\"\n");
        writeFile(path, text);

        const RegistryWarnings warnings;
        QCOMPARE(key.stringValue(QStringLiteral("ProxyPassword")), QStringLiteral("typed-new"));
        QCOMPARE(key.stringValue(QStringLiteral("ProxyPassword")), QStringLiteral("typed-new"));
        QCOMPARE(warnings.count("moved to the private store"), 1);
        QVERIFY2(!readFile(path).contains("typed-new"), readFile(path).constData());
        QVERIFY(readFile(path).contains("\"Host\"=sz:\"h\""));
        QVERIFY(readFile(store).contains("typed-new"));
        QVERIFY(!readFile(store).contains("stored-old"));
        Registry::reset();
        QCOMPARE(key.stringValue(QStringLiteral("ProxyPassword")), QStringLiteral("typed-new"));
        QCOMPARE(warnings.count("moved to the private store"), 1);
    }

    // A private file that cannot be used is looked at (and reported) once,
    // then again only when it changes.
    void unusablePrivateFileIsReadOncePerState_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("another account's") << QStringLiteral("owner");
        QTest::newRow("too large") << QStringLiteral("size");
        QTest::newRow("a folder") << QStringLiteral("folder");
    }

    void unusablePrivateFileIsReadOncePerState()
    {
        QFETCH(QString, fault);
        if (fault == QLatin1String("owner") && ::geteuid() != 0)
            QSKIP("needs root to give a file to another account");
        RegistryKey key = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\Service"));
        key.setValue(QStringLiteral("Host"), RegistryValue::string(QStringLiteral("h")));
        key.setValue(QStringLiteral("ProxyPassword"), RegistryValue::string(QStringLiteral("pw")));
        const QString store = QDir(RegistryStore::privateFolder(root())).filePath(QStringLiteral("HKLM.reg"));
        const QByteArray nativeStore = QFile::encodeName(store);
        if (fault == QLatin1String("owner")) {
            QCOMPARE(::chown(nativeStore.constData(), 65534, 65534), 0);
        } else if (fault == QLatin1String("size")) {
            QCOMPARE(::truncate(nativeStore.constData(), 64 * 1024 * 1024 + 1), 0);
        } else {
            QVERIFY(QFile::remove(store));
            QVERIFY(QDir().mkdir(store));
        }
        Registry::reset();

        const RegistryWarnings warnings;
        RegistryValue value;
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(key.stringValue(QStringLiteral("Host")), QStringLiteral("h"));
            QCOMPARE(key.queryValue(QStringLiteral("ProxyPassword"), &value), long(RegAccessDenied));
        }
        QCOMPARE(warnings.count("private store file"), 1);
        QVERIFY(setAge(store, 100));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(key.stringValue(QStringLiteral("Host")), QStringLiteral("h"));
        QCOMPARE(warnings.count("private store file"), 2);
    }

    // Moving secret values out of the readable file fails (the private
    // store cannot be written): the move is tried again when the files
    // change, not at every read.
    void failedMoveIsTriedOncePerState()
    {
        const QString path = QDir(root()).filePath(QStringLiteral("HKLM.reg"));
        const QByteArray secret(8192, 's');
        writeFile(path, "[SYSTEM\\Service]\n\"Host\"=sz:\"h\"\n\"ProxyPassword\"=sz:\"" + secret + "\"\n");

        const int status = StorageFaults::withSmallFileLimit([&] {
            const RegistryWarnings warnings;
            const RegistryKey key = RegistryKey::open(HiveLocalMachine, QStringLiteral("SYSTEM\\Service"));
            for (int i = 0; i < 5; ++i) {
                if (key.stringValue(QStringLiteral("ProxyPassword")) != QLatin1String(secret))
                    return 101;
            }
            const int before = warnings.count("could not be moved");
            if (!setAge(path, 100))
                return 102;
            for (int i = 0; i < 3; ++i) {
                if (key.stringValue(QStringLiteral("ProxyPassword")) != QLatin1String(secret))
                    return 103;
            }
            return qMin(before, 9) * 10 + qMin(warnings.count("could not be moved"), 9);
        });
        // One try, and one more after the change.
        QCOMPARE(status, 12);
        QVERIFY(readFile(path).contains(secret));  // still where it was
    }

    // The next writer removes the one file that a writer which died holding
    // the lock was making, as its lock file names it, and nothing else: files
    // of the same look made after the crash (an administrator's copies) stay.
    void deadWritersOwnFileIsRemoved_data()
    {
        QTest::addColumn<QString>("user");    // empty: the machine hive, else a user's hive
        QTest::addColumn<int>("commit");      // the rename the writer dies at
        QTest::addColumn<QString>("change");  // what happens to its lock or its file meanwhile
        QTest::addColumn<bool>("removed");
        QTest::newRow("hive file") << QString() << 2 << QString() << true;
        QTest::newRow("private store") << QString() << 1 << QString() << true;
        // Written by root, a user's hive is handed to its user from the start.
        QTest::newRow("user hive") << QStringLiteral("nobody") << 1 << QString() << true;
        // An older version kept nothing in the lock file: nothing is known to be its file.
        QTest::newRow("lock file of an older version") << QString() << 2 << QStringLiteral("empty lock") << false;
        QTest::newRow("file replaced by a link") << QString() << 2 << QStringLiteral("link") << false;
        QTest::newRow("file of another account") << QString() << 2 << QStringLiteral("chown") << false;
        // A lock that names an administrator's copy, not a writer's new file:
        // the copy is no writer's, whatever the lock says.
        QTest::newRow("lock naming HKLM.reg.backup") << QString() << 2 << QStringLiteral(".backup") << false;
        QTest::newRow("lock naming HKLM.reg.before") << QString() << 2 << QStringLiteral(".before") << false;
        QTest::newRow("lock naming HKLM.reg.broken") << QString() << 2 << QStringLiteral(".broken") << false;
        QTest::newRow("lock naming private/HKLM.reg.backup") << QString() << 1 << QStringLiteral(".backup") << false;
        QTest::newRow("lock naming a user hive's .backup") << QStringLiteral("nobody") << 1
                                                           << QStringLiteral(".backup") << false;
    }

    void deadWritersOwnFileIsRemoved()
    {
        QFETCH(QString, user);
        QFETCH(int, commit);
        QFETCH(QString, change);
        QFETCH(bool, removed);
        if (change == QLatin1String("chown") && ::geteuid() != 0)
            QSKIP("needs root to hand a file to another account");
        const bool machine = user.isEmpty();
        RegistryKey key = machine ? RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\Crash"))
                                  : RegistryKey::create(HiveUsers, user + QStringLiteral("\\Software\\Crash"));
        QVERIFY(key.isValid());
        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("old"))), long(RegSuccess));
        if (machine) {
            QCOMPARE(key.setValue(QStringLiteral("ProxyPassword"), RegistryValue::string(QStringLiteral("pw"))),
                     long(RegSuccess));
        }
        const QString hiveFile = key.hiveFilePath();
        const QString lockFile = hiveFile + QStringLiteral(".lock");
        const QStringList folders{QFileInfo(hiveFile).absolutePath(), RegistryStore::privateFolder(root())};
        auto files = [&folders] {
            QStringList all;
            for (const QString &folder : folders) {
                for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
                    all << QDir(folder).filePath(name);
            }
            return all;
        };
        const QStringList before = files();

        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            g_commitsLeft = commit;
            RegistryStore::setBeforeCommitHook(dieAtCommit);
            key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("new")));
            ::_exit(0);  // not reached
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 7);

        // What the writer left: its lock and the new file it was making.
        QStringList left = files();
        for (const QString &file : before)
            left.removeAll(file);
        QCOMPARE(left.removeAll(lockFile), 1);
        const QString deadFile = left.value(0);
        const QByteArray deadPath = QFile::encodeName(deadFile);
        if (!machine && ::geteuid() == 0 && !deadFile.isEmpty())
            QCOMPARE(QFileInfo(deadFile).ownerId(), uint(65534));  // handed to the user already
        // The file whose write the writer died in.
        const QString target = machine && commit == 1
            ? QDir(RegistryStore::privateFolder(root())).filePath(QStringLiteral("HKLM.reg"))
            : hiveFile;

        // Copies that an administrator made after the crash, beside the hive
        // file and in the private store, named as a writer's new files once were.
        QStringList copies;
        for (const QString &folder : folders) {
            if (!QFileInfo(folder).isDir())
                continue;
            for (const char *suffix : {".backup", ".before", ".broken"}) {
                copies << QDir(folder).filePath(QFileInfo(hiveFile).fileName() + QLatin1String(suffix));
                writeFile(copies.last(), "copy\n");
            }
        }
        if (change == QLatin1String("empty lock")) {
            QVERIFY(QFile::resize(lockFile, 0));
        } else if (!deadFile.isEmpty() && change == QLatin1String("link")) {
            QVERIFY(QFile::remove(deadFile));
            QVERIFY(QFile::link(copies.first(), deadFile));
        } else if (!deadFile.isEmpty() && change == QLatin1String("chown")) {
            QCOMPARE(::chown(deadPath.constData(), 65534, 65534), 0);
        } else if (change.startsWith(QLatin1Char('.'))) {
            const QString copy = target + change;
            QVERIFY(copies.contains(copy));
            writeFile(lockFile, QFile::encodeName(copy) + '\n');
        }

        // The next writer takes the dead one's lock over and clears up.
        Registry::reset();
        int removals = 0;
        {
            const RegistryWarnings warnings;
            QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("newer"))),
                     long(RegSuccess));
            removals = warnings.count("that a writer left unfinished");
        }
        for (const QString &copy : qAsConst(copies))
            QVERIFY2(readFile(copy) == "copy\n", qPrintable(copy + QStringLiteral(" was removed")));

        // The dead writer's own file, as its lock named it.
        QCOMPARE(left.size(), 1);
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(QRegularExpression::escape(target)
                                                                       + QStringLiteral("\\.new-[A-Za-z]{6}")))
                     .match(deadFile)
                     .hasMatch(),
                 qPrintable(deadFile));
        struct stat st;
        QCOMPARE(::lstat(deadPath.constData(), &st) == 0, !removed);
        QCOMPARE(removals, removed ? 1 : 0);
        QVERIFY(!QFile::exists(lockFile));
        Registry::reset();
        QCOMPARE(key.stringValue(QStringLiteral("v")), QStringLiteral("newer"));
        if (machine)
            QCOMPARE(key.stringValue(QStringLiteral("ProxyPassword")), QStringLiteral("pw"));
    }

    void readBatchKeepsOneView()
    {
        RegistryKey key = RegistryKey::create(HiveLocalMachine, QStringLiteral("SYSTEM\\Batch"));
        key.setValue(QStringLiteral("n"), RegistryValue::dword(1));
        {
            const RegistryReadBatch batch;
            QCOMPARE(key.stringValue(QStringLiteral("n")), QStringLiteral("1"));
            writeFile(key.hiveFilePath(), "[SYSTEM\\Batch]\n\"n\"=dword:2\n");  // another writer
            QCOMPARE(key.stringValue(QStringLiteral("n")), QStringLiteral("1"));
            {
                const RegistryReadBatch nested;
                QCOMPARE(key.stringValue(QStringLiteral("n")), QStringLiteral("1"));
            }
            QCOMPARE(key.stringValue(QStringLiteral("n")), QStringLiteral("1"));
        }
        QCOMPARE(key.stringValue(QStringLiteral("n")), QStringLiteral("2"));
        // A write goes on the file as it is, batch or not, and is seen.
        const RegistryReadBatch batch;
        QCOMPARE(key.stringValue(QStringLiteral("n")), QStringLiteral("2"));
        writeFile(key.hiveFilePath(), "[SYSTEM\\Batch]\n\"n\"=dword:3\n\"kept\"=dword:4\n");
        QCOMPARE(key.setValue(QStringLiteral("m"), RegistryValue::dword(5)), long(RegSuccess));
        QCOMPARE(key.stringValue(QStringLiteral("kept")), QStringLiteral("4"));
        QCOMPARE(key.stringValue(QStringLiteral("m")), QStringLiteral("5"));
    }
};

QTEST_GUILESS_MAIN(RegistryTest)
#include "registrytest.moc"
