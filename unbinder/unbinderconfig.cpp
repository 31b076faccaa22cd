/*
 * Reads the library's overrides from unbinder.ini in the application folder, each falling back to
 * a built-in default.
 */
#include "unbinderconfig.h"

#include "csettings.h"

#include <QDir>
#include <QSettings>

QString UnbinderConfig::value(const QString &key, const QString &fallback)
{
    const QString path = QDir(Orm::Models::Settings::CSettings::applicationFolder())
                             .filePath(QStringLiteral("unbinder.ini"));
    // A missing file gives the fallback without creating one.
    if (!QFileInfo::exists(path))
        return fallback;
    QSettings ini(path, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    const QString text = ini.value(key).toString().trimmed();
    // A blank or whitespace-only value also gives the fallback.
    return text.isEmpty() ? fallback : text;
}

QString UnbinderConfig::defaultProxyPasswordKey()
{
    // 19 letters, 38 bytes in UTF-8: the key the agent service decodes with.
    return QStringLiteral("ЖЁЛТЫЙСНЕГПАДАЕТНАД");
}

QString UnbinderConfig::defaultSupportHost()
{
    return QStringLiteral("support.pylo.local");
}

QByteArray UnbinderConfig::proxyPasswordKey()
{
    // The key is returned as UTF-8 bytes.
    return value(QStringLiteral("Mirror/proxyKey"), defaultProxyPasswordKey()).toUtf8();
}

QString UnbinderConfig::supportHost()
{
    return value(QStringLiteral("Enrollment/supportHost"), defaultSupportHost());
}
