#pragma once

// A running monitor set: its monitor plug-ins, its interpreter (on the
// manager's thread) and its event object (on the set's own thread).
// Built and driven by TOV::MonitorManager; the manager uses
// monitorEventObject() and startPlugins() of the set that createSet returns.

#include "setinterface.h"

#include <QSharedPointer>

namespace TOV {

class InterpreterInterface;
class MonitorEventObject;

class MonitorSet : public SetInterface
{
public:
    // interpreterType: TYPE_ALL (1) or TYPE_ANY (2); any other value gives
    // a set without interpreter, to which no monitor can be added.
    MonitorSet(const QString &monitorSetId, const QString &alertHandlerId, int interpreterType);
    ~MonitorSet() override;

    void start() override;
    void startPlugins() override;
    void stopPlugins() override;
    bool addPlugin(PluginInterface *plugin) override { return addMonitor(plugin); }
    // Initialises the monitor plug-in and connects it to the interpreter
    // and the event object. Refuses a second monitor with the same id.
    bool addMonitor(PluginInterface *plugin);

    int interpreterType() const { return m_interpreterType; }
    InterpreterInterface *interpreter() const { return m_interpreter.data(); }
    MonitorEventObject *monitorEventObject() const;

    // Descriptors counted for each monitor's thread, and those that must be
    // left over when all are started.
    static constexpr int kDescriptorsPerMonitor = 2;
    static constexpr int kDescriptorReserve = 16;

private:
    QSharedPointer<InterpreterInterface> m_interpreter;
    int m_interpreterType;
};

} // namespace TOV
