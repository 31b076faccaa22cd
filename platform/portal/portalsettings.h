#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

class QSslConfiguration;

namespace Platform {

// What every program that talks to the portal shares: the portal API key
// (the package manager's "kel-api-key" and the patch bridge's
// "tov-api-key"/"fenn-api-key" headers carry the same value) and the trust
// used for its TLS connections.
class PortalSettings
{
public:
    // The key from "portal.ini" beside the programs ([portal] apiKey=...);
    // empty when the file or the entry is missing. Never log it.
    static QByteArray apiKey();
    // The settings file that apiKey() reads.
    static QString settingsFile();

    // Certificate authorities trusted besides the system store: the PEM file
    // named by AGENT_CA_FILE (test portals), none when unset or unreadable.
    static QList<QSslCertificate> extraCaCertificates();
    // The default TLS configuration with those authorities added.
    static QSslConfiguration sslConfiguration();

    // The portal's base URL: "https://" and the subdomain with its first
    // label replaced by "plugins" (port 443), unless AGENT_PORTAL_URL names
    // another one (a loopback portal such as "https://127.0.0.1:8443"; a
    // trailing "/" is dropped).
    static QString portalBaseUrl(const QString &subdomain);
};

} // namespace Platform
