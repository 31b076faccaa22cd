/*
 * Turns the transport's connection callbacks into the client's signals, and sendBytes writes one
 * frame of the client's own type only while connected.
 */
#include "ipcclient.h"

IpcClientBase::IpcClientBase(quint8 ownType, QObject *parent)
    : QObject(parent), m_transport(ownType, this)
{
    m_transport.setDelegate(this);
}

void IpcClientBase::connected()
{
    emit sigConnected();
}

void IpcClientBase::disconnected()
{
    emit sigDisconected();
}

void IpcClientBase::error(const char *text, int code)
{
    emit sigConnectionError(code, QString::fromUtf8(text));
}

bool IpcClientBase::sendBytes(const std::string &bytes)
{
    if (!m_transport.isOpen()) {
        emit sigConnectionError(0, QStringLiteral("Socket is not connected!"));
        return false;
    }
    // True only when the transport accepted the frame; -1 means it was refused or failed.
    return m_transport.send(bytes.data(), int(bytes.size()), m_transport.ownType()) != -1;
}
