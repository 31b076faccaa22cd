#pragma once

#include <QByteArray>
#include <QString>

// Settings of the library itself, from "unbinder.ini" beside the running
// program (each value falls back to the built-in default):
//   [Mirror]          proxyKey=<text>     key of the proxy-password encoding
//   [Enrollment]      supportHost=<host>  host of the token-resolve endpoint
//   [Administrators]  group=<name>        group whose members count as
//                                         administrators besides root
class UnbinderConfig
{
public:
    static QByteArray proxyPasswordKey();
    static QString supportHost();
    static QString administratorsGroup();

    static QString defaultProxyPasswordKey();
    static QString defaultSupportHost();
    static QString defaultAdministratorsGroup();

private:
    static QString value(const QString &key, const QString &fallback);
};
