// The inventory collector's parts: the registry helpers, the installed-
// software scan over a fixture registry (both views and the logged-on
// user's hive) matched against configurations, and the worker's reply.

#include "kelcensusworker.h"
#include "kelfixture.h"
#include "kelinventoryscan.h"
#include "windowsapifunctions.h"
#include "windowsfunctions.h"

#include <QSignalSpy>
#include <QtTest>

#include <unistd.h>

using namespace KEL;
using AgentCore::WindowsUtils::CWindowsFunctions;
using Platform::RegistryValue;

namespace {

// Has no trailing backslash; addEntry and the FindKeys calls append the subkey separator
// themselves.
const QString Uninstall = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");

// One uninstall entry: values by name.
void addEntry(Platform::RegistryHive hive, const QString &userPrefix, const QString &key, quint32 view,
              const QList<QPair<QString, RegistryValue>> &values)
{
    // The user prefix is empty for the machine hive and "<user>\" for the users hive; view is 0
    // for the default view or one of the Wow64 flags.
    Platform::RegistryKey k = Platform::RegistryKey::create(hive, userPrefix + Uninstall + QLatin1Char('\\') + key,
                                                            Platform::KeyAllAccess | view);
    // QVERIFY returns only from this helper, so the failure is recorded but the calling test goes
    // on.
    QVERIFY(k.isValid());
    for (const auto &value : values)
        QCOMPARE(k.setValue(value.first, value.second), long(Platform::RegSuccess));
}

RegistryValue sz(const char *text)
{
    return RegistryValue::string(QString::fromUtf8(text));
}

// A minimal entry that survives the scan's filters: name, uninstall string and install date, with
// an optional install location.
QList<QPair<QString, RegistryValue>> plain(const char *name, const char *extraLocation = nullptr)
{
    QList<QPair<QString, RegistryValue>> values{{"DisplayName", sz(name)}, {"UninstallString", sz("remove")},
                                                {"InstallDate", sz("20240101")}};
    if (extraLocation)
        values.append({"InstallLocation", sz(extraLocation)});
    return values;
}

// Calls the slot directly, so the scan finishes synchronously and its single signal is already in
// the spy. Any other signal count yields an empty list; a set failure flag (the second argument)
// only logs a warning.
SoftwareDatas runScan(const SoftwareConfigurations *configurations)
{
    KelInventoryScan scan(configurations);
    QSignalSpy spy(&scan, &KelInventoryScan::signalInstalledSoftwaresReady);
    scan.slotInstalledSoftwares();
    if (spy.size() != 1)
        return {};
    if (spy.at(0).at(1).toBool())
        qWarning("scan reported failure");
    return spy.at(0).at(0).value<SoftwareDatas>();
}

// Returns a pointer into entries, valid only while that list lives, or null when no entry has the
// name.
const SoftwareData *findEntry(const SoftwareDatas &entries, const QString &name)
{
    for (const SoftwareData &entry : entries) {
        if (entry.displayName == name)
            return &entry;
    }
    return nullptr;
}

// Builds a FOUND configuration with exactly one regex set; both latest versions default to empty
// strings.
KELProtoMessage::MsgSoftwareConfiguration configuration(const char *id, const char *name, const char *publisher,
                                                        const char *nameRegex, const char *publisherRegex,
                                                        const char *versionRule, const char *latest32 = "",
                                                        const char *latest64 = "")
{
    KELProtoMessage::MsgSoftwareConfiguration c;
    c.set_softwareid(id);
    c.set_softwarename(name);
    c.set_publisher(publisher);
    c.set_latestversion32(latest32);
    c.set_latestversion64(latest64);
    c.set_status(KELProtoMessage::MsgSoftwareConfiguration::FOUND);
    KELProtoMessage::MsgSoftwareRegex *regex = c.add_softwareregex();
    regex->set_displaynameregex(nameRegex);
    regex->set_publisherregex(publisherRegex);
    regex->mutable_versionregex()->set_rule(versionRule);
    return c;
}

} // namespace

class KelCensusTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { CapturedLog::install(); }
    // init runs before each test function and each data row, so every log-count check below counts
    // only that row's lines.
    void init() { CapturedLog::install()->clear(); }

    void readRegistryValue_data()
    {
        QTest::addColumn<RegistryValue>("value");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("out");

        // String types keep their NUL terminator in the output: "abc" becomes 4 characters, and an
        // empty string becomes a single NUL.
        QTest::newRow("string keeps its terminator") << sz("abc") << true << QString::fromUtf16(u"abc\0", 4);
        QTest::newRow("expandable not expanded") << RegistryValue::expandString(QStringLiteral("%TEMP%")) << true
                                                 << QString::fromUtf16(u"%TEMP%\0", 7);
        QTest::newRow("terminator only") << sz("") << true << QString(QChar(0));
        // A string value with no data at all returns true but leaves the output as it was.
        QTest::newRow("no data: out unchanged") << RegistryValue::raw(Platform::RegSz, QByteArray()) << true
                                                << QStringLiteral("unchanged");
        QTest::newRow("dword") << RegistryValue::dword(1) << true << QStringLiteral("1");
        // DWORDs are printed unsigned, so all bits set gives 4294967295 rather than -1.
        QTest::newRow("dword unsigned") << RegistryValue::dword(0xFFFFFFFFu) << true << QStringLiteral("4294967295");
        QTest::newRow("qword") << RegistryValue::qword(Q_UINT64_C(4294967296)) << true << QStringLiteral("4294967296");
        // Binary and multi-string values return false and leave the output unchanged.
        QTest::newRow("binary refused") << RegistryValue::binary("\x01") << false << QStringLiteral("unchanged");
        QTest::newRow("multi refused") << RegistryValue::multiString({QStringLiteral("a")}) << false
                                       << QStringLiteral("unchanged");
    }

    void readRegistryValue()
    {
        QFETCH(RegistryValue, value);
        QFETCH(bool, result);
        QFETCH(QString, out);
        TestRegistry root;
        Platform::RegistryKey key = Platform::RegistryKey::create(Platform::HiveLocalMachine, QStringLiteral("SYSTEM\\T"));
        key.setValue(QStringLiteral("V"), value);

        QString text = QStringLiteral("unchanged");
        // The value is stored as "V" and read as "v", so the lookup must not depend on case.
        QCOMPARE(CWindowsFunctions::ReadRegistryValue(key, QStringLiteral("v"), text), result);
        QCOMPARE(text, out);
        if (!result)
            QCOMPARE(CapturedLog::install()->matching(QStringLiteral("There is a different type, type:  %1").arg(value.type)).size(), 1);
        QString missing = QStringLiteral("unchanged");
        // An absent value still returns true and leaves the text untouched.
        QVERIFY(CWindowsFunctions::ReadRegistryValue(key, QStringLiteral("absent"), missing));
        QCOMPARE(missing, QStringLiteral("unchanged"));
    }

    void findKeys()
    {
        TestRegistry root;
        // A 64-bit key and a 32-bit key stored under Wow6432Node, each with its own last-write
        // time.
        root.write(QStringLiteral("HKLM.reg"),
                   "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\A64] 2024-03-01T23:30:00.000Z\n"
                   "[SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\B32] 2024-03-02T00:10:00.000Z\n");
        QList<RegistryKeyEntry> list;
        // The two access values each find one key, and both calls append to the same list; each
        // entry records the access value it was found with and its root.
        QVERIFY(CWindowsFunctions::FindKeys(RegistryLocalMachine, Uninstall, list, 0x20119));
        QVERIFY(CWindowsFunctions::FindKeys(RegistryLocalMachine, Uninstall, list, 0x20019));
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).keyPath, Uninstall + QStringLiteral("\\A64"));
        QCOMPARE(list.at(0).access, REGSAM(0x20119));
        QCOMPARE(list.at(0).root, int(RegistryLocalMachine));
        // 23:30 UTC on 1 March must give 1 March in any local time zone, so the date is taken in
        // UTC.
        QCOMPARE(list.at(0).lastWriteDate, QDate(2024, 3, 1));  // the UTC date, whatever the zone
        QCOMPARE(list.at(1).keyPath, Uninstall + QStringLiteral("\\B32"));
        QCOMPARE(list.at(1).access, REGSAM(0x20019));
        QCOMPARE(list.at(1).lastWriteDate, QDate(2024, 3, 2));

        // A missing path returns false, leaves the list unchanged and logs the open failure once,
        // with the spelling as logged.
        QVERIFY(!CWindowsFunctions::FindKeys(RegistryLocalMachine, QStringLiteral("SOFTWARE\\Missing"), list, 0x20119));
        QCOMPARE(list.size(), 2);
        QCOMPARE(CapturedLog::install()->matching(QStringLiteral("Root key path could not be opended. Path is ")).size(), 1);
    }

    void sessionHelpers()
    {
        // A null handle must fail before any root check.
        QVERIFY(!CWindowsApiFunctions::ImpersonateLoggedUserToken(HANDLE()));
        if (geteuid() != 0)
            QSKIP("asking for another user's token needs root");
        QTemporaryDir dir;
        const QString sessions = QDir(dir.path()).filePath(QStringLiteral("sessions"));
        QFile file(sessions);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The first session line has "-" in its user column, so the user must come from the second
        // line, daemon.
        file.write("1 - active seat0\n2 daemon active\n");
        file.close();
        // Points the session lookup at this file for the lifetime of the guard.
        EnvGuard env("AGENT_SESSIONS_FILE", QFile::encodeName(sessions));
        QCOMPARE(CWindowsApiFunctions::GetUserToken().userName(), QStringLiteral("daemon"));
    }

    void compareVersions_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<int>("result");
        // Parts compare as numbers and missing parts count as 0: "1.2.0" equals "1.2", and "1.2"
        // is below "1.10" because 2 < 10.
        QTest::newRow("trailing zeros") << "1.2.0" << "1.2" << 0;
        QTest::newRow("longer is higher") << "1.2" << "1.2.1" << -1;
        QTest::newRow("parts are numbers") << "1.2" << "1.10" << -1;
        // An empty version counts as 0, so "1.0" is higher and "0.0" is equal.
        QTest::newRow("empty latest") << "1.0" << "" << 1;
        QTest::newRow("zero against empty") << "0.0" << "" << 0;
        // "-1" is read as a negative part, so 1.2.-1 is below 1.2.0.
        QTest::newRow("negative next part") << "1.2.-1" << "1.2" << -1;
        QTest::newRow("not numbers count as 0") << "a.b" << "0" << 0;
        QTest::newRow("empty parts kept") << "1..2" << "1.0.2" << 0;
    }

    void compareVersions()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(int, result);
        QCOMPARE(KelInventoryScan::compareVersions(left, right), result);
        // Swapping the arguments must negate the result, which covers both directions of each row.
        QCOMPARE(KelInventoryScan::compareVersions(right, left), -result);
    }

    // Filtering and normalising, on a 64-bit system.
    void scanFiltersAndNormalises()
    {
        TestRegistry root;
        const quint32 v64 = Platform::KeyWow64_64Key;
        using Values = QList<QPair<QString, RegistryValue>>;
        // The location's "program files", in lower case, and a DWORD size are both normalised on
        // this entry.
        addEntry(Platform::HiveLocalMachine, {}, "Editor", v64,
                 {{"DisplayName", sz("Editor")}, {"UninstallString", sz("u")}, {"InstallDate", sz("20240102")},
                  {"InstallLocation", sz("C:\\program files\\Editor")}, {"EstimatedSize", RegistryValue::dword(1024)},
                  {"Publisher", sz("Acme")}, {"DisplayVersion", sz("10.2.3 build 7")},
                  {"QuietUninstallString", sz("u /q")}});
        addEntry(Platform::HiveLocalMachine, {}, "Tool", 0,
                 {{"DisplayName", sz("Tool32")}, {"UninstallString", sz("u")}, {"InstallDate", sz("05.06.2023")},
                  {"InstallLocation", sz("C:\\Program Files (x86)\\Tool")}, {"DisplayVersion", sz("3.1.4-beta")}});
        addEntry(Platform::HiveLocalMachine, {}, "Games", v64,
                 {{"DisplayName", sz("Games")}, {"UninstallString", sz("u")}, {"InstallDate", sz("2020-01-01")},
                  {"InstallLocation", sz("D:\\Games")}});
        addEntry(Platform::HiveLocalMachine, {}, "NoDate", v64, Values{{"DisplayName", sz("NoDate")}, {"UninstallString", sz("u")}});
        // These names and the entries below test the filters: update-style names are dropped
        // except "Big Update" and the lower-case "hotfix lower"; SystemComponent 1 is dropped but
        // 0 is kept; a missing or data-less uninstall string or a missing name drops the entry,
        // while a terminator-only string is kept.
        for (const char *name : {"Security Update for Thing", "Something (KB1234567) x", "Update for Y", "Hotfix Z",
                                 "hotfix lower", "Big Update"})
            addEntry(Platform::HiveLocalMachine, {}, QString::fromLatin1(name), v64, plain(name));
        Values system = plain("SysComp");
        system.append({"SystemComponent", RegistryValue::dword(1)});
        addEntry(Platform::HiveLocalMachine, {}, "SysComp", v64, system);
        Values system0 = plain("SysComp0");
        system0.append({"SystemComponent", RegistryValue::dword(0)});
        addEntry(Platform::HiveLocalMachine, {}, "SysComp0", v64, system0);
        addEntry(Platform::HiveLocalMachine, {}, "NoUninstall", v64, Values{{"DisplayName", sz("NoUninstall")}});
        addEntry(Platform::HiveLocalMachine, {}, "EmptyUninstall", v64,
                 Values{{"DisplayName", sz("EmptyUninstall")}, {"UninstallString", RegistryValue::raw(Platform::RegSz, {})}});
        addEntry(Platform::HiveLocalMachine, {}, "TerminatorOnly", v64,
                 Values{{"DisplayName", sz("TerminatorOnly")}, {"UninstallString", sz("")}, {"InstallDate", sz("20240101")}});
        addEntry(Platform::HiveLocalMachine, {}, "NoName", v64, Values{{"UninstallString", sz("u")}});
        // The same program in both views: one entry; one name, two versions: two.
        addEntry(Platform::HiveLocalMachine, {}, "Dup", v64, plain("Dup"));
        addEntry(Platform::HiveLocalMachine, {}, "Dup", 0, plain("Dup"));
        addEntry(Platform::HiveLocalMachine, {}, "Twin", v64,
                 {{"DisplayName", sz("Twin")}, {"UninstallString", sz("u")}, {"DisplayVersion", sz("1")}});
        addEntry(Platform::HiveLocalMachine, {}, "Twin", 0,
                 {{"DisplayName", sz("Twin")}, {"UninstallString", sz("u")}, {"DisplayVersion", sz("2")}});
        addEntry(Platform::HiveLocalMachine, {}, "BadDate", v64,
                 {{"DisplayName", sz("BadDate")}, {"UninstallString", sz("u")}, {"InstallDate", sz("20241399")}});
        // Fixed last-write time for the date of an entry without one.
        Platform::RegistryKey noDate = Platform::RegistryKey::open(
            Platform::HiveLocalMachine, Uninstall + QStringLiteral("\\NoDate"), Platform::KeyRead | v64);
        // The last-write date is read before the scan, so the expected date follows whatever the
        // fixture stored.
        const QString lastWrite = noDate.lastWriteTime().date().toString(QStringLiteral("yyyy-MM-dd"));

        // Without configurations the scan logs that it could not get them and still returns every
        // kept entry unidentified.
        const SoftwareDatas entries = runScan(nullptr);
        QStringList names;
        for (const SoftwareData &entry : entries)
            names << entry.displayName;
        names.sort();
        QCOMPARE(names, QStringList({"BadDate", "Big Update", "Dup", "Editor", "Games", "NoDate", "SysComp0",
                                     "TerminatorOnly", "Tool32", "Twin", "Twin", "hotfix lower"}));
        // Dup has identical values in both views and collapses to one entry with one log line;
        // Twin differs in version and is kept twice.
        QCOMPARE(CapturedLog::install()->matching(QStringLiteral("Duplicates registry entry found")).size(), 1);
        QCOMPARE(CapturedLog::install()->matching(QStringLiteral("Failed to get software configurations")).size(), 1);

        const SoftwareData *editor = findEntry(entries, QStringLiteral("Editor"));
        QVERIFY(editor);
        // Arch follows the install location in the expected values: Program Files gives X64,
        // Program Files (x86) gives X86, and any other location or none gives ARCH_UNKNOWN.
        QCOMPARE(editor->arch, int(KELProtoMessage::X64));
        QCOMPARE(editor->installDate, QStringLiteral("2024-01-02"));
        QCOMPARE(editor->estimatedSize, QStringLiteral("1024"));
        QCOMPARE(editor->publisher, QStringLiteral("Acme"));
        QCOMPARE(editor->quietUninstallString, QStringLiteral("u /q"));
        QCOMPARE(editor->displayVersion, QStringLiteral("10.2.3 build 7"));
        QVERIFY(editor->softwareId.isEmpty() && !editor->availableUpdate);
        const SoftwareData *tool = findEntry(entries, QStringLiteral("Tool32"));
        QCOMPARE(tool->arch, int(KELProtoMessage::X86));
        // "05.06.2023" is read day first, giving 2023-06-05; an ISO date is kept, an impossible
        // date such as month 13 is kept raw, and a missing date falls back to the key's last-write
        // date.
        QCOMPARE(tool->installDate, QStringLiteral("2023-06-05"));
        QCOMPARE(findEntry(entries, QStringLiteral("Games"))->arch, int(KELProtoMessage::ARCH_UNKNOWN));
        QCOMPARE(findEntry(entries, QStringLiteral("Games"))->installDate, QStringLiteral("2020-01-01"));
        QCOMPARE(findEntry(entries, QStringLiteral("BadDate"))->installDate, QStringLiteral("20241399"));
        QCOMPARE(findEntry(entries, QStringLiteral("NoDate"))->installDate, lastWrite);
        QCOMPARE(findEntry(entries, QStringLiteral("NoDate"))->arch, int(KELProtoMessage::ARCH_UNKNOWN));
        QCOMPARE(CapturedLog::install()->matching(QStringLiteral("Total unsupported software(s):  12")).size(), 1);
    }

    void scanIdentifies()
    {
        TestRegistry root;
        addEntry(Platform::HiveLocalMachine, {}, "Editor", Platform::KeyWow64_64Key,
                 {{"DisplayName", sz("Editor 10")}, {"UninstallString", sz("u")}, {"Publisher", sz("Acme Inc.")},
                  {"InstallLocation", sz("C:\\Program Files\\Editor")}, {"DisplayVersion", sz("10.2.3 build 7")}});
        addEntry(Platform::HiveLocalMachine, {}, "Tool", 0,
                 {{"DisplayName", sz("Tool")}, {"UninstallString", sz("u")}, {"Publisher", sz("T")},
                  {"InstallLocation", sz("C:\\Program Files (x86)\\Tool")}, {"DisplayVersion", sz("3.1.4-beta")}});
        addEntry(Platform::HiveLocalMachine, {}, "Odd", Platform::KeyWow64_64Key,
                 {{"DisplayName", sz("Odd")}, {"UninstallString", sz("u")}, {"Publisher", sz("O")},
                  {"DisplayVersion", sz("7.0")}});

        SoftwareConfigurations configurations;
        *configurations.Add() = configuration("bad", "Bad", "B", "(", ".*", ".*");
        // Near miss: the version rule matches the tool, the name does not.
        *configurations.Add() = configuration("miss", "Miss", "M", "^Nothing$", ".*", "\\d+\\.\\d+");
        *configurations.Add() = configuration("ed-1", "Editor Pro", "Acme", "^Editor", "Acme", "\\d+\\.\\d+", "",
                                              "10.10");
        *configurations.Add() = configuration("tool-1", "Tool", "T", "^Tool$", "^T$", "^\\d+\\.\\d+\\.\\d+", "3.1.4",
                                              "9");
        // An empty version rule identifies with an empty version.
        *configurations.Add() = configuration("odd-1", "Odd", "O", "^Odd$", "", "", "", "1");

        const SoftwareDatas entries = runScan(&configurations);
        QCOMPARE(entries.size(), 3);
        const SoftwareData *editor = findEntry(entries, QStringLiteral("Editor Pro"));
        QVERIFY(editor);
        // A matched entry takes the configuration's id, name and publisher; 10.2 against the
        // 64-bit latest 10.10 compares as 2 < 10, so an update is available.
        QCOMPARE(editor->softwareId, QStringLiteral("ed-1"));
        QCOMPARE(editor->publisher, QStringLiteral("Acme"));
        QCOMPARE(editor->displayVersion, QStringLiteral("10.2"));
        QVERIFY(editor->availableUpdate);  // 10.2 < 10.10
        const SoftwareData *tool = findEntry(entries, QStringLiteral("Tool"));
        QCOMPARE(tool->softwareId, QStringLiteral("tool-1"));
        QCOMPARE(tool->displayVersion, QStringLiteral("3.1.4"));
        // Tool is X86, so it is compared with latest32 3.1.4, equal to its trimmed version;
        // latest64 "9" plays no part.
        QVERIFY(!tool->availableUpdate);  // the 32-bit latest version is the same
        const SoftwareData *odd = findEntry(entries, QStringLiteral("Odd"));
        // An empty version rule leaves the version empty, and with no install location the arch is
        // unknown, so latest64 "1" gives no update.
        QCOMPARE(odd->displayVersion, QString());
        QVERIFY(!odd->availableUpdate);  // arch unknown
        QCOMPARE(CapturedLog::install()->matching(QStringLiteral("DisplayName regex error:")).size(), 3);
        QCOMPARE(CapturedLog::install()->matching(QStringLiteral("S1)")).size(), 1);
    }

    void nearMissKeepsVersion()
    {
        TestRegistry root;
        addEntry(Platform::HiveLocalMachine, {}, "Tool", 0,
                 {{"DisplayName", sz("Tool")}, {"UninstallString", sz("u")}, {"DisplayVersion", sz("3.1.4-beta")}});
        SoftwareConfigurations configurations;
        *configurations.Add() = configuration("miss", "Miss", "M", "^Nothing$", ".*", "\\d+\\.\\d+");
        const SoftwareDatas entries = runScan(&configurations);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().displayVersion, QStringLiteral("3.1.4-beta"));
        QVERIFY(entries.first().softwareId.isEmpty());
    }

    void scanViewsByBitness_data()
    {
        QTest::addColumn<QByteArray>("bitness");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("arch");
        QTest::addColumn<QString>("line");
        // The scan reads both machine views and the user's hive only on a 64-bit OS; on a 32-bit
        // OS the 32-bit-view entry is not found, and an unknown bitness yields no entries and no
        // OS line.
        QTest::newRow("64-bit") << QByteArray("64") << QStringList{"In32View", "In64View", "UserApp"}
                                << int(KELProtoMessage::X64) << "OS is 64 Bit, App is 32 Bit";
        QTest::newRow("32-bit") << QByteArray("32") << QStringList{"In64View", "UserApp"} << int(KELProtoMessage::X86)
                                << "OS is 32 Bit";
        QTest::newRow("unknown") << QByteArray("unknown") << QStringList() << 0 << "";
    }

    void scanViewsByBitness()
    {
        QFETCH(QByteArray, bitness);
        QFETCH(QStringList, names);
        QFETCH(int, arch);
        QFETCH(QString, line);

        TestRegistry root;
        QTemporaryDir sessionsDir;
        const QString sessions = QDir(sessionsDir.path()).filePath(QStringLiteral("sessions"));
        QFile file(sessions);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("1 daemon active seat0\n");
        file.close();
        EnvGuard env("AGENT_SESSIONS_FILE", QFile::encodeName(sessions));
        // As root the scan reads the hive of the session's user; otherwise it
        // cannot impersonate and reads its own account's hive.
        const bool root0 = geteuid() == 0;
        // The user whose hive the scan should read, depending on whether impersonation can work.
        const QString user = root0 ? QStringLiteral("daemon") : Platform::Registry::currentUserHiveName();

        addEntry(Platform::HiveLocalMachine, {}, "A", Platform::KeyWow64_64Key,
                 plain("In64View", "C:\\Program Files\\A"));
        addEntry(Platform::HiveLocalMachine, {}, "B", Platform::KeyWow64_32Key,
                 plain("In32View", "C:\\Program Files\\B"));
        addEntry(Platform::HiveUsers, user + QLatin1Char('\\'), "C", 0, plain("UserApp", "C:\\Program Files\\C"));
        root.setBitness(bitness);

        const SoftwareDatas entries = runScan(nullptr);
        QStringList found;
        for (const SoftwareData &entry : entries) {
            found << entry.displayName;
            // In32View's arch is left unchecked; every other entry takes the arch implied by the
            // OS bitness.
            if (entry.displayName != QLatin1String("In32View"))
                QCOMPARE(entry.arch, arch);
        }
        found.sort();
        QCOMPARE(found, names);
        if (!line.isEmpty())
            QCOMPARE(CapturedLog::install()->matching(line).size(), 1);
        // Impersonation is logged as success only as root, and only then is a closing line logged.
        QCOMPARE(CapturedLog::install()->matching(root0 ? QStringLiteral("Impersonate success.")
                                                        : QStringLiteral("Impersonate error.")).size(), 1);
        QCOMPARE(CapturedLog::install()->matching(QStringLiteral("Impersonate closing success.")).size(), root0 ? 1 : 0);
        // After the scan the file-system uid must be back to the effective uid.
        QCOMPARE(Platform::Impersonation::currentFsUid(), geteuid());  // reverted
    }

    void workerReply()
    {
        SoftwareData entry;
        entry.displayName = QStringLiteral("Ünïcode");
        entry.arch = KELProtoMessage::X86;
        entry.softwareId = QStringLiteral("id");
        entry.availableUpdate = true;
        // buildReply also accepts a default-constructed entry; the false flag means the scan did
        // not fail.
        std::unique_ptr<KELProtoMessage::MsgKELReply> reply(KelCensusWorker::buildReply({entry, SoftwareData()}, false));
        QVERIFY(reply->has_inventoryscanreply());
        const KELProtoMessage::MsgInventoryScanReply &scan = reply->inventoryscanreply();
        QCOMPARE(scan.scanstatus(), KELProtoMessage::MsgInventoryScanReply::SCAN_FINISHED_SUCCESS);
        QCOMPARE(scan.scanresult(), std::string("Inventory Scan is completed succesfully."));
        QVERIFY(scan.eventtime().has_timestamp() && scan.eventtime().has_timezone());
        QCOMPARE(scan.softwaremetadata_size(), 2);
        // The non-ASCII name must survive the conversion to the message's std::string and back.
        QCOMPARE(QString::fromStdString(scan.softwaremetadata(0).displayname()), entry.displayName);
        QCOMPARE(scan.softwaremetadata(0).softwarearch(), KELProtoMessage::X86);
        QVERIFY(scan.softwaremetadata(0).availableupdate());
        // Every field is present, empty ones too.
        const KELProtoMessage::MsgSoftwareMetaData &empty = scan.softwaremetadata(1);
        // Presence is checked, not value: empty strings and defaults are still explicitly set.
        QVERIFY(empty.has_displayname() && empty.has_publisher() && empty.has_installationpath()
                && empty.has_installdate() && empty.has_displayversion() && empty.has_uninstallstring()
                && empty.has_quietuninstallstring() && empty.has_estimatedsize() && empty.has_softwarearch()
                && empty.has_softwareid() && empty.has_availableupdate());

        // An empty list with the failure flag set still yields a reply, with FAIL status and the
        // failure text.
        std::unique_ptr<KELProtoMessage::MsgKELReply> failed(KelCensusWorker::buildReply({}, true));
        QCOMPARE(failed->inventoryscanreply().scanstatus(), KELProtoMessage::MsgInventoryScanReply::SCAN_FINISHED_FAIL);
        QCOMPARE(failed->inventoryscanreply().scanresult(), std::string("Inventory Scan is completed with failure."));
    }
};

QTEST_GUILESS_MAIN(KelCensusTest)
#include "kelcensustest.moc"
