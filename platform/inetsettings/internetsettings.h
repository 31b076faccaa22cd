#pragma once

// The logged-on user's internet settings: the proxy of the default
// connection, as programs of the desktop read it.
//
// Kept in an ini file, group "Connection":
//   Flags          1 direct, 2 proxy server, 4 auto-configuration address
//   ProxyServer    "host:port"
//   ProxyBypass    hosts that bypass the proxy
//   AutoConfigURL  the proxy auto-configuration address
//   ChangeCount    raised by every change notification and refresh
// The file is AGENT_INETSETTINGS_FILE when set, else
// "<user configuration folder>/agent/internet-settings.ini". It is the
// user's own file (mode 0600).

#include <QString>

namespace Platform {

struct ProxyOptions
{
    enum Flag : unsigned { Direct = 1, Proxy = 2, AutoProxyUrl = 4 };

    unsigned flags = Direct;
    QString proxyServer;
    QString proxyBypass;
    QString autoConfigUrl;

    bool operator==(const ProxyOptions &o) const
    {
        return flags == o.flags && proxyServer == o.proxyServer && proxyBypass == o.proxyBypass
               && autoConfigUrl == o.autoConfigUrl;
    }
};

namespace InternetSettings {

QString storePath();

// Writes one complete option set for the default connection; false when the
// store cannot be written.
bool setPerConnectionOptions(const ProxyOptions &options);
// What the store holds now (a direct connection when it holds nothing).
ProxyOptions perConnectionOptions();

// Tell the desktop's programs that the settings changed, and make them read
// them again; false when the store cannot be written.
bool notifySettingsChanged();
bool refresh();
// How many notifications the store has seen.
int changeCount();

} // namespace InternetSettings

} // namespace Platform
