/*
 * Reads the portal API key from an INI file beside the application (or from a path that tests
 * set), builds the TLS configuration with extra certificate authorities named by an environment
 * variable, and works out the portal's base URL. The test path and the last reported finding are
 * shared under one mutex. readKey both reads the key and classifies the file's state, and
 * apiKey(report) reports each change of that state once per path. The report callback runs outside
 * the lock.
 */
#include "portalsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QNetworkRequest>
#include <QSettings>
#include <QSslConfiguration>

#include <sys/stat.h>

namespace Platform {

namespace {

QMutex g_mutex;
QString g_settingsFile;  // tests
enum Problem { NoProblem, FileMissing, KeyMissing, OpenToOthers };
Problem g_reported = NoProblem;
QString g_reportedFor;

// stat comes first so a missing file is told apart from a missing entry, since QSettings gives an
// empty value for both. A missing key wins over loose permissions. For example, mode 0644 gives
// 0644 & 077 = 044, which is nonzero, so the result is OpenToOthers and the mode is shown as
// "644".
QByteArray readKey(const QString &path, Problem *problem, uint *mode)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        *problem = FileMissing;
        return {};
    }
    QSettings settings(path, QSettings::IniFormat);
    const QByteArray key = settings.value(QStringLiteral("portal/apiKey")).toString().trimmed().toLatin1();
    *mode = uint(st.st_mode & 07777);
    *problem = key.isEmpty() ? KeyMissing : (st.st_mode & 077) ? OpenToOthers : NoProblem;
    return key;
}

} // namespace

// The inner scope drops the lock before the default path is built; an empty test path means the
// default.
QString PortalSettings::settingsFile()
{
    {
        QMutexLocker locker(&g_mutex);
        if (!g_settingsFile.isEmpty())
            return g_settingsFile;
    }
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("portal.ini"));
}

void PortalSettings::setSettingsFile(const QString &path)
{
    QMutexLocker locker(&g_mutex);
    g_settingsFile = path;
}

QByteArray PortalSettings::apiKey()
{
    Problem problem = NoProblem;
    uint mode = 0;
    return readKey(settingsFile(), &problem, &mode);
}

QByteArray PortalSettings::apiKey(const ProblemReport &report)
{
    const QString path = settingsFile();
    Problem problem = NoProblem;
    uint mode = 0;
    const QByteArray key = readKey(path, &problem, &mode);
    {
        QMutexLocker locker(&g_mutex);
        // g_reported starts as NoProblem, so a clean first read reports nothing. Recording
        // NoProblem too means a problem that returns after being fixed is reported again.
        if (problem == g_reported && path == g_reportedFor)
            return key;
        g_reported = problem;
        g_reportedFor = path;
    }
    // The finding is recorded even without a callback, so a later call that has one stays silent
    // about it.
    if (!report)
        return key;
    switch (problem) {
    case FileMissing:
        report(true, QStringLiteral("The portal settings file %1 is missing: portal requests go without the API key")
                         .arg(path));
        break;
    case KeyMissing:
        report(true, QStringLiteral("The portal API key is not set in %1: portal requests go without the API key")
                         .arg(path));
        break;
    case OpenToOthers:
        report(false, QStringLiteral("The portal settings file %1 holds the API key and other users may open it "
                                     "(mode %2); it should be owner-only (mode 600)")
                          .arg(path)
                          .arg(mode, 3, 8, QLatin1Char('0')));
        break;
    case NoProblem:
        break;
    }
    return key;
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

void PortalSettings::setTlsFor(QNetworkRequest &request)
{
    if (request.url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        request.setSslConfiguration(sslConfiguration());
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
    const QString host = dot < 0 ? subdomain : QStringLiteral("plugins") + subdomain.mid(dot);
    return QStringLiteral("https://") + host;
}

} // namespace Platform
