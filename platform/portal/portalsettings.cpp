/*
 * Gathers the portal connection settings: the API key from portal.ini beside the program, extra
 * trusted authorities from AGENT_CA_FILE, and the base URL.
 */
#include "portalsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSslConfiguration>

namespace Platform {

QString PortalSettings::settingsFile()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("portal.ini"));
}

QByteArray PortalSettings::apiKey()
{
    const QString path = settingsFile();
    // A missing file gives an empty key without opening any settings.
    if (!QFile::exists(path))
        return {};
    QSettings settings(path, QSettings::IniFormat);
    // Blanks around the value are trimmed; a missing entry becomes an empty key.
    return settings.value(QStringLiteral("portal/apiKey")).toString().trimmed().toLatin1();
}

QList<QSslCertificate> PortalSettings::extraCaCertificates()
{
    const QString path = qEnvironmentVariable("AGENT_CA_FILE");
    if (path.isEmpty())
        return {};
    return QSslCertificate::fromPath(path, QSsl::Pem);
}

QSslConfiguration PortalSettings::sslConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> extra = extraCaCertificates();
    if (!extra.isEmpty())
        configuration.addCaCertificates(extra);
    return configuration;
}

QString PortalSettings::portalBaseUrl(const QString &subdomain)
{
    QString url = qEnvironmentVariable("AGENT_PORTAL_URL").trimmed();
    if (!url.isEmpty()) {
        while (url.endsWith(QLatin1Char('/')))
            url.chop(1);
        return url;
    }
    const int dot = subdomain.indexOf(QLatin1Char('.'));
    // Only the first label is replaced: "acme.example.com" gives "plugins.example.com", and a name
    // without a dot is used whole.
    const QString host = dot < 0 ? subdomain : QStringLiteral("plugins") + subdomain.mid(dot);
    return QStringLiteral("https://") + host;
}

} // namespace Platform
