#pragma once

#include <QString>

class SkarrowMessage;

// One thing the tray asks of the agent service. Owned by the command
// director from the moment it is added.
class BaseCommand
{
public:
    BaseCommand() = default;
    virtual ~BaseCommand() = default;
    BaseCommand(const BaseCommand &) = delete;
    BaseCommand &operator=(const BaseCommand &) = delete;

    // Sets the class's defaults.
    virtual void init() {}
    // Builds the outgoing wrapper; false: nothing to send, done with.
    virtual bool prepare() { return true; }
    // Called after the message was sent.
    virtual void onSent() {}
    // The outgoing wrapper, owned by the command.
    virtual SkarrowMessage *message() = 0;
    virtual void setPeriodic(const QString &name, int period);
    virtual int period() const { return m_period; }
    virtual void setPeriod(int period) { m_period = period; }
    virtual QString name() const { return m_name; }
    virtual bool isPeriodic() const { return m_periodic; }
    virtual int isDroppable() const { return m_droppable; }
    virtual void setDroppable(int droppable) { m_droppable = droppable; }
    virtual bool isConfig() const { return m_config; }
    virtual void setConfig(bool config) { m_config = config; }
    // 1: a message for the transmitter; 2: work run on the thread pool.
    virtual int kind() const = 0;

private:
    QString m_name;
    int m_period = 0;
    int m_droppable = 0;
    bool m_config = false;
    bool m_periodic = false;
};
