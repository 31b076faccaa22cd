#pragma once

#include "baseobjectsink.h"

#include <QString>

namespace TOV {

// Receives the new event-log records of a notification query, on a thread
// of the service's choosing, and passes each one's object text on through
// eventReceived.
class EventLogSink : public veltan::core::win::BaseObjectSink
{
    Q_OBJECT
public:
    Platform::Wmi::HRESULT Indicate(int32_t objectCount,
                                    Platform::Wmi::IWbemClassObject **objects) override;

signals:
    void eventReceived(QString eventData);
};

} // namespace TOV
