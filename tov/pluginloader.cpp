/*
 * Scans a plug-in folder, loads each module through QPluginLoader and keeps the factory root
 * objects by plug-in type. Ownership of a root object is shared across every loader in the
 * process. init fills the table once, and loadPlugin only looks a type up in it. sharedFactory is
 * the only place where a root object gets an owner, and its static table is guarded by a mutex.
 */
#include "pluginloader.h"

#include "logger.h"
#include "pluginfactoryinterface.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QPluginLoader>
#include <QWeakPointer>

namespace TOV {

namespace {

// Qt hands out one root object per plug-in library, whichever loader asks.
// Loaders that are not copies of each other must still share that object's
// ownership, or each would delete it when it goes.
QSharedPointer<PluginFactoryInterface> sharedFactory(QObject *root, PluginFactoryInterface *factory)
{
    static QMutex mutex;
    static QHash<QObject *, QWeakPointer<PluginFactoryInterface>> owners;

    QMutexLocker lock(&mutex);
    // Entries whose root object has already been deleted are dropped first, so the static table
    // keeps no dead entries.
    for (auto it = owners.begin(); it != owners.end();) {
        if (it.value().isNull())
            it = owners.erase(it);
        else
            ++it;
    }
    // Example: two loaders scan the same folder. The first creates the owner below, and the second
    // gets a strong reference to it here. The use count is then two, and the root is deleted only
    // when both loaders are gone.
    QSharedPointer<PluginFactoryInterface> owner = owners.value(root).toStrongRef();
    if (owner)
        return owner;
    owner = QSharedPointer<PluginFactoryInterface>(factory);
    owners.insert(root, owner);
    return owner;
}

bool belongsToOtherManager(const QString &fileName)
{
    return fileName.startsWith(QLatin1String("Patch"), Qt::CaseInsensitive)
        || fileName.startsWith(QLatin1String("kel"), Qt::CaseInsensitive);
}

} // namespace

PluginLoader::PluginLoader(const QString &path) : m_path(path) {}

PluginLoader::PluginLoader(const PluginLoader &other) = default;

PluginLoader &PluginLoader::operator=(const PluginLoader &other) = default;

PluginLoader::~PluginLoader() = default;

bool PluginLoader::init()
{
    LOG_INFO() << "[PluginLoader::init] Path: " << m_path;

    QDir dir(m_path);
    // When the subfolder is missing, cd fails and leaves dir at m_path, which is then scanned
    // instead.
    dir.cd(QStringLiteral("plugindlls"));

    // The module suffix of this platform besides the specified patterns.
    const QStringList filters{QStringLiteral("*.dll"), QStringLiteral("*.lib"), QStringLiteral("*.so")};
    const QStringList names = dir.entryList(filters, QDir::NoFilter, QDir::Unsorted);
    for (const QString &name : names) {
        if (belongsToOtherManager(name))
            continue;

        QPluginLoader loader(dir.absoluteFilePath(name));
        QObject *root = loader.instance();
        if (!root) {
            LOG_ERROR() << "error string" << loader.errorString();
            continue;
        }
        PluginFactoryInterface *factory = qobject_cast<PluginFactoryInterface *>(root);
        if (!factory)
            continue;

        // A second library of the same type replaces the earlier entry in this loader's table.
        m_factories.insert(factory->type(), sharedFactory(root, factory));
        LOG_INFO() << "[PluginLoader::init] Plugin: " << factory->name() << " is loaded.";
    }

    if (!m_factories.isEmpty()) {
        LOG_INFO() << "[PluginLoader::init] " << m_factories.size() << " plugins are loaded.";
        return true;
    }
    LOG_ERROR() << "[PluginLoader::init] could not find any plugin in the registered path.";
    return false;
}

PluginFactoryInterface *PluginLoader::loadPlugin(TovProtoMessage::TovPluginType type)
{
    // A type with no entry yields a default shared pointer, so null is returned.
    return m_factories.value(type).data();
}

} // namespace TOV
