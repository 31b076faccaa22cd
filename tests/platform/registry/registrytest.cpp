// The registry emulation: values of every type surviving a reread of the
// hive file, the two views, names without regard to case, enumeration,
// deletion, the user hives (trusted as far as their folder is, never read
// or written through a link or a folder exchanged after the look at it),
// reads bounded in size and in memory (a count that is what the tree takes,
// the hives held at once within it together) and writes that never store
// what a read refuses, writes that a crash cannot tear, the seeding from a package
// database, secret values that no other account can read (and their store
// under faults), and read batches. Every case runs in a root of its own.

#include "dpkgseed.h"
#include "otheruser.h"
#include "registry.h"
#include "registrynode.h"
#include "registrystore.h"
#include "storagefaults.h"
#include "usersession.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <iterator>
#include <fcntl.h>
#include <malloc.h>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Platform;

namespace {
std::atomic<int> g_heapTrims{0};
}

// Counts the heap trims of the whole process (the store's giving memory
// back to the system) and passes them on.
extern "C" int malloc_trim(size_t pad) __THROW
{
    using Real = int (*)(size_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "malloc_trim"));
    ++g_heapTrims;
    return real(pad);
}

namespace {

// Whether the heap is glibc's, whose counts (mallinfo2) tell what the
// program holds: not under AddressSanitizer, which keeps blocks of its own
// and freed ones in quarantine.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool GlibcHeap = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool GlibcHeap = false;
#else
constexpr bool GlibcHeap = true;
#endif
#else
constexpr bool GlibcHeap = true;
#endif

// The bytes of the heap in use: its blocks and the blocks mapped apart.
qint64 heapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

// The bytes that glibc's malloc gives a request of n bytes on a 64-bit
// machine: n and a word of its own, rounded up to 16, at least 32.
constexpr qint64 glibcBlock(qint64 n)
{
    return std::max<qint64>(32, (n + 8 + 15) / 16 * 16);
}

// The block that a text or bytes ask for: the header and every unit of
// room, its terminator's included (none when empty).
template <typename Text>
qint64 blockOfText(const Text &text)
{
    const QArrayData *data = const_cast<Text &>(text).data_ptr();
    return text.isEmpty() ? 0 : glibcBlock(qint64(sizeof(QArrayData)) + qint64(sizeof(text.at(0))) * data->alloc);
}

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

// Whether two trees hold the same keys (names, times) and values, the
// values of a key in any order.
bool sameTree(const RegistryNode &a, const RegistryNode &b)
{
    if (a.name != b.name || a.lastWriteMs != b.lastWriteMs || a.values.size() != b.values.size()
        || a.children.size() != b.children.size())
        return false;
    for (const auto &value : a.values) {
        const int at = b.valueIndex(value.first);
        if (at < 0 || b.values[size_t(at)] != value)
            return false;
    }
    for (auto i = a.children.begin(), j = b.children.begin(); i != a.children.end(); ++i, ++j) {
        if (i->first != j->first || !sameTree(*i->second, *j->second))
            return false;
    }
    return true;
}

// The count of a tree as the sizes of its keys and values give it
// (RegistryText::keyCost and valueCost), and whether the tree holds them at
// just those sizes: every name, folded name and data in a block of its own
// size (not in the room a buffer that grew kept), every list of values in
// at most twice its size.
qint64 countOf(const RegistryNode &node, bool *exact, bool isRoot = true)
{
    qint64 count = isRoot ? 0 : RegistryText::keyCost(node.name.size());
    *exact = *exact && node.name.capacity() == node.name.size() && node.values.capacity() <= 2 * node.values.size();
    for (const auto &value : node.values) {
        count += RegistryText::valueCost(value.first.size(), value.second.data.size());
        *exact = *exact && value.first.capacity() == value.first.size()
            && value.second.data.capacity() == value.second.data.size();
    }
    for (const auto &child : node.children) {
        *exact = *exact && child.first.capacity() == child.first.size();
        count += countOf(*child.second, exact, false);
    }
    return count;
}

// A tree of one key: a large binary value and a DWORD after it, its file
// exactly at the size bound (past 0) or one byte past it (past 1).
void boundTree(RegistryNode *root, int past)
{
    RegistryNode *key = root->addChild(QStringLiteral("k"), 0);
    key->values.emplace_back(QStringLiteral("b"), RegistryValue::binary("x"));
    key->values.emplace_back(QString(), RegistryValue::dword(0));
    QByteArray text;
    RegistryText::write(*root, RegistryText::Part::Whole, &text);
    // Three characters a byte more, one a letter of the name.
    const qint64 rest = RegistryText::MaxFileSize - text.size();
    key->values[0] = {QString(int(1 + rest % 3), QLatin1Char('b')),
                      RegistryValue::binary(QByteArray(int(1 + rest / 3), 'x'))};
    key->values[1].second = RegistryValue::dword(past ? 10 : 0);
}

using TreeShape = void (*)(RegistryNode *);

} // namespace

Q_DECLARE_METATYPE(TreeShape)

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

    // Trust in a user's hive comes from the folder that makes its name. In
    // the layout the registry makes (its root and HKU root's and 0755 when
    // root writes; the test's own as a normal user), a hive of its user's,
    // of root's (with one name or two: only root can have made them there)
    // or of this process's is read and written, and a write leaves any
    // other name of the file as it was. A folder that others than its owner
    // may write, a folder of another account or a link in the folder's
    // place refuses every hive in it, with a line for each; so does a hive
    // that is a symbolic link, not a regular file, or a file of another
    // user, with a line that says which. What is refused is neither read nor
    // written, stays as it was, and is told once while it stays.
    void userHiveTrustComesFromItsFolder_data()
    {
        QTest::addColumn<QString>("folder");  // a mode, "a user's" (0755) or "a link" (to one of 0755)
        QTest::addColumn<QString>("hive");
        QTest::addColumn<QString>("line");    // empty: the hive is used
        const QString folderRefused = QStringLiteral("no hive in it is read or written");
        const QString its = QStringLiteral("its user's");
        QTest::newRow("its user's") << "0755" << its << QString();
        QTest::newRow("root's, one name") << "0755" << "root's" << QString();
        QTest::newRow("root's, a second name of a file elsewhere") << "0755" << "a second name" << QString();
        QTest::newRow("another user's") << "0755" << "another user's"
                                        << "belongs to another account than its user, root or this process;";
        QTest::newRow("a symbolic link") << "0755" << "a symbolic link" << "is a symbolic link;";
        QTest::newRow("a named pipe") << "0755" << "a named pipe" << "is not a regular file;";
        QTest::newRow("folder writable by its group") << "0775" << its << folderRefused;
        QTest::newRow("folder writable by others") << "0757" << its << folderRefused;
        QTest::newRow("folder writable by all, sticky") << "1777" << its << folderRefused;
        QTest::newRow("root's hive, folder writable by its group") << "0775" << "root's" << folderRefused;
        QTest::newRow("a second name, folder writable by others") << "0757" << "a second name" << folderRefused;
        QTest::newRow("folder of a user") << "a user's" << its << folderRefused;
        QTest::newRow("a link in the folder's place") << "a link" << its << folderRefused;
    }

    void userHiveTrustComesFromItsFolder()
    {
        QFETCH(QString, folder);
        QFETCH(QString, hive);
        QFETCH(QString, line);
        const bool asRoot = ::geteuid() == 0;
        if (!asRoot && (hive == QLatin1String("root's") || hive == QLatin1String("another user's")
                        || folder == QLatin1String("a user's")))
            QSKIP("needs root to give a file or a folder to another account");
        QCOMPARE(::chmod(QFile::encodeName(root()).constData(), 0755), 0);
        RegistryKey key = RegistryKey::create(HiveUsers, QStringLiteral("nobody\\Software\\Mine"));
        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("hive"))), long(RegSuccess));
        const RegistryKey second = RegistryKey::create(HiveUsers, QStringLiteral("second-hive\\Software"));
        QVERIFY(second.isValid());
        const QString hivePath = key.hiveFilePath();
        const QByteArray hiveName = QFile::encodeName(hivePath);
        const QString folderPath = QFileInfo(hivePath).absolutePath();
        const QByteArray folderName = QFile::encodeName(folderPath);
        struct stat made = {};
        QCOMPARE(::stat(folderName.constData(), &made), 0);
        QCOMPARE(made.st_mode & 07777, mode_t(0755));
        QCOMPARE(made.st_uid, ::geteuid());
        if (asRoot)
            QCOMPARE(QFileInfo(hivePath).ownerId(), uint(65534));  // handed to its user

        // A file of this process's (root's) elsewhere, for the hive to name.
        const QString elsewhere = QDir(root()).filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        const QString target = QDir(elsewhere).filePath(QStringLiteral("target"));
        const QByteArray targetName = QFile::encodeName(target);
        const QByteArray plantedText = "[Software\\Mine]\n\"v\"=sz:\"planted\"\n";
        writeFile(target, plantedText);
        QCOMPARE(::chmod(targetName.constData(), 0600), 0);
        if (hive != QLatin1String("its user's"))
            QCOMPARE(::unlink(hiveName.constData()), 0);
        if (hive == QLatin1String("root's") || hive == QLatin1String("another user's")) {
            writeFile(hivePath, plantedText);
            QCOMPARE(::chmod(hiveName.constData(), 0600), 0);
            if (hive == QLatin1String("another user's"))
                QCOMPARE(::chown(hiveName.constData(), 4242, 4242), 0);
        } else if (hive == QLatin1String("a second name")) {
            QCOMPARE(::link(targetName.constData(), hiveName.constData()), 0);
        } else if (hive == QLatin1String("a symbolic link")) {
            QCOMPARE(::symlink(targetName.constData(), hiveName.constData()), 0);
        } else if (hive == QLatin1String("a named pipe")) {
            QCOMPARE(::mkfifo(hiveName.constData(), 0600), 0);
        }
        if (folder == QLatin1String("a user's")) {
            QCOMPARE(::chown(folderName.constData(), 65534, 65534), 0);
        } else if (folder == QLatin1String("a link")) {
            const QByteArray real = folderName + ".real";
            QCOMPARE(::rename(folderName.constData(), real.constData()), 0);
            QCOMPARE(::symlink(real.constData(), folderName.constData()), 0);
        } else {
            QCOMPARE(::chmod(folderName.constData(), mode_t(folder.toUInt(nullptr, 8))), 0);
        }
        Registry::reset();
        struct stat before = {};
        QCOMPARE(::lstat(hiveName.constData(), &before), 0);
        const QByteArray hiveText = S_ISREG(before.st_mode) ? readFile(hivePath) : QByteArray();
        struct stat targetBefore = {};
        QCOMPARE(::stat(targetName.constData(), &targetBefore), 0);

        const RegistryWarnings warnings;
        RegistryValue value;
        const long read = key.queryValue(QStringLiteral("v"), &value);
        const long written = key.setValue(QStringLiteral("w"), RegistryValue::dword(1));
        long created = RegSuccess;
        RegistryKey::create(HiveUsers, QStringLiteral("nobody\\Software\\Other"), KeyAllAccess, &created);
        long secondRead = RegSuccess;
        RegistryKey::open(HiveUsers, QStringLiteral("second-hive\\Software"), KeyRead, &secondRead);

        // What the hive's other name, if any, names stays as it was.
        QCOMPARE(readFile(target), plantedText);
        struct stat targetAfter = {};
        QCOMPARE(::stat(targetName.constData(), &targetAfter), 0);
        QCOMPARE(targetAfter.st_ino, targetBefore.st_ino);
        QCOMPARE(targetAfter.st_mtim.tv_nsec, targetBefore.st_mtim.tv_nsec);
        if (line.isEmpty()) {
            QCOMPARE(read, long(RegSuccess));
            QCOMPARE(value.toString(),
                     hive == QLatin1String("its user's") ? QStringLiteral("hive") : QStringLiteral("planted"));
            QCOMPARE(written, long(RegSuccess));
            QCOMPARE(created, long(RegSuccess));
            QCOMPARE(secondRead, long(RegSuccess));
            Registry::reset();
            QCOMPARE(key.stringValue(QStringLiteral("w")), QStringLiteral("1"));
            struct stat after = {};
            QCOMPARE(::lstat(hiveName.constData(), &after), 0);
            QVERIFY(S_ISREG(after.st_mode));
            QCOMPARE(after.st_nlink, nlink_t(1));  // a new file under the hive's name
            QCOMPARE(after.st_mode & 07777, mode_t(0600));
            QCOMPARE(after.st_uid, asRoot ? uid_t(65534) : ::geteuid());
            QCOMPARE(warnings.count("Registry:"), 0);
            return;
        }
        QCOMPARE(read, long(RegAccessDenied));
        QCOMPARE(written, long(RegAccessDenied));
        QCOMPARE(created, long(RegAccessDenied));
        // A refused folder refuses every hive in it, each told once.
        const bool folderRefused = folder != QLatin1String("0755");
        QCOMPARE(secondRead, folderRefused ? long(RegAccessDenied) : long(RegSuccess));
        QCOMPARE(warnings.count(qPrintable(line)), folderRefused ? 2 : 1);
        QCOMPARE(warnings.count("Registry:"), folderRefused ? 2 : 1);
        struct stat after = {};
        QCOMPARE(::lstat(hiveName.constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        if (S_ISREG(after.st_mode))
            QCOMPARE(readFile(hivePath), hiveText);
        QCOMPARE(QDir(QFileInfo(hivePath).absolutePath())
                     .entryList({QStringLiteral("*.lock"), QStringLiteral("*.new-*")}, QDir::Files | QDir::Hidden),
                 QStringList());
    }

    // The folder of the user hives exchanged, again and again, with a folder
    // that others may write holding a hive of the same name (of its user's,
    // as a user would plant it), while the registry reads and writes the
    // hive. Whatever moment an exchange falls on, the folder checked is the
    // folder read and written (its descriptor), so no read shows the
    // planted hive and nothing is written into its folder. The registry
    // root here is one the test may write, so the exchange can be made; the
    // product's is root's, where no user can make it.
    void exchangedHiveFolderIsNeverUsed()
    {
        QCOMPARE(::chmod(QFile::encodeName(root()).constData(), 0755), 0);
        RegistryKey key = RegistryKey::create(HiveUsers, QStringLiteral("nobody\\Software\\Mine"));
        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::string(QStringLiteral("hive"))), long(RegSuccess));
        const QByteArray folder = QFile::encodeName(QFileInfo(key.hiveFilePath()).absolutePath());
        const QString plantedFolder = QDir(root()).filePath(QStringLiteral("planted"));
        const QByteArray planted = QFile::encodeName(plantedFolder);
        QCOMPARE(::mkdir(planted.constData(), 0777), 0);
        QCOMPARE(::chmod(planted.constData(), 0777), 0);
        const QString plantedHive = QDir(plantedFolder).filePath(QStringLiteral("nobody.reg"));
        const QByteArray plantedText = "[Software\\Mine]\n\"v\"=sz:\"planted\"\n";
        writeFile(plantedHive, plantedText);
        if (::geteuid() == 0)
            QCOMPARE(::chown(QFile::encodeName(plantedHive).constData(), 65534, 65534), 0);
        struct stat realBefore = {};
        struct stat plantedBefore = {};
        QCOMPARE(::stat(folder.constData(), &realBefore), 0);
        QCOMPARE(::stat(QFile::encodeName(plantedHive).constData(), &plantedBefore), 0);

        auto exchange = [&] {
            return ::renameat2(AT_FDCWD, folder.constData(), AT_FDCWD, planted.constData(), RENAME_EXCHANGE) == 0;
        };
        if (!exchange()) {
            if (errno == EINVAL || errno == ENOSYS)
                QSKIP("the file system of the temporary folder cannot exchange two names");
            QFAIL(qPrintable(QString::fromLocal8Bit(std::strerror(errno))));
        }
        QVERIFY(exchange());

        std::atomic<bool> stop{false};
        std::atomic<int> exchanges{0};
        std::atomic<int> exchangeFault{0};
        std::thread exchanger([&] {
            while (!stop.load()) {
                if (!exchange()) {
                    exchangeFault = errno;
                    return;
                }
                ++exchanges;
            }
        });
        const RegistryWarnings warnings;
        int leaks = 0;     // reads that showed the planted hive
        int hiveReads = 0;
        int refused = 0;   // reads that met the planted folder
        int written = 0;
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; !exchangeFault && clock.elapsed() < 60000
             && (round < 2000 || exchanges.load() < 200 || hiveReads == 0 || refused == 0 || written == 0);
             ++round) {
            Registry::reset();  // every read opens the folder and the file again
            RegistryValue value;
            const long read = key.queryValue(QStringLiteral("v"), &value);
            if (read == RegSuccess && value.toString() == QLatin1String("planted"))
                ++leaks;
            else if (read == RegSuccess)
                ++hiveReads;
            else if (read == RegAccessDenied)
                ++refused;
            if (round % 32 == 0
                && key.setValue(QStringLiteral("n"), RegistryValue::dword(quint32(round))) == RegSuccess)
                ++written;
        }
        stop = true;
        exchanger.join();
        QCOMPARE(exchangeFault.load(), 0);
        struct stat now = {};
        QCOMPARE(::stat(folder.constData(), &now), 0);
        if (now.st_ino != realBefore.st_ino)
            QVERIFY(exchange());  // each name back at its folder
        QVERIFY2(leaks == 0, qPrintable(QStringLiteral("%1 reads of the planted hive").arg(leaks)));
        QVERIFY(hiveReads > 0 && refused > 0 && written > 0);

        // Nothing was written into the planted folder, and the hive holds
        // what was written into it only.
        QCOMPARE(QDir(plantedFolder).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{QStringLiteral("nobody.reg")});
        struct stat plantedAfter = {};
        QCOMPARE(::stat(QFile::encodeName(plantedHive).constData(), &plantedAfter), 0);
        QCOMPARE(plantedAfter.st_ino, plantedBefore.st_ino);
        QCOMPARE(plantedAfter.st_mtim.tv_nsec, plantedBefore.st_mtim.tv_nsec);
        QCOMPARE(readFile(plantedHive), plantedText);
        const QByteArray hiveText = readFile(key.hiveFilePath());
        QVERIFY2(!hiveText.contains("planted") && hiveText.contains("\"v\"=sz:\"hive\""), hiveText.constData());
        // What was refused was told as a refused folder, nothing else.
        QCOMPARE(warnings.count("Registry:"), warnings.count("no hive in it is read or written"));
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

    // A hive is read within bounds that keep the memory it takes bounded,
    // not only its bytes on disk. Past the count of what its keys and values
    // take (one-line keys, one long string, values of long names, one key
    // name as long as the file), the read stops there and the hive reads as
    // empty, with a line, and is not written; a key line deeper than 512
    // levels is left out with a line. The file stays as it was, and the
    // heap that the refused read took is given back to the system.
    void hivePastTheReadBoundsIsRefused_data()
    {
        QTest::addColumn<QByteArray>("shape");
        QTest::addColumn<QString>("line");
        const QString tooMany = QStringLiteral("holds more keys and values than a hive may");
        QTest::newRow("one-line keys") << QByteArray("keys") << tooMany;
        QTest::newRow("one long string") << QByteArray("string") << tooMany;
        QTest::newRow("values of long names") << QByteArray("names") << tooMany;
        QTest::newRow("one key name of mixed case") << QByteArray("key name") << tooMany;
        QTest::newRow("a key too deep") << QByteArray("deep") << QStringLiteral("key deeper than 512 levels");
    }

    void hivePastTheReadBoundsIsRefused()
    {
        QFETCH(QByteArray, shape);
        QFETCH(QString, line);
        using namespace RegistryText;
        QByteArray text = "[Fine]\n\"x\"=dword:1\n";
        if (shape == "keys") {
            // One key past the bound; names of 200 characters, so that there
            // are fewer keys to make: "[k0000000xx...x]".
            constexpr int Name = 200;
            const qint64 keys = MaxTreeCost / keyCost(Name) + 1;
            const int start = text.size();
            text.resize(start + int(keys) * (Name + 3));
            char *out = text.data() + start;
            for (qint64 i = 0; i < keys; ++i, out += Name + 3) {
                std::memset(out, 'x', Name + 3);
                std::snprintf(out, 10, "[k%07d", int(i));
                out[9] = 'x';
                out[Name + 1] = ']';
                out[Name + 2] = '\n';
            }
        } else if (shape == "string") {
            // Within the size bound, its data (two bytes a character) past the count.
            const int characters = int(MaxFileSize) - 64;
            QVERIFY(keyCost(3) + valueCost(1, 2 * characters + 2) > MaxTreeCost);
            text += "[Big]\n\"s\"=sz:\"" + QByteArray(characters, 'x') + "\"\n";
        } else if (shape == "names") {
            // One value past the count: names of 1 013 characters, each in a
            // block of 2 064 bytes.
            constexpr int Name = 1013;
            const qint64 values = MaxTreeCost / valueCost(Name, 4) + 1;
            text += "[Names]\n";
            text.reserve(int(values * (Name + 12)));
            for (qint64 i = 0; i < values; ++i)
                text += '"' + QByteArray::number(i).leftJustified(Name, 'n') + "\"=dword:1\n";
        } else if (shape == "key name") {
            // A name of a third of its bytes (the fewest characters that
            // UTF-8 bytes decode to) is within the count; this one and its
            // folded copy (four bytes a character) are not.
            QByteArray name(int(MaxFileSize) - 64, 'a');
            for (int i = 0; i < name.size(); i += 2)
                name[i] = 'B';
            QVERIFY(keyCost(name.size() / 3) < MaxTreeCost && keyCost(name.size()) > MaxTreeCost);
            text += '[' + name + "]\n\"v\"=dword:1\n";
        } else {
            text += "[a";
            for (int depth = 1; depth <= MaxKeyDepth; ++depth)
                text += "\\a";
            text += "]\n\"deep\"=dword:1\n[Also\\Fine]\n";
        }
        QVERIFY(text.size() <= MaxFileSize);
        const QString hive = QDir(root()).filePath(QStringLiteral("HKLM.reg"));
        writeFile(hive, text);
        text = QByteArray();
        struct stat before = {};
        QCOMPARE(::stat(QFile::encodeName(hive).constData(), &before), 0);

        const RegistryWarnings warnings;
        const int trims = g_heapTrims;
        long error = RegSuccess;
        const RegistryKey fine = RegistryKey::open(HiveLocalMachine, QStringLiteral("Fine"), KeyRead, &error);
        RegistryKey top = RegistryKey::open(HiveLocalMachine, QString(), KeyAllAccess);
        QVERIFY(top.isValid());
        QCOMPARE(top.setValue(QStringLiteral("w"), RegistryValue::dword(1)), long(RegBadDatabase));
        QCOMPARE(warnings.count(qPrintable(line)), 1);
        // What the refused read made is given back to the system, once; a
        // read that keeps its tree gives nothing back.
        QCOMPARE(g_heapTrims - trims, shape == "deep" ? 0 : 1);
        if (shape == "deep") {
            // The rest is read; the deep key and its value are left out.
            QCOMPARE(error, long(RegSuccess));
            QCOMPARE(fine.stringValue(QStringLiteral("x")), QStringLiteral("1"));
            QVERIFY(RegistryKey::open(HiveLocalMachine, QStringLiteral("Also\\Fine")).isValid());
            QVERIFY(!RegistryKey::open(HiveLocalMachine, QStringLiteral("a")).isValid());
        } else {
            QCOMPARE(error, long(RegFileNotFound));
            QCOMPARE(top.subKeyNames(), QStringList());
        }
        struct stat after = {};
        QCOMPARE(::stat(QFile::encodeName(hive).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_size, before.st_size);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }

    // A write never leaves a file that a read refuses: one that would pass
    // the size bound (every key is written with its whole path and its
    // time, so a small file of deep keys can write out large) or the count
    // of what its keys and values take is not written, with a line, the
    // file left as it was and the change gone (the tree as changed is not
    // kept, and its memory is given back); one just within the count is
    // written and read back whole.
    void writeNeverStoresWhatAReadRefuses_data()
    {
        QTest::addColumn<QByteArray>("shape");
        QTest::addColumn<int>("characters");  // of the string value written
        QTest::addColumn<int>("name");        // the characters of its name
        QTest::addColumn<QString>("line");  // empty: written
        const QString past = QStringLiteral("more keys and values than a read takes");
        QTest::newRow("text past the size bound") << QByteArray("deep keys") << 2 << 1
                                                  << QStringLiteral("a hive file of more than 64 MiB");
        QTest::newRow("count just within the bound") << QByteArray("string") << 2 << 1 << QString();
        QTest::newRow("count past the bound") << QByteArray("string") << 400 << 1 << past;
        QTest::newRow("a long name within the count") << QByteArray("string") << 2 << 300 << QString();
        QTest::newRow("a long name past the count") << QByteArray("string") << 2 << 330 << past;
    }

    void writeNeverStoresWhatAReadRefuses()
    {
        QFETCH(QByteArray, shape);
        QFETCH(int, characters);
        QFETCH(int, name);
        QFETCH(QString, line);
        using namespace RegistryText;
        const QString valueName(name, QLatin1Char('w'));
        QByteArray text;
        if (shape == "deep keys") {
            // 40 chains of 300 keys of 100 letters: about 1 MB, 180 MB written.
            for (int chain = 0; chain < 40; ++chain) {
                text += "[c" + QByteArray::number(chain);
                for (int depth = 1; depth < 300; ++depth)
                    text += '\\' + QByteArray(100, char('a' + depth % 26));
                text += "]\n";
            }
        } else {
            // A string (two bytes of data a character) 768 bytes short of
            // the count, to within the step of a heap block: a string of two
            // characters fits, one of 400 does not (and its text is within
            // the size bound), nor one of a name of 330.
            int bulk = int((MaxTreeCost - 768 - keyCost(3) - valueCost(1, 2)) / 2);
            while (keyCost(3) + valueCost(1, 2 * bulk + 2) > MaxTreeCost - 768)
                --bulk;
            const qint64 left = MaxTreeCost - keyCost(3) - valueCost(1, 2 * bulk + 2);
            QVERIFY(left >= 768 && left < 768 + 16);
            const qint64 adds = valueCost(name, 2 * characters + 2);
            QVERIFY(line.isEmpty() ? adds <= 768 : adds > 768 + 16);
            text = "[Big]\n\"s\"=sz:\"" + QByteArray(bulk, 'x') + "\"\n";
        }
        const QString hive = QDir(root()).filePath(QStringLiteral("HKLM.reg"));
        writeFile(hive, text);
        struct stat before = {};
        QCOMPARE(::stat(QFile::encodeName(hive).constData(), &before), 0);

        const RegistryWarnings warnings;
        const RegistryValue string = RegistryValue::string(QString(characters, QLatin1Char('w')));
        const qint64 heldBefore = heapInUse();
        RegistryKey top = RegistryKey::open(HiveLocalMachine, QString(), KeyAllAccess | KeyWow64_64Key);
        QVERIFY(top.isValid());
        const QStringList keys = top.subKeyNames();
        const int trims = g_heapTrims;
        const long written = top.setValue(valueName, string);
        RegistryValue value;
        if (line.isEmpty()) {
            QCOMPARE(written, long(RegSuccess));
            Registry::reset();
            QCOMPARE(top.queryValue(valueName, &value), long(RegSuccess));
            QCOMPARE(value, string);
            QCOMPARE(top.subKeyNames(), keys);
            QCOMPARE(top.openSubKey(QStringLiteral("Big")).queryValue(QStringLiteral("s"), &value), long(RegSuccess));
            QCOMPARE(warnings.count("Registry:"), 0);
            return;
        }
        QCOMPARE(written, long(RegWriteFault));
        QCOMPARE(warnings.count(qPrintable(line)), 1);
        QCOMPARE(warnings.count("Registry:"), 1);
        // Nothing of the changed tree is kept: the heap holds what it held
        // before the hive was read, and what the write took is given back.
        if (GlibcHeap)
            QVERIFY2(heapInUse() - heldBefore < 1024 * 1024, qPrintable(QString::number(heapInUse() - heldBefore)));
        QCOMPARE(g_heapTrims - trims, 1);
        QVERIFY(readFile(hive) == text);
        struct stat after = {};
        QCOMPARE(::stat(QFile::encodeName(hive).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(QDir(root()).entryList({QStringLiteral("HKLM.reg*")}, QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("HKLM.reg")});
        // The change is gone with the write; the hive reads as it was.
        QCOMPARE(top.queryValue(valueName, &value), long(RegFileNotFound));
        QCOMPARE(top.subKeyNames(), keys);
    }

    // What a write counts (its file's size, and what reading the file back
    // takes) is what a read of its text counts, and the read makes the tree
    // written, whatever the tree's shape; the machine hive's two files (the
    // readable one, and the private store with the keys above each secret
    // value) are counted together. A file of exactly the size bound is
    // written, one a byte longer is not, and a text past it is given up as
    // it passes the bound (what is made of it stays within it).
    void writeAndReadCountAlike_data()
    {
        QTest::addColumn<TreeShape>("shape");
        QTest::addColumn<int>("size");  // of the file; 0: refused, -1: any within the bound
        const auto row = [](const char *name, TreeShape shape, qint64 size = -1) {
            QTest::newRow(name) << shape << int(size);
        };
        row("512 deep, a secret at the bottom", [](RegistryNode *node) {
            for (int depth = 0; depth < RegistryText::MaxKeyDepth; ++depth)
                node = node->addChild(QStringLiteral("k%1").arg(depth), depth);
            node->values.emplace_back(QStringLiteral("Password"), RegistryValue::string(QStringLiteral("s")));
        });
        row("long names", [](RegistryNode *root) {
            root->addChild(QString(255, QLatin1Char('n')), 1)
                ->values.emplace_back(QString(16000, QLatin1Char('v')), RegistryValue::dword(1));
        });
        row("data of every form", [](RegistryNode *root) {
            const RegistryValue values[] = {
                RegistryValue::binary(QByteArray("\0\xff", 2)), RegistryValue::binary(QByteArray()),
                RegistryValue::raw(0, "z"), RegistryValue::raw(0, QByteArray()), RegistryValue::string(QString()),
                RegistryValue::raw(RegSz, "abc"), RegistryValue::raw(RegSz, QByteArray("a\0\0\0b\0\0\0", 8)),
                RegistryValue::multiString({}), RegistryValue::raw(RegMultiSz, QByteArray()),
                RegistryValue::qword(~0ull), RegistryValue::expandString(QStringLiteral("%a%"))};
            RegistryNode *key = root->addChild(QStringLiteral("d"), -62135596800000);  // 0001-01-01
            for (const RegistryValue &value : values)
                key->values.emplace_back(QStringLiteral("v%1").arg(key->values.size()), value);
            key->values.emplace_back(QStringLiteral("Token"), RegistryValue::raw(RegSz, "odd"));
        });
        // Texts in value names and data, and in key names (no control characters
        // or backslashes there).
        static const auto texts = [](RegistryNode *root, const QString &text, const QString &keyName) {
            RegistryNode *key = root->addChild(keyName, 253402300799999);  // 9999-12-31T23:59:59.999
            key->values.emplace_back(text, RegistryValue::string(text));
            key->values.emplace_back(text + QLatin1String("Secret"), RegistryValue::multiString({text, text}));
        };
        row("escapes", [](RegistryNode *root) {
            texts(root, QStringLiteral("\n\t\"\\\x01\x7f"), QStringLiteral("\"\x7f]"));
        });
        row("byte order mark", [](RegistryNode *root) { texts(root, QChar(0xfeff), QChar(0xfeff)); });
        row("lone surrogates", [](RegistryNode *root) {
            const QString lone = QChar(0xd800) + QStringLiteral("a") + QChar(0xdc00);
            texts(root, lone + QChar(0xdbff), QStringLiteral("k"));
            texts(root, QChar(0xdfff) + lone, QStringLiteral("l"));
        });
        row("a lone surrogate in a key name", [](RegistryNode *root) {
            texts(root, QStringLiteral("v"), QChar(0xd800) + QStringLiteral("a"));
        });
        // Names and data of every length up to a few heap blocks, and long
        // ones whose block is just past a power of two (kept in a buffer
        // that grows by doubling, they would take twice the block).
        row("names and data across block sizes", [](RegistryNode *root) {
            RegistryNode *key = root->addChild(QStringLiteral("Sizes"), 1);
            for (const int size : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 20, 40, 1012, 1013, 1014, 70000}) {
                RegistryNode *child = key->addChild(QString(size, QLatin1Char('K')) + QLatin1Char('a'), 2);
                child->values.emplace_back(QString(size, QLatin1Char('V')), RegistryValue::dword(1));
                child->values.emplace_back(QStringLiteral("s"), RegistryValue::string(QString(size, QLatin1Char('s'))));
                child->values.emplace_back(QStringLiteral("b"), RegistryValue::binary(QByteArray(size, 'b')));
                child->values.emplace_back(QStringLiteral("m"),
                                           RegistryValue::multiString({QString(size, QLatin1Char('m')), QStringLiteral("n")}));
            }
        });
        row("many values of a key, names in mixed case", [](RegistryNode *root) {
            RegistryNode *key = root->addChild(QStringLiteral("MANY") + QChar(0x00c4), 3);
            for (int i = 0; i < 100; ++i)
                key->values.emplace_back(QStringLiteral("Value%1").arg(i) + QChar(0x00c4 + i % 3),
                                         RegistryValue::dword(quint32(i)));
        });
        row("at the size bound", [](RegistryNode *root) { boundTree(root, 0); }, RegistryText::MaxFileSize);
        row("a byte past it", [](RegistryNode *root) { boundTree(root, 1); }, 0);
        // Characters written wider than one byte: their text passes the
        // bound though their number does not.
        row("control characters past it (six bytes each)", [](RegistryNode *root) {
            root->addChild(QStringLiteral("k"), 1)
                ->values.emplace_back(QStringLiteral("c"), RegistryValue::string(QString(12000000, QChar(1))));
        }, 0);
        row("characters of three bytes past it", [](RegistryNode *root) {
            root->addChild(QStringLiteral("k"), 1)
                ->values.emplace_back(QStringLiteral("u"), RegistryValue::string(QString(25000000, QChar(0x4e00))));
        }, 0);
    }

    void writeAndReadCountAlike()
    {
        QFETCH(TreeShape, shape);
        QFETCH(int, size);
        using namespace RegistryText;
        RegistryNode tree;
        shape(&tree);
        for (const bool machine : {false, true}) {
            QByteArray text;
            qint64 written = 0;
            const WriteResult made = write(tree, machine ? Part::Public : Part::Whole, &text, &written);
            QCOMPARE(made, size != 0 ? WriteResult::Written : WriteResult::TooLarge);
            if (size == 0) {
                // Refused as it grows past the bound, not once it is whole.
                QVERIFY2(text.size() <= MaxFileSize + 1024 * 1024, qPrintable(QString::number(text.size())));
                continue;
            }
            QVERIFY(size > 0 ? text.size() == size : text.size() <= MaxFileSize);
            RegistryNode back;
            qint64 read = 0;
            QCOMPARE(RegistryText::read(text, &back, nullptr, &read), ReadResult::Whole);
            bool exact = true;
            QCOMPARE(read, countOf(back, &exact));
            QVERIFY(exact);
            if (machine) {
                QCOMPARE(write(tree, Part::Private, &text, &written), WriteResult::Written);
                RegistryNode secrets;
                QCOMPARE(RegistryText::read(text, &secrets, nullptr, &read), ReadResult::Whole);
                std::function<void(RegistryNode *, const RegistryNode &)> add = [&add](RegistryNode *to,
                                                                                      const RegistryNode &from) {
                    to->values.insert(to->values.end(), from.values.begin(), from.values.end());
                    for (const auto &child : from.children)
                        add(to->childOrAdd(child.second->name, 0), *child.second);
                };
                add(&back, secrets);
            }
            QCOMPARE(read, written);
            QEXPECT_FAIL("a lone surrogate in a key name", "a key line has no escapes: a lone surrogate is written as '?'",
                         Continue);
            QVERIFY(sameTree(back, tree));
        }
    }

    // The count of a key and of a value is what the heap blocks that a
    // read made of them take by glibc's rule (glibcBlock), with the sizes
    // they asked for: a key's node, its entry in its parent's map, its name
    // and its case-folded name, over the share of the lists that the count
    // gives it (a pointer in its parent's list in name order, and 24 bytes
    // for each of its own two lists, at least what a list's block takes
    // over its entries); a value's name and data, over its entry in its
    // key's list twice (which holds at most twice its entries). Names and
    // data of many lengths across block sizes.
    void countsAreTheHeapBlocksOfARead()
    {
        using namespace RegistryText;
        QList<int> sizes;
        for (int size = 1; size <= 40; ++size)
            sizes << size;
        sizes << 100 << 255;
        QByteArray text;
        for (const int size : qAsConst(sizes)) {
            const QByteArray tail(size - 1, 'k');
            QByteArray bytes = "1";
            while (bytes.size() < 2 * size - 1)
                bytes += ",1";
            text += "[K" + tail + "]\n@=sz:\"" + tail + "\"\n\"V" + tail + "\"=hex:" + bytes + "\n\"N" + tail
                + "\"=dword:1\n";
        }
        RegistryNode root;
        qint64 count = 0;
        QCOMPARE(read(text, &root, nullptr, &count), ReadResult::Whole);
        QCOMPARE(int(root.children.size()), sizes.size());
        constexpr qint64 ListOverhead = 24;
        for (const auto &entry : root.children) {
            const RegistryNode &key = *entry.second;
            const qint64 blocks = glibcBlock(sizeof(RegistryNode))
                + glibcBlock(sizeof(std::_Rb_tree_node_base) + sizeof(entry)) + blockOfText(key.name)
                + blockOfText(entry.first);
            QCOMPARE(keyCost(key.name.size()), blocks + qint64(sizeof(void *)) + 2 * ListOverhead);
            QCOMPARE(key.values.size(), size_t(3));
            for (const auto &value : key.values) {
                QCOMPARE(valueCost(value.first.size(), value.second.data.size()),
                         blockOfText(value.first) + blockOfText(value.second.data) + 2 * qint64(sizeof(value)));
            }
            QVERIFY(key.values.capacity() <= 2 * key.values.size());
        }
    }

    // A read counts with it what its caller holds besides (the trees of
    // other hives), and asks for that to be given back only where its count
    // would pass the bound: a name or data that needs the room is decoded
    // whole once it is given, the name of a key that is there needs none,
    // the read makes the tree it makes alone, and no more is given back
    // than the count needs. A text of each kind of item; the caller holds
    // pieces of a quarter of the text's count, and has to give back none,
    // one or three of them.
    void readAsksForRoomOnlyWhenItNeedsIt_data()
    {
        QTest::addColumn<QByteArray>("text");
        constexpr int Long = 1 << 20;
        QByteArray mixed(Long, 'k');
        for (int i = 0; i < Long; i += 2)
            mixed[i] = 'K';
        QByteArray hex = "[K]\n\"b\"=hex:";
        for (int i = 0; i < Long; ++i)
            hex += "0f,";
        QByteArray many;
        for (int i = 0; i < 5000; ++i)
            many += "[Key" + QByteArray::number(i) + "]\n@=dword:1\n\"Name\"=sz:\"value\"\n\"B\"=hex:01,02\n";
        QTest::newRow("a long string") << "[K]\n\"s\"=sz:\"" + QByteArray(Long, 's') + "\"\n";
        QTest::newRow("a long value name") << "[K]\n\"" + QByteArray(Long, 'n') + "\"=dword:1\n";
        QTest::newRow("a long key name of mixed case") << "[K\\" + mixed + "]\n";
        QTest::newRow("long hex data") << hex + "0f\n";
        QTest::newRow("long multi-strings") << "[K]\n\"m\"=multi:\"" + QByteArray(Long, 'm') + "\",\"\",\""
                + QByteArray(Long, 'n') + "\"\n";
        QTest::newRow("many keys and values") << many;
        QTest::newRow("a key named again after another")
            << QByteArray("[Again]\n@=dword:1\n[Other]\n@=dword:1\n[AGAIN]\n\"v\"=dword:2\n");
    }

    void readAsksForRoomOnlyWhenItNeedsIt()
    {
        QFETCH(QByteArray, text);
        using namespace RegistryText;
        RegistryNode alone;
        qint64 count = 0;
        QCOMPARE(read(text, &alone, nullptr, &count), ReadResult::Whole);
        const qint64 piece = count / 4;
        for (const int needed : {0, 1, 3}) {
            // Held: what leaves the text just its room, and over that
            // more than needed - 1 pieces give back.
            const qint64 held = MaxTreeCost - count + (needed == 0 ? 0 : (needed - 1) * piece + 1);
            std::vector<qint64> pieces(size_t(held / piece), piece);
            pieces.push_back(held % piece);
            int asked = 0;
            const GiveBack giveBack = [&] { return size_t(asked) < pieces.size() ? pieces[size_t(asked++)] : 0; };
            RegistryNode tree;
            qint64 cost = held;
            QCOMPARE(read(text, &tree, nullptr, &cost, giveBack), ReadResult::Whole);
            QCOMPARE(asked, needed);
            QCOMPARE(cost, held - needed * piece + count);
            QVERIFY(sameTree(tree, alone));
        }
    }

    // A key's time is read when a write can write it back: its UTC form
    // within years 1 to 9999. Any other is an unreadable key line, so that
    // no write after the read leaves a file that the next read refuses.
    void keyTimesReadAreWrittenBack_data()
    {
        QTest::addColumn<QByteArray>("time");
        QTest::addColumn<bool>("readable");
        QTest::newRow("first moment") << QByteArray("0001-01-01T00:00:00.000Z") << true;
        QTest::newRow("last moment") << QByteArray("9999-12-31T23:59:59.999Z") << true;
        QTest::newRow("last moment west") << QByteArray("9999-12-31T18:59:59.999-05:00") << true;
        QTest::newRow("past the last") << QByteArray("9999-12-31T23:00:00.000-05:00") << false;
        QTest::newRow("before the first") << QByteArray("0001-01-01T00:00:00.000+01:00") << false;
    }

    void keyTimesReadAreWrittenBack()
    {
        QFETCH(QByteArray, time);
        QFETCH(bool, readable);
        using namespace RegistryText;
        RegistryNode tree;
        QStringList errors;
        qint64 cost = 0;
        QCOMPARE(read("[k] " + time + "\n\"v\"=dword:1\n", &tree, &errors, &cost),
                 readable ? ReadResult::Whole : ReadResult::LinesLeftOut);
        QCOMPARE(errors.filter(QStringLiteral("line 1: unreadable key line")).size(), readable ? 0 : 1);
        QByteArray text;
        QCOMPARE(write(tree, Part::Whole, &text), WriteResult::Written);
        RegistryNode back;
        QCOMPARE(read(text, &back, &errors, &cost), ReadResult::Whole);
        QCOMPARE(bool(back.child(QStringLiteral("k"))), readable);
        if (readable)
            QCOMPARE(back.child(QStringLiteral("k"))->lastWriteMs,
                     QDateTime::fromString(QString::fromLatin1(time), Qt::ISODateWithMs).toMSecsSinceEpoch());
    }

    // A key deeper than a read takes (512 levels) is not created, in one
    // step or below a key that is; one at the bound is, and reads back.
    void keysDeeperThanAReadTakesAreNotCreated()
    {
        QStringList names;
        for (int depth = 0; depth < RegistryText::MaxKeyDepth; ++depth)
            names << QStringLiteral("k%1").arg(depth);
        const QString deepest = names.join(QLatin1Char('\\'));
        long error = RegSuccess;
        QVERIFY(!RegistryKey::create(HiveLocalMachine, deepest + QStringLiteral("\\one more"), KeyAllAccess, &error)
                     .isValid());
        QCOMPARE(error, long(RegInvalidParameter));
        RegistryKey key = RegistryKey::create(HiveLocalMachine, deepest, KeyAllAccess, &error);
        QCOMPARE(error, long(RegSuccess));
        QVERIFY(!key.createSubKey(QStringLiteral("one more"), &error).isValid());
        QCOMPARE(error, long(RegInvalidParameter));
        QCOMPARE(key.setValue(QStringLiteral("v"), RegistryValue::dword(7)), long(RegSuccess));
        Registry::reset();
        QCOMPARE(RegistryKey::open(HiveLocalMachine, deepest).stringValue(QStringLiteral("v")), QStringLiteral("7"));
    }

    // What a read makes of a hive file is what its text, decoded from UTF-8
    // as a whole (an invalid byte as U+FFFD, a byte order mark kept where it
    // is not the file's first character), says; a read that decodes a line
    // in pieces (strings of many pieces here) makes the same. A key's values
    // of one name (without regard to case) are one value, where the name
    // was first written, with the data written last, however many values
    // the key has. What the read counts is what the tree it made takes:
    // the count of its keys and values, held at just their sizes. Seeded
    // texts, as the reader may meet them.
    void readMakesWhatTheTextSays()
    {
        QRandomGenerator draw(20261215);
        // Bytes that may stand in a quoted text without an escape.
        auto textBytes = [&draw](int size) {
            static const QByteArray pieces[] = {"\xef\xbb\xbf", "\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                                "\xe2\x82", "\x80", "\xff", "\xc0\xaf", "\xed\xa0\x80", " "};
            QByteArray bytes;
            while (bytes.size() < size) {
                const quint32 kind = draw.bounded(10);
                if (kind < 6) {
                    char c = char(0x20 + draw.bounded(0x5f));
                    bytes += c == '"' || c == '\\' ? 'q' : c;
                } else {
                    bytes += pieces[draw.bounded(int(std::size(pieces)))];
                }
            }
            return bytes;
        };
        auto utf16Of = [](const QByteArray &bytes) {
            return QString::fromUtf8("a" + bytes).mid(1);  // fromUtf8 drops a leading byte order mark only
        };
        for (int round = 0; round < 40; ++round) {
            QByteArray text;
            QVector<QString> keyNames;
            QVector<QString> strings;
            for (int i = 0; i < 6; ++i) {
                const QByteArray keyBytes = 'k' + QByteArray::number(i) + textBytes(int(draw.bounded(12)));
                keyNames << utf16Of(keyBytes);
                // A string of many pieces now and then: 64 KiB a piece.
                const int size = draw.bounded(8) == 0 ? int(draw.bounded(200000)) : int(draw.bounded(40));
                const QByteArray stringBytes = textBytes(size);
                strings << utf16Of(stringBytes);
                text += '[' + keyBytes + "]\n\"s\"=sz:\"" + stringBytes + "\\n\"\n";
            }
            // One key of many values, its names in a few spellings.
            static const char *const names[] = {"Name", "NAME", "name", "Zeta", "zETA", "\xc3\x84rger",
                                                "\xc3\xa4RGER", "Stra\xc3\x9f" "e", "STRASSE", ""};
            RegistryNode expected;
            text += "[Many]\n";
            for (int i = 0; i < 60; ++i) {
                const int which = draw.bounded(int(std::size(names)));
                const QByteArray nameBytes = which + 1 < int(std::size(names))
                    ? QByteArray(names[which]) + QByteArray::number(draw.bounded(4))
                    : QByteArray::number(i);  // one of a kind
                const RegistryValue value = RegistryValue::dword(quint32(i));
                text += '"' + nameBytes + "\"=dword:" + QByteArray::number(i) + '\n';
                const QString name = QString::fromUtf8(nameBytes);
                const int index = expected.valueIndex(name);  // one value at a time, as setValue adds them
                if (index >= 0)
                    expected.values[size_t(index)].second = value;
                else
                    expected.values.emplace_back(name, value);
            }

            RegistryNode tree;
            QStringList errors;
            qint64 cost = 0;
            QCOMPARE(RegistryText::read(text, &tree, &errors, &cost), RegistryText::ReadResult::Whole);
            QCOMPARE(errors, QStringList());
            bool exact = true;
            QCOMPARE(cost, countOf(tree, &exact));
            QVERIFY(exact);
            for (int i = 0; i < keyNames.size(); ++i) {
                const RegistryNode *key = tree.child(keyNames.at(i));
                QVERIFY2(key, qPrintable(keyNames.at(i)));
                QCOMPARE(key->name, keyNames.at(i));
                QCOMPARE(key->values.size(), size_t(1));
                QCOMPARE(key->values[0].second, RegistryValue::string(strings.at(i) + QLatin1Char('\n')));
            }
            const RegistryNode *many = tree.child(QStringLiteral("Many"));
            QVERIFY(many);
            QCOMPARE(many->values.size(), expected.values.size());
            for (size_t i = 0; i < expected.values.size(); ++i) {
                QCOMPARE(many->values[i].first, expected.values[i].first);
                QCOMPARE(many->values[i].second, expected.values[i].second);
            }
        }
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
        // The folder root's again: root trusts no folder of a user's.
        QCOMPARE(::chown(QFile::encodeName(QFileInfo(key.hiveFilePath()).absolutePath()).constData(), 0, 0), 0);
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

    // The trees the registry holds at once count at most the bound of one
    // hive together (each user's hive, read as its user logs on, would
    // otherwise stay for as long as the process runs). Hives read in turn
    // inside one read batch are kept while they fit together, and the
    // batch's view of them holds; a read or a write that would pass the
    // bound with them drops the least recently used first, and a hive
    // dropped is read again from its file as it is then; what a hive let go
    // held is given back to the system. Each hive ("m" the machine hive,
    // other letters users' hives) holds "v" = "1" and a filler that takes a
    // share of the count (the number after its letter, in percent) in a
    // string's data or a key's name; once the steps before are done every
    // file says "2", then the last step reads one more (or writes the
    // filler into it, "w:"), and the hives kept still say "1".
    void hivesHeldAtOnceCountTogether_data()
    {
        QTest::addColumn<QByteArray>("filler");
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<QString>("readAgain");
        const auto row = [](const char *name, const char *filler, const char *before, const char *last,
                            const char *kept, const char *readAgain) {
            QTest::newRow(name) << QByteArray(filler) << QString::fromLatin1(before).split(QLatin1Char(' '))
                                << QString::fromLatin1(last) << QString::fromLatin1(kept)
                                << QString::fromLatin1(readAgain);
        };
        row("hives that fit together are kept", "data", "a10 b10 m10", "c10", "abm", "");
        row("the least recently used goes first", "data", "a45 b45 a45", "c45", "a", "b");
        row("the machine hive counts with the user hives", "data", "m60", "a60", "", "m");
        row("a key name that needs the room", "key name", "a45 b45", "c45", "b", "a");
        row("a write that makes a hive larger", "data", "a35 b35", "w:c35", "b", "a");
    }

    void hivesHeldAtOnceCountTogether()
    {
        QFETCH(QByteArray, filler);
        QFETCH(QStringList, before);
        QFETCH(QString, last);
        QFETCH(QString, kept);
        QFETCH(QString, readAgain);
        using namespace RegistryText;
        const QString lastHive = last.mid(last.startsWith(QLatin1String("w:")) ? 2 : 0);
        const auto fileOf = [this](QChar hive) {
            return QDir(root()).filePath(hive == QLatin1Char('m') ? QStringLiteral("HKLM.reg")
                                                                  : QStringLiteral("HKU/%1.reg").arg(hive));
        };
        const auto keyOf = [](QChar hive, quint32 access = KeyRead) {
            return hive == QLatin1Char('m')
                ? RegistryKey::open(HiveLocalMachine, QStringLiteral("K"), access | KeyWow64_64Key)
                : RegistryKey::open(HiveUsers, QString(hive) + QStringLiteral("\\K"), access);
        };
        // The filler's characters for a share of the count (the hive a
        // write fills has none in its file).
        const auto fillerSize = [&filler](int percent) {
            const qint64 share = MaxTreeCost * percent / 100 - keyCost(1) - valueCost(1, 4);
            return int(filler == "key name" ? share / 4 : share / 2);
        };
        const auto textOf = [&](QChar hive, int percent, char version) {
            const QByteArray fill(hive == lastHive.at(0) && last != lastHive ? 0 : fillerSize(percent), 'F');
            const QByteArray text = "[K]\n\"v\"=sz:\"" + QByteArray(1, version) + "\"\n";
            return filler == "data" ? text + "\"pad\"=sz:\"" + fill + "\"\n" : text + "[K\\" + fill + "f]\n";
        };
        QMap<QChar, int> shares;
        for (const QString &step : before + QStringList{last}) {
            const QString hive = step.mid(step.startsWith(QLatin1String("w:")) ? 2 : 0);
            shares[hive.at(0)] = hive.mid(1).toInt();
        }
        for (auto it = shares.cbegin(); it != shares.cend(); ++it)
            writeFile(fileOf(it.key()), textOf(it.key(), it.value(), '1'));

        const RegistryReadBatch batch;
        const int trims = g_heapTrims;
        for (const QString &step : before)
            QCOMPARE(keyOf(step.at(0)).stringValue(QStringLiteral("v")), QStringLiteral("1"));
        for (auto it = shares.cbegin(); it != shares.cend(); ++it)
            writeFile(fileOf(it.key()), textOf(it.key(), it.value(), '2'));
        if (last != lastHive) {
            RegistryKey key = keyOf(lastHive.at(0), KeyAllAccess);
            const RegistryValue pad = RegistryValue::string(QString(fillerSize(shares[lastHive.at(0)]), QLatin1Char('f')));
            QCOMPARE(key.setValue(QStringLiteral("pad"), pad), long(RegSuccess));
        } else {
            QCOMPARE(keyOf(lastHive.at(0)).stringValue(QStringLiteral("v")), QStringLiteral("2"));
        }
        // Each step let go at most one hive, and what it held was given back.
        QCOMPARE(g_heapTrims - trims, readAgain.size());
        for (const QChar hive : kept)
            QVERIFY2(keyOf(hive).stringValue(QStringLiteral("v")) == QLatin1String("1"), qPrintable(QString(hive)));
        for (const QChar hive : readAgain)
            QVERIFY2(keyOf(hive).stringValue(QStringLiteral("v")) == QLatin1String("2"), qPrintable(QString(hive)));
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
