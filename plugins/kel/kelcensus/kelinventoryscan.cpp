#include "kelinventoryscan.h"

#include "agentcorelog.h"
#include "logger.h"
#include "windowsapifunctions.h"
#include "windowsfunctions.h"

#include <QDate>
#include <QHash>
#include <QRegularExpression>
#include <QStringBuilder>
#include <QVector>
#include <QtEndian>

#include <algorithm>

using AgentCore::WindowsUtils::CWindowsFunctions;

namespace KEL {

namespace {

const QString UninstallPath = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
const QString UninstallPath32 = QStringLiteral("SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall");

// The values of an uninstall key that the scan reads, in its order.
enum ScanValue {
    DisplayNameValue,
    SystemComponentValue,
    UninstallStringValue,
    PublisherValue,
    InstallDateValue,
    DisplayVersionValue,
    QuietUninstallStringValue,
    EstimatedSizeValue,
    InstallLocationValue,
    ScanValueCount
};

const QString ScanValueNames[ScanValueCount] = {
    QStringLiteral("DisplayName"),     QStringLiteral("SystemComponent"),      QStringLiteral("UninstallString"),
    QStringLiteral("Publisher"),       QStringLiteral("InstallDate"),          QStringLiteral("DisplayVersion"),
    QStringLiteral("QuietUninstallString"), QStringLiteral("EstimatedSize"),   QStringLiteral("InstallLocation")};

QString withoutNul(QString text)
{
    text.remove(QChar(0));
    return text;
}

// "yyyy-MM-dd" of a valid date of the years 1 to 9999, as QDate::toString
// writes it (for Qt::ISODate and for that format).
QString isoDate(int year, int month, int day)
{
    const char text[10] = {char('0' + year / 1000), char('0' + year / 100 % 10), char('0' + year / 10 % 10),
                           char('0' + year % 10),   '-',
                           char('0' + month / 10),  char('0' + month % 10),      '-',
                           char('0' + day / 10),    char('0' + day % 10)};
    return QString::fromLatin1(text, 10);
}

QString isoDate(const QDate &date)
{
    int year = 0;
    int month = 0;
    int day = 0;
    date.getDate(&year, &month, &day);
    if (!date.isValid() || year < 1 || year > 9999)
        return date.toString(QStringLiteral("yyyy-MM-dd"));
    return isoDate(year, month, day);
}

// The text that ReadRegistryValue gives for a value looked up already,
// without the NULs it holds (strings come with their terminators).
// *present tells whether that text had any character at all.
QString valueText(long result, const Platform::RegistryValue &value, bool *present)
{
    if (result == Platform::RegSuccess && (value.type == Platform::RegSz || value.type == Platform::RegExpandSz)
        && !value.data.isEmpty()) {
        // The UTF-16 text of the data (an odd last byte dropped) in one pass.
        const int size = value.data.size() / 2;
        *present = size > 0;
        QString text(size, Qt::Uninitialized);
        QChar *out = text.data();
        const char *data = value.data.constData();
        int length = 0;
        for (int i = 0; i < size; ++i) {
            const quint16 c = qFromLittleEndian<quint16>(data + 2 * i);
            if (c != 0)
                out[length++] = QChar(c);
        }
        text.resize(length);
        return text;
    }
    QString text;
    CWindowsFunctions::ReadRegistryValue(result, value, text);
    *present = !text.isEmpty();
    return withoutNul(std::move(text));
}

// Updates and hotfixes are not software of their own.
bool isUpdateName(const QString &name)
{
    static const QRegularExpression patterns[] = {
        QRegularExpression(QStringLiteral("^.*((KB[0-9]{7})).*$")),
        QRegularExpression(QStringLiteral("^Security Update for.*$")),
        QRegularExpression(QStringLiteral("^Update for.*$")),
        QRegularExpression(QStringLiteral("^Hotfix.*$")),
    };
    // Each pattern is tried only where the text it needs is there (the
    // patterns cost far more than these checks).
    const bool possible[] = {name.contains(QLatin1String("KB")), name.startsWith(QLatin1String("Security Update for")),
                             name.startsWith(QLatin1String("Update for")), name.startsWith(QLatin1String("Hotfix"))};
    for (int i = 0; i < 4; ++i) {
        if (possible[i] && patterns[i].match(name).hasMatch())
            return true;
    }
    return false;
}

int archOf(int bitness, const QString &installationPath)
{
    switch (bitness) {
    case 1:
        return KELProtoMessage::X86;
    case 2: {
        if (installationPath.isEmpty())
            return KELProtoMessage::ARCH_UNKNOWN;
        static const QRegularExpression x86(QStringLiteral("Program Files \\(x86\\)"),
                                            QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression x64(QStringLiteral("Program Files"), QRegularExpression::CaseInsensitiveOption);
        if (x86.match(installationPath).hasMatch())
            return KELProtoMessage::X86;
        if (x64.match(installationPath).hasMatch())
            return KELProtoMessage::X64;
        return KELProtoMessage::ARCH_UNKNOWN;
    }
    default:
        return KELProtoMessage::ARCH_UNKNOWN;
    }
}

QString normalisedInstallDate(const QString &installDate, const QDate &lastWrite)
{
    if (installDate.isEmpty())
        return isoDate(lastWrite);
    // "yyyyMMdd", the common form, read without the general date parser
    // (which costs a time-zone look-up each call); the same result.
    if (installDate.size() == 8
        && std::all_of(installDate.cbegin(), installDate.cend(),
                       [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); })) {
        const QChar *digits = installDate.constData();
        auto number = [digits](int from, int count) {
            int value = 0;
            for (int i = from; i < from + count; ++i)
                value = value * 10 + (digits[i].unicode() - '0');
            return value;
        };
        const int year = number(0, 4);
        const int month = number(4, 2);
        const int day = number(6, 2);
        return QDate::isValid(year, month, day) ? isoDate(year, month, day) : installDate;
    }
    QString text = installDate;
    for (const QString &format : {QStringLiteral("yyyyMMdd"), QStringLiteral("dd.MM.yyyy")}) {
        const QDate date = QDate::fromString(text, format);
        if (date.isValid())
            text = date.toString(QStringLiteral("yyyy-MM-dd"));
    }
    return text;
}

QVector<qint64> versionParts(const QString &text)
{
    QVector<qint64> parts;
    const QStringList pieces = text.split(QLatin1Char('.'));
    for (const QString &piece : pieces) {
        bool ok = false;
        const qint64 number = piece.toLongLong(&ok);
        parts << (ok ? number : 0);
    }
    while (!parts.isEmpty() && parts.last() == 0)
        parts.removeLast();
    return parts;
}

} // namespace

KelInventoryScan::KelInventoryScan(const SoftwareConfigurations *configurations)
    : QObject(nullptr), m_configurations(configurations)
{
    if (!m_configurations)
        ACLOG_ERROR() << "Failed to get software configurations to plugin worker.";
}

int KelInventoryScan::compareVersions(const QString &left, const QString &right)
{
    const QVector<qint64> a = versionParts(left);
    const QVector<qint64> b = versionParts(right);
    const int common = qMin(a.size(), b.size());
    for (int i = 0; i < common; ++i) {
        if (a.at(i) != b.at(i))
            return a.at(i) < b.at(i) ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    // One is a prefix of the other: the longer one is higher unless its next
    // part is negative.
    if (a.size() > b.size())
        return a.at(common) >= 0 ? 1 : -1;
    return b.at(common) >= 0 ? -1 : 1;
}

void KelInventoryScan::slotInstalledSoftwares()
{
    searchInstalledApps();
}

void KelInventoryScan::searchInstalledApps()
{
    const HANDLE token = CWindowsApiFunctions::GetUserToken();
    m_impersonated = CWindowsApiFunctions::ImpersonateLoggedUserToken(token);
    if (m_impersonated)
        ACLOG_INFO() << "Impersonate success.";
    else
        ACLOG_ERROR() << "Impersonate error.";

    // One consistent view of the registry for the whole scan, looked at
    // once rather than at every value.
    const Platform::RegistryReadBatch batch;
    QList<RegistryKeyEntry> keys;
    const int bitness = isWow64Os();
    if (bitness == 1) {
        CWindowsFunctions::FindKeys(RegistryLocalMachine, UninstallPath, keys, CWindowsFunctions::KeyRead);
        CWindowsFunctions::FindKeys(RegistryCurrentUser, UninstallPath, keys, CWindowsFunctions::KeyRead);
        ACLOG_ERROR() << "OS is 32 Bit";
    } else if (bitness == 2) {
        CWindowsFunctions::FindKeys(RegistryLocalMachine, UninstallPath, keys, CWindowsFunctions::KeyRead64);
        CWindowsFunctions::FindKeys(RegistryLocalMachine, UninstallPath32, keys, CWindowsFunctions::KeyRead);
        CWindowsFunctions::FindKeys(RegistryCurrentUser, UninstallPath, keys, CWindowsFunctions::KeyRead64);
        ACLOG_ERROR() << "OS is 64 Bit, App is 32 Bit";
    }

    findSoftwares(keys);

    if (m_impersonated) {
        // The thread must not go on acting as the user: a failed revert is
        // tried once more.
        bool reverted = CWindowsApiFunctions::RevertToSelf() || CWindowsApiFunctions::RevertToSelf();
        if (reverted)
            ACLOG_INFO() << "Impersonate closing success.";
        else
            ACLOG_ERROR() << "Impersonate closing error.";
        m_impersonated = false;
    }
}

void KelInventoryScan::findSoftwares(const QList<RegistryKeyEntry> &keys)
{
    // The scan's lines (one or more an entry) are written in blocks.
    LogBatch lines;
    SoftwareDatas result;
    result.reserve(keys.size());
    // Positions in result.
    std::vector<int> supported;
    std::vector<int> unsupported;
    // Duplicates are looked for among the entries of the same name only, so
    // the scan stays linear in the number of keys: a table (open addressing,
    // at most half full) of the last entry of each name, and before each
    // entry the one of its name found earlier (-1 at the end).
    size_t tableSize = 16;
    while (tableSize < 2 * size_t(keys.size()))
        tableSize *= 2;
    std::vector<int> byName(tableSize, -1);
    std::vector<int> earlierOfName;
    earlierOfName.reserve(size_t(keys.size()));
    auto slotOf = [&](const QString &name) -> int & {
        size_t slot = qHash(name) & (tableSize - 1);
        while (byName[slot] >= 0 && result.at(byName[slot]).displayName != name)
            slot = (slot + 1) & (tableSize - 1);
        return byName[slot];
    };
    const int bitness = isWow64Os();
    const std::vector<SoftwareRules> rules = compileRules();

    // The keys of one enumeration share their parent key: it is opened once
    // for them, as long as it opens.
    struct
    {
        int root = -1;
        REGSAM access = 0;
        QString path;
        HKEY key;
    } parent;

    for (const RegistryKeyEntry &entry : keys) {
        long error = Platform::RegSuccess;
        const int slash = entry.keyPath.lastIndexOf(QLatin1Char('\\'));
        const QStringRef parentPath = entry.keyPath.leftRef(qMax(slash, 0));
        const REGSAM access = entry.root == RegistryCurrentUser ? CWindowsFunctions::KeyRead : entry.access;
        if (!parent.key.isValid() || parent.root != entry.root || parent.access != access
            || parent.path != parentPath) {
            HKEY root;
            if (entry.root == RegistryCurrentUser) {
                root = HKEY::open(Platform::HiveCurrentUser, QString(), CWindowsFunctions::KeyRead, &error);
                if (!root.isValid())
                    ACLOG_ERROR() << "RegOpenCurrentUser could not be opended. Error is " << error;
            } else {
                root = HKEY::open(Platform::RegistryHive(entry.root), QString(), entry.access, &error);
            }
            parent.root = entry.root;
            parent.access = access;
            parent.path = parentPath.toString();
            parent.key = root.isValid() ? root.openSubKey(parent.path, &error) : HKEY();
        }
        const HKEY key = parent.key.isValid() ? parent.key.openSubKey(entry.keyPath.mid(slash + 1), &error) : HKEY();
        if (!key.isValid()) {
            ACLOG_ERROR() << "Registry key could not be opened. Key is " << entry.keyPath << " Return Code:" << error;
            continue;
        }

        // Every value in one look at the key; each is turned into text (and
        // logged when it cannot be) in the order the scan needs them.
        Platform::RegistryValue values[ScanValueCount];
        long results[ScanValueCount];
        key.queryValues(ScanValueNames, ScanValueCount, values, results);
        bool present = false;
        auto read = [&](ScanValue value) { return valueText(results[value], values[value], &present); };
        const QString name = read(DisplayNameValue);
        const QString systemComponent = read(SystemComponentValue);
        const bool hasSystemComponent = present;
        QString uninstallString = read(UninstallStringValue);
        const bool hasUninstallString = present;

        if (hasSystemComponent && systemComponent.toLongLong() != 0)
            continue;
        // An uninstall string holding only its terminator counts as present.
        if (name.isEmpty() || !hasUninstallString)
            continue;
        if (isUpdateName(name))
            continue;

        SoftwareData software;
        software.displayName = name;
        software.uninstallString = std::move(uninstallString);
        software.publisher = read(PublisherValue);
        software.installDate = read(InstallDateValue);
        software.displayVersion = read(DisplayVersionValue);
        software.quietUninstallString = read(QuietUninstallStringValue);
        software.estimatedSize = read(EstimatedSizeValue);
        software.installationPath = read(InstallLocationValue);
        software.arch = archOf(bitness, software.installationPath);
        software.installDate = normalisedInstallDate(software.installDate, entry.lastWriteDate);

        const bool identified = identifySoftware(software, rules);
        int &lastOfName = slotOf(software.displayName);
        bool duplicate = false;
        for (int index = lastOfName; index >= 0 && !duplicate; index = earlierOfName[size_t(index)])
            duplicate = result.at(index) == software;
        if (duplicate) {
            ACLOG_INFO() << "Duplicates registry entry found" << software;
            continue;
        }
        const int position = result.size();
        earlierOfName.push_back(lastOfName);
        lastOfName = position;
        result.append(software);
        (identified ? supported : unsupported).push_back(position);
    }

    // What was logged comes before what the receivers log.
    lines.flush();
    emit signalInstalledSoftwaresReady(result, false);

    ACLOG_INFO() << "Total supported software(s): " << int(supported.size());
    // "S1)", "U1)": the entry's place in its list.
    auto label = [](char kind, size_t number) {
        return QString(QLatin1Char(kind) % QString::number(number) % QLatin1Char(')'));
    };
    for (size_t i = 0; i < supported.size(); ++i)
        ACLOG_INFO() << label('S', i + 1) << result.at(supported[i]);
    ACLOG_INFO() << "Total unsupported software(s): " << int(unsupported.size());
    for (size_t i = 0; i < unsupported.size(); ++i)
        ACLOG_INFO() << label('U', i + 1) << result.at(unsupported[i]);
}

std::vector<KelInventoryScan::SoftwareRules> KelInventoryScan::compileRules() const
{
    std::vector<SoftwareRules> rules;
    if (!m_configurations)
        return rules;
    rules.reserve(size_t(m_configurations->size()));
    const QRegularExpression::PatternOptions options = QRegularExpression::DotMatchesEverythingOption;
    for (const KELProtoMessage::MsgSoftwareConfiguration &configuration : *m_configurations) {
        SoftwareRules entry;
        entry.softwareName = QString::fromStdString(configuration.softwarename());
        entry.publisher = QString::fromStdString(configuration.publisher());
        entry.softwareId = QString::fromStdString(configuration.softwareid());
        entry.latest32 = QString::fromStdString(configuration.latestversion32());
        entry.latest64 = QString::fromStdString(configuration.latestversion64());
        for (const KELProtoMessage::MsgSoftwareRegex &regex : configuration.softwareregex()) {
            entry.patterns.push_back({QRegularExpression(QString::fromStdString(regex.displaynameregex()), options),
                                      QRegularExpression(QString::fromStdString(regex.publisherregex()), options),
                                      QRegularExpression(QString::fromStdString(regex.versionregex().rule()), options)});
        }
        rules.push_back(std::move(entry));
    }
    return rules;
}

bool KelInventoryScan::identifySoftware(SoftwareData &entry, const std::vector<SoftwareRules> &rules) const
{
    for (const SoftwareRules &configuration : rules) {
        for (const SoftwareRules::Patterns &regex : configuration.patterns) {
            const QRegularExpression &name = regex.name;
            const QRegularExpression &publisher = regex.publisher;
            const QRegularExpression &version = regex.version;
            if (!name.isValid()) {
                ACLOG_ERROR() << QStringLiteral("DisplayName regex error: %1").arg(name.errorString());
                continue;
            }
            if (!publisher.isValid()) {
                ACLOG_ERROR() << QStringLiteral("Publisher regex error: %1").arg(publisher.errorString());
                continue;
            }
            if (!version.isValid()) {
                ACLOG_ERROR() << QStringLiteral("Version regex error: %1").arg(version.errorString());
                continue;
            }
            // The version text is only rewritten for software that this
            // entry identifies: a near miss keeps the text the registry holds.
            const QRegularExpressionMatch versionMatch = version.match(entry.displayVersion);
            if (!versionMatch.hasMatch() || !name.match(entry.displayName).hasMatch()
                || !publisher.match(entry.publisher).hasMatch())
                continue;

            entry.displayVersion = versionMatch.captured(0);
            entry.displayName = configuration.softwareName;
            entry.publisher = configuration.publisher;
            entry.softwareId = configuration.softwareId;
            entry.availableUpdate = false;
            if (entry.arch == KELProtoMessage::X86 || entry.arch == KELProtoMessage::X64) {
                const QString &latest = entry.arch == KELProtoMessage::X86 ? configuration.latest32
                                                                           : configuration.latest64;
                entry.availableUpdate = compareVersions(entry.displayVersion, latest) < 0;
            }
            return true;
        }
    }
    return false;
}

} // namespace KEL
