#pragma once

// The base of a monitor set and a procedure set: the plug-ins of the set by
// their monitor or procedure id (not owned: the plug-in factory hands them
// out and takes them back), the set's event object and the set's own thread,
// on which only the event object runs.

#include "tovcommonexport.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>
#include <QThread>

namespace TOV {

class PluginInterface;
class WorkerInterface;

class TOVCOMMON_EXPORT SetInterface
{
public:
    SetInterface(const QString &setId, const QString &alertHandlerId);
    // Quits the set's thread, waits for it without a time limit, then
    // releases the event object.
    virtual ~SetInterface();

    SetInterface(const SetInterface &) = delete;
    SetInterface &operator=(const SetInterface &) = delete;

    // Puts the event object on the set's thread and starts the thread.
    virtual void start() = 0;
    virtual void startPlugins() = 0;
    virtual void stopPlugins() = 0;
    // Initialises one plug-in and wires it into the set; false when the
    // plug-in cannot be used (the caller releases it then).
    virtual bool addPlugin(PluginInterface *plugin) = 0;

    QString setId() const { return m_setId; }
    QString alertHandlerId() const { return m_alertHandlerId; }
    QHash<QString, PluginInterface *> plugins() const { return m_plugins; }
    WorkerInterface *eventObject() const { return m_eventObject.data(); }
    QThread *setThread() { return &m_thread; }

    // Quits the set's thread and waits until it has finished, so nothing
    // runs there any more; the destructor does it too.
    void stopThread();

protected:
    QString m_setId;
    QHash<QString, PluginInterface *> m_plugins;
    QSharedPointer<WorkerInterface> m_eventObject;
    QThread m_thread;
    QString m_alertHandlerId;
};

} // namespace TOV
