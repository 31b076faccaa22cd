/*
 * Loads each patch plug-in file in a folder as a Qt plug-in and keeps the root objects that
 * implement the factory interface in a map by plug-in type. It then answers type lookups from that
 * map. init must run before loadPlugin finds anything, since init is the only place that loads.
 */
#include "pluginloader.h"

#include "agentcorelog.h"
#include "agentcorepluginfactoryinterface.h"

#include <QDir>
#include <QPluginLoader>

namespace FENN {

PluginLoader::PluginLoader(const QString &path) : m_path(path) {}
PluginLoader::PluginLoader(const PluginLoader &other) = default;
PluginLoader &PluginLoader::operator=(const PluginLoader &other) = default;
PluginLoader::~PluginLoader() = default;

bool PluginLoader::init()
{
    ACLOG_INFO() << "Registered Path:" << m_path;

    QDir dir(m_path);
    // If the subfolder is missing, cd fails and leaves dir on m_path itself.
    dir.cd(QStringLiteral("plugindlls"));

    // The module suffix of this platform after the two Windows patterns.
    const QStringList filters{QStringLiteral("patch*.dll"), QStringLiteral("patch*.lib"),
                              QStringLiteral("patch*.so")};
    const QFileInfoList entries = dir.entryInfoList(filters, QDir::AllEntries | QDir::NoDotAndDotDot,
                                                    QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &entry : entries) {
        QPluginLoader loader(entry.absoluteFilePath());
        QObject *root = loader.instance();
        // Files that fail to load, or whose root lacks the interface, are logged and skipped, and
        // the scan goes on.
        if (!root) {
            ACLOG_ERROR() << "Plugin loader error string" << loader.errorString();
            continue;
        }
        PluginFactoryInterface *factory = qobject_cast<PluginFactoryInterface *>(root);
        if (!factory) {
            ACLOG_ERROR() << entry.fileName() << "is not a patch plug-in; skipped.";
            continue;
        }
        m_factories.insert(factory->type(), sharedPluginFactory(root, factory));
        ACLOG_INFO() << factory->name() << " is loaded.";
    }

    if (!m_factories.isEmpty()) {
        ACLOG_INFO() << "Total plugin(s) loaded: " << m_factories.size();
        return true;
    }
    ACLOG_ERROR() << "No plugin found in the registered path.";
    return false;
}

PluginFactoryInterface *PluginLoader::loadPlugin(int type)
{
    // An unknown type gives a null shared pointer, so this returns null.
    return m_factories.value(type).data();
}

} // namespace FENN
