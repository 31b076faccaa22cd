#pragma once

#include <QString>

// Which names hold a secret: a name that contains "passw", "token",
// "secret", "apikey", "api-key" or "api_key", in any case of its ASCII
// letters ("ProxyPassword", "refresh_token", "client_secret", "authToken",
// "X-Api-Key"). The registry keeps such values in its private store; the
// logger masks the value that follows such a name.
class SecretNames
{
public:
    static bool isSecretName(const QChar *name, int size);
    static bool isSecretName(const QString &name);
};
