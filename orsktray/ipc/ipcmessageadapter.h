#pragma once

#include "itransportlayerdelegate.h"

class IMessageObserver;
class IpcTransportLayer;
class ISkarrowMessageDispatcher;
class SkarrowMessage;

// Joins the transport, the dispatcher and the observer: frames in become
// wrappers for the observer, wrappers out become frames.
class IpcMessageAdapter : public ITransportLayerDelegate
{
public:
    IpcMessageAdapter(IpcTransportLayer *transport, ISkarrowMessageDispatcher *dispatcher,
                      IMessageObserver *observer);

    void dataReceived(const char *data, int length, int type) override;
    void reserved(void *, void *) override {}
    void connected() override;
    void disconnected() override;
    void error(const char *text, int code) override;

    // True when the frame was written. *emptyMessage tells a wrapper that
    // builds no bytes (nothing to send, ever) from a transport that is down
    // or failed the write.
    bool send(SkarrowMessage *message, bool *emptyMessage = nullptr);

private:
    IpcTransportLayer *m_transport;
    ISkarrowMessageDispatcher *m_dispatcher;
    IMessageObserver *m_observer;
};
