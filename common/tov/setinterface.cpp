/*
 * Stores the set's two identifiers. Teardown waits for the set's thread to end before the event
 * object may be released.
 */
#include "setinterface.h"

#include "workerinterface.h"

namespace TOV {

SetInterface::SetInterface(const QString &setId, const QString &alertHandlerId)
    : m_setId(setId), m_alertHandlerId(alertHandlerId)
{
}

SetInterface::~SetInterface()
{
    stopThread();
    m_eventObject.reset();
}

void SetInterface::stopThread()
{
    m_thread.quit();
    m_thread.wait();
}

} // namespace TOV
