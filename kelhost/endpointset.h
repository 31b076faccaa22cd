#pragma once

#include <QByteArray>
#include <QString>

namespace KEL {

// The three portal endpoints and the header each request carries.
struct EndpointSet
{
    QString logUrl;
    QString syncUrl;
    QString discoveryUrl;
    QByteArray logHeaderName;
    QByteArray logHeaderValue;
    QByteArray syncHeaderName;
    QByteArray syncHeaderValue;
    QByteArray discoveryHeaderName;
    QByteArray discoveryHeaderValue;
};

} // namespace KEL
