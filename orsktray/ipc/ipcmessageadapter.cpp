/*
 * Bridges transport callbacks to the observer, and outgoing wrappers to frames. Received bytes go
 * through the dispatcher's parse and reach the observer as a wrapper, which it then owns.
 * Failures, including a dropped connection, reach the observer as errors.
 */
#include "ipcmessageadapter.h"

#include "imessageobserver.h"
#include "ipctransportlayer.h"
#include "iskarrowmessagedispatcher.h"
#include "skarrowmessage.h"

IpcMessageAdapter::IpcMessageAdapter(IpcTransportLayer *transport,
                                     ISkarrowMessageDispatcher *dispatcher,
                                     IMessageObserver *observer)
    : m_transport(transport), m_dispatcher(dispatcher), m_observer(observer)
{
}

void IpcMessageAdapter::dataReceived(const char *data, int length, int type)
{
    SkarrowMessage *message = m_dispatcher->parse(data, length, type);
    if (message)
        m_observer->onMessageReceived(message);
    else
        m_observer->onError(0, "pMessage==NULL");
}

void IpcMessageAdapter::connected()
{
    m_observer->onConnected();
}

void IpcMessageAdapter::disconnected()
{
    // A disconnect has no callback of its own on the observer, so it is reported as error 10001.
    m_observer->onError(10001, "ERROR_CONNECTION_LOST");
}

void IpcMessageAdapter::error(const char *text, int code)
{
    m_observer->onError(code, text);
}

bool IpcMessageAdapter::send(SkarrowMessage *message, bool *emptyMessage)
{
    if (emptyMessage)
        *emptyMessage = false;
    // The build is tried before the transport check, so an empty build is flagged as empty even
    // while the link is down.
    const QByteArray bytes = message ? m_dispatcher->build(*message) : QByteArray();
    if (bytes.isEmpty()) {
        if (emptyMessage)
            *emptyMessage = true;
        return false;
    }
    if (!m_transport->isOpen())
        return false;
    return m_transport->send(bytes.constData(), bytes.size(), message->frameType()) != -1;
}
