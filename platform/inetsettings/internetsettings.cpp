/*
 * Keeps the default connection's proxy options in an ini file through QSettings. Each reader opens
 * the file anew, so it sees what the last successful write left. All writes go through writeKeys,
 * which makes the folder when missing, syncs at once and narrows the file to its owner.
 */
#include "internetsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace Platform {

namespace InternetSettings {

namespace {

// Only a folder made here gets owner-only permissions; an existing one is left as it is, and
// folders mkpath makes on the way keep their default mode.
bool ensureFolder(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (QDir(folder).exists())
        return true;
    if (!QDir().mkpath(folder))
        return false;
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return true;
}

bool writeKeys(const QList<QPair<QString, QVariant>> &values)
{
    const QString path = storePath();
    if (!ensureFolder(path))
        return false;
    QSettings store(path, QSettings::IniFormat);
    for (const auto &entry : values)
        store.setValue(entry.first, entry.second);
    // Flushing here lets status report a failed write before true is returned, rather than leaving
    // the write to the destructor.
    store.sync();
    if (store.status() != QSettings::NoError)
        return false;
    // Applied after each successful write, so the file ends at 0600 whatever mode it was made
    // with.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    return true;
}

} // namespace

QString storePath()
{
    // A variable that is set but empty counts as unset.
    const QByteArray overridden = qgetenv("AGENT_INETSETTINGS_FILE");
    if (!overridden.isEmpty())
        return QString::fromLocal8Bit(overridden);
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/agent/internet-settings.ini");
}

bool setPerConnectionOptions(const ProxyOptions &options)
{
    return writeKeys({{QStringLiteral("Connection/Flags"), options.flags},
                      {QStringLiteral("Connection/ProxyServer"), options.proxyServer},
                      {QStringLiteral("Connection/ProxyBypass"), options.proxyBypass},
                      {QStringLiteral("Connection/AutoConfigURL"), options.autoConfigUrl}});
}

ProxyOptions perConnectionOptions()
{
    QSettings store(storePath(), QSettings::IniFormat);
    ProxyOptions options;
    // An absent file or key gives a direct connection (1).
    options.flags = store.value(QStringLiteral("Connection/Flags"), unsigned(ProxyOptions::Direct)).toUInt();
    options.proxyServer = store.value(QStringLiteral("Connection/ProxyServer")).toString();
    options.proxyBypass = store.value(QStringLiteral("Connection/ProxyBypass")).toString();
    options.autoConfigUrl = store.value(QStringLiteral("Connection/AutoConfigURL")).toString();
    return options;
}

int changeCount()
{
    QSettings store(storePath(), QSettings::IniFormat);
    return store.value(QStringLiteral("Connection/ChangeCount"), 0).toInt();
}

bool notifySettingsChanged()
{
    // The count is read, then written back one higher: 4 becomes 5, and with no key it starts from
    // 0 and becomes 1.
    return writeKeys({{QStringLiteral("Connection/ChangeCount"), changeCount() + 1}});
}

bool refresh()
{
    return writeKeys({{QStringLiteral("Connection/ChangeCount"), changeCount() + 1}});
}

} // namespace InternetSettings

} // namespace Platform
