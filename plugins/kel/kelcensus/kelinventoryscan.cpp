#include "kelinventoryscan.h"

#include "agentcorelog.h"
#include "windowsapifunctions.h"
#include "windowsfunctions.h"

#include <QDate>
#include <QHash>
#include <QRegularExpression>
#include <QVector>

#include <algorithm>

using AgentCore::WindowsUtils::CWindowsFunctions;

namespace KEL {

namespace {

const QString UninstallPath = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
const QString UninstallPath32 = QStringLiteral("SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall");

QString withoutNul(QString text)
{
    text.remove(QChar(0));
    return text;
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

int archOf(const QString &installationPath)
{
    switch (isWow64Os()) {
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
        return lastWrite.toString(QStringLiteral("yyyy-MM-dd"));
    // "yyyyMMdd", the common form, read without the general date parser
    // (which costs a time-zone look-up each call); the same result.
    if (installDate.size() == 8
        && std::all_of(installDate.cbegin(), installDate.cend(), [](QChar c) { return c.isDigit() && c.unicode() < 0x80; })) {
        const int number = installDate.toInt();
        const QDate date(number / 10000, number / 100 % 100, number % 100);
        return date.isValid() ? date.toString(Qt::ISODate) : installDate;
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
    SoftwareDatas result;
    SoftwareDatas supported;
    SoftwareDatas unsupported;
    QHash<QString, QList<int>> byName;  // positions in result by display name

    for (const RegistryKeyEntry &entry : keys) {
        long error = Platform::RegSuccess;
        HKEY root;
        if (entry.root == RegistryCurrentUser) {
            root = HKEY::open(Platform::HiveCurrentUser, QString(), CWindowsFunctions::KeyRead, &error);
            if (!root.isValid())
                ACLOG_ERROR() << "RegOpenCurrentUser could not be opended. Error is " << error;
        } else {
            root = HKEY::open(Platform::RegistryHive(entry.root), QString(), entry.access, &error);
        }
        const HKEY key = root.isValid() ? root.openSubKey(entry.keyPath, &error) : HKEY();
        if (!key.isValid()) {
            ACLOG_ERROR() << "Registry key could not be opened. Key is " << entry.keyPath << " Return Code:" << error;
            continue;
        }

        QString displayName;
        QString systemComponent;
        QString uninstallString;
        CWindowsFunctions::ReadRegistryValue(key, QStringLiteral("DisplayName"), displayName);
        CWindowsFunctions::ReadRegistryValue(key, QStringLiteral("SystemComponent"), systemComponent);
        CWindowsFunctions::ReadRegistryValue(key, QStringLiteral("UninstallString"), uninstallString);

        if (!systemComponent.isEmpty() && withoutNul(systemComponent).toLongLong() != 0)
            continue;
        const QString name = withoutNul(displayName);
        // An uninstall string holding only its terminator counts as present.
        if (name.isEmpty() || uninstallString.isEmpty())
            continue;
        if (isUpdateName(name))
            continue;

        SoftwareData software;
        software.displayName = name;
        software.uninstallString = withoutNul(uninstallString);
        QString text;
        auto read = [&](const char *valueName) {
            text.clear();
            CWindowsFunctions::ReadRegistryValue(key, QLatin1String(valueName), text);
            return withoutNul(text);
        };
        software.publisher = read("Publisher");
        software.installDate = read("InstallDate");
        software.displayVersion = read("DisplayVersion");
        software.quietUninstallString = read("QuietUninstallString");
        software.estimatedSize = read("EstimatedSize");
        software.installationPath = read("InstallLocation");
        software.arch = archOf(software.installationPath);
        software.installDate = normalisedInstallDate(software.installDate, entry.lastWriteDate);

        const bool identified = identifySoftware(software);
        // Duplicates are looked for among the entries of the same name only,
        // so the scan stays linear in the number of keys.
        QList<int> &sameName = byName[software.displayName];
        const bool duplicate = std::any_of(sameName.cbegin(), sameName.cend(),
                                           [&](int index) { return result.at(index) == software; });
        if (duplicate) {
            ACLOG_INFO() << "Duplicates registry entry found" << software;
            continue;
        }
        sameName.append(result.size());
        result.append(software);
        (identified ? supported : unsupported).append(software);
    }

    emit signalInstalledSoftwaresReady(result, false);

    ACLOG_INFO() << "Total supported software(s): " << supported.size();
    for (int i = 0; i < supported.size(); ++i)
        ACLOG_INFO() << QStringLiteral("S%1)").arg(i + 1) << supported.at(i);
    ACLOG_INFO() << "Total unsupported software(s): " << unsupported.size();
    for (int i = 0; i < unsupported.size(); ++i)
        ACLOG_INFO() << QStringLiteral("U%1)").arg(i + 1) << unsupported.at(i);
}

bool KelInventoryScan::identifySoftware(SoftwareData &entry) const
{
    if (!m_configurations)
        return false;
    for (const KELProtoMessage::MsgSoftwareConfiguration &configuration : *m_configurations) {
        for (const KELProtoMessage::MsgSoftwareRegex &regex : configuration.softwareregex()) {
            const QRegularExpression::PatternOptions options = QRegularExpression::DotMatchesEverythingOption;
            const QRegularExpression name(QString::fromStdString(regex.displaynameregex()), options);
            const QRegularExpression publisher(QString::fromStdString(regex.publisherregex()), options);
            const QRegularExpression version(QString::fromStdString(regex.versionregex().rule()), options);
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
            entry.displayName = QString::fromStdString(configuration.softwarename());
            entry.publisher = QString::fromStdString(configuration.publisher());
            entry.softwareId = QString::fromStdString(configuration.softwareid());
            entry.availableUpdate = false;
            if (entry.arch == KELProtoMessage::X86 || entry.arch == KELProtoMessage::X64) {
                const std::string &latest = entry.arch == KELProtoMessage::X86 ? configuration.latestversion32()
                                                                               : configuration.latestversion64();
                entry.availableUpdate = compareVersions(entry.displayVersion, QString::fromStdString(latest)) < 0;
            }
            return true;
        }
    }
    return false;
}

} // namespace KEL
