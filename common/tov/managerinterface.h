#pragma once

// The base of the monitor manager and the procedure manager: the sets by
// their set id and the plug-in factory (not owned) through which the sets'
// plug-ins are created and released.

#include "tovcommonexport.h"
#include "tovstatus.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>

namespace google {
namespace protobuf {
class Message;
}
} // namespace google

namespace TOV {

class PluginFactory;
class SetInterface;

class TOVCOMMON_EXPORT ManagerInterface
{
public:
    explicit ManagerInterface(PluginFactory *pluginFactory);
    virtual ~ManagerInterface();

    ManagerInterface(const ManagerInterface &) = delete;
    ManagerInterface &operator=(const ManagerInterface &) = delete;

    // Nothing to do; returns TOV_SUCCESS.
    virtual TovStatus init();
    // Builds, starts and fills a set from its message; the manager keeps
    // owning it. Null when the message is refused.
    virtual SetInterface *createSet(google::protobuf::Message *message) = 0;
    // 0 when the set was removed, 1 when no set has this id.
    virtual int removeSet(const QString &setId) = 0;

    bool hasSet(const QString &setId) const { return m_sets.contains(setId); }
    int setCount() const { return m_sets.size(); }

protected:
    QHash<QString, QSharedPointer<SetInterface>> m_sets;
    PluginFactory *m_pluginFactory;
};

} // namespace TOV
