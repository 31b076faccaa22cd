#pragma once

#include "imessageobserver.h"

#include <unordered_map>
#include <QMetaMethod>
#include <QObject>
#include <QString>

#include <functional>
#include <typeindex>

class SkarrowMessage;

// Hands each received wrapper on through the signal registered for its
// class. The signal's receiver owns the wrapper; a wrapper whose class is
// not registered, or whose signal has no receiver, is deleted.
class MessageObserver : public QObject, public IMessageObserver
{
    Q_OBJECT
public:
    explicit MessageObserver(QObject *parent = nullptr);

    void onConnected() override;

signals:
    void connected();
    void error(int errorCode, QString errorText);

public slots:
    void onMessageReceived(SkarrowMessage *pMessage) override;
    void onError(int errorCode, const char *errorString) override;

protected:
    // Registers the signal that carries wrappers of class Wrapper.
    template <class Wrapper, class Observer>
    void registerMessage(void (Observer::*signal)(Wrapper *))
    {
        Registration entry;
        entry.signal = QMetaMethod::fromSignal(signal);
        entry.emitter = [this, signal](SkarrowMessage *message) {
            emit(static_cast<Observer *>(this)->*signal)(static_cast<Wrapper *>(message));
        };
        m_registrations[std::type_index(typeid(Wrapper))] = entry;
    }
    bool hasReceiver(const QMetaMethod &signal) const { return isSignalConnected(signal); }

private:
    struct Registration {
        QMetaMethod signal;
        std::function<void(SkarrowMessage *)> emitter;
    };
    std::unordered_map<std::type_index, Registration> m_registrations;
};
