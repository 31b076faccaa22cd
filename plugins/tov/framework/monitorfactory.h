#pragma once

#include <QHash>
#include <QSharedPointer>
#include <QString>

namespace TOV {

// Makes and keeps the plug-in objects of one plug-in library.
template <class P>
class AbstractPluginFactory
{
public:
    virtual ~AbstractPluginFactory() = default;
    virtual QSharedPointer<P> create(const QString &name, const QString &version, int type) = 0;
    virtual void release(P *plugin) = 0;
};

// Keeps the live plug-in objects by their own identifier (not by monitor
// id); releasing one drops the factory's reference, which destroys it.
template <class P>
class MonitorFactory : public AbstractPluginFactory<P>
{
public:
    QSharedPointer<P> create(const QString &name, const QString &version, int type) override
    {
        QSharedPointer<P> plugin(new P(name, version, type));
        m_plugins.insert(plugin->getId(), plugin);
        return plugin;
    }

    // Only an object that this factory made and still keeps is released;
    // anything else is left alone.
    void release(P *plugin) override
    {
        if (!plugin)
            return;
        const auto found = m_plugins.constFind(plugin->getId());
        if (found != m_plugins.constEnd() && found.value().data() == plugin)
            m_plugins.remove(plugin->getId());
    }

    // The kept object of this identifier, or null.
    P *find(const QString &id) const { return m_plugins.value(id).data(); }
    int count() const { return m_plugins.size(); }

private:
    QHash<QString, QSharedPointer<P>> m_plugins;
};

} // namespace TOV
