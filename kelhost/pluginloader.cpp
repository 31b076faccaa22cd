/*
 * Loads every file matching the "kel*" patterns under "plugindlls" with QPluginLoader. Each root
 * object that casts to PluginFactoryInterface is kept under its type number, and loadPlugin is
 * then only a lookup in that table. A file that fails to load is logged and skipped, and a root of
 * another interface is skipped silently.
 */
#include "pluginloader.h"

#include "agentcorelog.h"
#include "agentcorepluginfactoryinterface.h"

#include <QDir>
#include <QPluginLoader>

namespace KEL {

PluginLoader::PluginLoader(const QString &path) : m_path(path) {}

PluginLoader::PluginLoader(const PluginLoader &other) = default;

PluginLoader &PluginLoader::operator=(const PluginLoader &other) = default;

PluginLoader::~PluginLoader() = default;

bool PluginLoader::init()
{
    ACLOG_INFO() << "Registered Path:" << m_path;

    QDir dir(m_path);
    // When the folder is missing, cd fails and leaves the directory at the registered path, so the
    // search runs there instead.
    dir.cd(QStringLiteral("plugindlls"));

    // The module suffix of this platform besides the Windows patterns.
    const QStringList filters{QStringLiteral("kel*.dll"), QStringLiteral("kel*.lib"), QStringLiteral("kel*.so")};
    // Files come in directory order; with two factories of one type, the one listed later replaces
    // the earlier in the table.
    const QStringList names = dir.entryList(filters, QDir::Files, QDir::Unsorted);
    for (const QString &name : names) {
        QPluginLoader loader(dir.absoluteFilePath(name));
        QObject *root = loader.instance();
        if (!root) {
            ACLOG_ERROR() << "Plugin loader error string" << loader.errorString();
            continue;
        }
        PluginFactoryInterface *factory = qobject_cast<PluginFactoryInterface *>(root);
        if (!factory)
            continue;
        m_factories.insert(factory->type(), sharedPluginFactory(root, factory));
        ACLOG_INFO() << factory->name() << " is loaded.";
    }

    if (m_factories.isEmpty()) {
        ACLOG_ERROR() << "No plugin found in the registered path.";
        return false;
    }
    ACLOG_INFO() << "Total plugin(s) loaded: " << m_factories.size();
    return true;
}

PluginFactoryInterface *PluginLoader::loadPlugin(AgentCore::PluginType type) const
{
    // An unknown type gives a default shared pointer, whose data() is null.
    return m_factories.value(int(type)).data();
}

} // namespace KEL
