#pragma once

#include <QHash>
#include <QSharedPointer>
#include <QString>

namespace AgentCore {

// The instance registry of a plug-in library's factory: identifier ->
// owning pointer. The registry keeps every instance alive until it is
// released or the factory goes.
template <class P>
class AbstractPluginFactory
{
public:
    AbstractPluginFactory() = default;
    virtual ~AbstractPluginFactory() { m_plugins.clear(); }

    AbstractPluginFactory(const AbstractPluginFactory &) = delete;
    AbstractPluginFactory &operator=(const AbstractPluginFactory &) = delete;

    virtual QSharedPointer<P> create(const QString &name, const QString &version, int type) = 0;
    virtual void release(P *plugin) = 0;

    int count() const { return m_plugins.size(); }
    bool contains(const P *plugin) const
    {
        return plugin && m_plugins.value(plugin->getId()).data() == plugin;
    }

protected:
    QHash<QString, QSharedPointer<P>> m_plugins;
};

// The registry as both sides' factories use it: create() builds P(name,
// version, type) and keeps it under its identifier; release() drops the
// entry of that identifier (none: nothing happens), which destroys the
// instance with its last reference.
template <class P>
class RegistryPluginFactory : public AbstractPluginFactory<P>
{
public:
    QSharedPointer<P> create(const QString &name, const QString &version, int type) override
    {
        QSharedPointer<P> plugin(new P(name, version, type));
        this->m_plugins.insert(plugin->getId(), plugin);
        return plugin;
    }

    void release(P *plugin) override
    {
        if (!this->contains(plugin))
            return;
        // Take the reference out first: the instance's destructor must not
        // run while the hash is being changed.
        QSharedPointer<P> last = this->m_plugins.take(plugin->getId());
        last.reset();
    }
};

} // namespace AgentCore
