/*
 * Routes each received wrapper to the signal registered for its dynamic class. It deletes the
 * wrapper when there is no registration or no receiver, and it relays connection and error events
 * as signals.
 */
#include "messageobserver.h"

#include "skarrowmessage.h"

MessageObserver::MessageObserver(QObject *parent) : QObject(parent) {}

void MessageObserver::onConnected()
{
    emit connected();
}

void MessageObserver::onMessageReceived(SkarrowMessage *pMessage)
{
    if (!pMessage)
        return;
    const auto found = m_registrations.find(std::type_index(typeid(*pMessage)));
    if (found != m_registrations.end() && isSignalConnected(found->second.signal)) {
        found->second.emitter(pMessage);
        return;
    }
    delete pMessage;
}

void MessageObserver::onError(int errorCode, const char *errorString)
{
    emit error(errorCode, QString::fromUtf8(errorString));
}
