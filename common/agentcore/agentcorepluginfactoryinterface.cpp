/*
 * Keeps one shared owner for each plug-in root object, so every loader of that root shares a
 * single factory owner; the registry is guarded by a mutex and holds weak references only.
 */
#include "agentcorepluginfactoryinterface.h"

#include <QHash>
#include <QMutex>
#include <QWeakPointer>

inline namespace AgentCoreContract {

PluginFactoryInterface::~PluginFactoryInterface() = default;

QSharedPointer<PluginFactoryInterface> sharedPluginFactory(QObject *root, PluginFactoryInterface *factory)
{
    static QMutex mutex;
    static QHash<QObject *, QWeakPointer<PluginFactoryInterface>> owners;

    QMutexLocker lock(&mutex);
    // Entries whose owner is gone are dropped on each call, so the table holds only roots whose
    // factory still has an owner.
    for (auto it = owners.begin(); it != owners.end();) {
        if (it.value().isNull())
            it = owners.erase(it);
        else
            ++it;
    }
    QSharedPointer<PluginFactoryInterface> owner = owners.value(root).toStrongRef();
    if (owner)
        return owner;
    owner = QSharedPointer<PluginFactoryInterface>(factory);
    owners.insert(root, owner);
    return owner;
}

} // namespace AgentCoreContract
