#pragma once

#include <QByteArray>
#include <QString>

// Settings of the library itself, from "unbinder.ini" beside the running
// program (each value falls back to the built-in default):
//   [Mirror]          proxyKey=<text>     key of the proxy-password encoding
//   [Enrollment]      supportHost=<host>  host of the token-resolve endpoint
// Who counts as an administrator is the accounts layer's answer, the same
// as the tray's (root, or a member of an administrators group).
class UnbinderConfig
{
public:
    static QByteArray proxyPasswordKey();
    static QString supportHost();

    static QString defaultProxyPasswordKey();
    static QString defaultSupportHost();

private:
    static QString value(const QString &key, const QString &fallback);
};
