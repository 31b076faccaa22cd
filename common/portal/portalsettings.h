#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <functional>

class QNetworkRequest;
class QSslConfiguration;

namespace Platform {

// What every program that talks to the portal shares: the portal API key
// (the package manager's "kel-api-key" and the patch bridge's
// "tov-api-key"/"fenn-api-key" headers carry the same value) and the trust
// used for its TLS connections.
class PortalSettings
{
public:
    // A line for the caller's log about the settings file: an error (true)
    // or a warning (false).
    using ProblemReport = std::function<void(bool isError, const QString &line)>;

    // The key from "portal.ini" beside the programs ([portal] apiKey=...);
    // empty when the file or the entry is missing. Never log it.
    static QByteArray apiKey();
    // The same, for a program about to send requests: what is wrong with
    // the file goes to report, once for each new finding of this process
    // (not at every request): an error when the file or its key is
    // missing (requests then go without the key), a warning when users
    // other than its owner may open it (the key is used all the same).
    static QByteArray apiKey(const ProblemReport &report);
    // The settings file that apiKey() reads.
    static QString settingsFile();
    // Tests: another settings file in place of the one beside the programs
    // (empty: that one again).
    static void setSettingsFile(const QString &path);

    // Certificate authorities trusted besides the system store: the PEM file
    // named by AGENT_CA_FILE (test portals), none when unset or unreadable.
    static QList<QSslCertificate> extraCaCertificates();
    // The default TLS configuration with those authorities added.
    static QSslConfiguration sslConfiguration();
    // Gives an encrypted (https) request that configuration; a plain one is
    // left as it is, so it does not load the TLS library for nothing.
    static void setTlsFor(QNetworkRequest &request);

    // The portal's base URL: "https://" and the subdomain with its first
    // label replaced by "plugins" (port 443), unless AGENT_PORTAL_URL names
    // another one (a loopback portal such as "https://127.0.0.1:8443"; a
    // trailing "/" is dropped).
    static QString portalBaseUrl(const QString &subdomain);
};

} // namespace Platform
