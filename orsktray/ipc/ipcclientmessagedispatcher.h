#pragma once

#include "iskarrowmessagedispatcher.h"

// The tray's dispatcher: IpcMessage envelopes of GpbVexaIpc.
class IpcClientMessageDispatcher : public ISkarrowMessageDispatcher
{
public:
    SkarrowMessage *parse(const char *data, int length, int frameType) override;
    QByteArray build(const SkarrowMessage &message) override;
};
