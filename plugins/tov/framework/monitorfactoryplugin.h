#pragma once

#include "logger.h"
#include "monitorfactory.h"
#include "monitorplugin.h"
#include "pluginfactoryinterface.h"

#include <QString>

namespace TOV {

// The factory side of a monitor plug-in library whose monitors measure with
// worker class W. Each library declares its root object as
//
//   class XFactoryPlugin : public QObject, public MonitorFactoryPlugin<XWorker>
//   {
//       Q_OBJECT
//       Q_PLUGIN_METADATA(IID TOV_PLUGIN_FACTORY_IID FILE "x.json")
//       Q_INTERFACES(PluginFactoryInterface)
//   ...
//
// and passes its reported name, type and log file name to this constructor.
template <class W>
class MonitorFactoryPlugin : public PluginFactoryInterface
{
public:
    using Plugin = MonitorPlugin<W>;

    MonitorFactoryPlugin(const QString &name, int type, const QString &logFileName)
        : m_name(name), m_version(QStringLiteral("1.0.0")), m_type(type)
    {
        Logger::instance().setupLogFile(logFileName);
    }

    QString name() const override { return m_name; }
    QString version() const override { return m_version; }
    int type() const override { return m_type; }

    PluginInterface *createPlugin() override
    {
        QSharedPointer<Plugin> plugin = m_factory.create(m_name, m_version, m_type);
        return plugin.data();
    }

    void releasePlugin(PluginInterface *plugin) override
    {
        m_factory.release(dynamic_cast<Plugin *>(plugin));
    }

    const MonitorFactory<Plugin> &factory() const { return m_factory; }

private:
    QString m_name;
    QString m_version;
    int m_type;
    MonitorFactory<Plugin> m_factory;
};

} // namespace TOV
