/*
 * Forwards each notified event-log object as text. Indicate() emits eventReceived once for every
 * non-null object whose text can be read, and it always reports success.
 */
#include "eventlogsink.h"

#include "logger.h"

namespace TOV {

Platform::Wmi::HRESULT EventLogSink::Indicate(int32_t objectCount, Platform::Wmi::IWbemClassObject **objects)
{
    LOG_INFO() << "EventLogSink::Indicate Object Count: " << objectCount;
    for (int32_t i = 0; i < objectCount && objects; ++i) {
        QString text;
        if (objects[i] && !Platform::Wmi::failed(objects[i]->GetObjectText(0, &text)))
            emit eventReceived(text);
    }
    return Platform::Wmi::Ok;
}

} // namespace TOV
