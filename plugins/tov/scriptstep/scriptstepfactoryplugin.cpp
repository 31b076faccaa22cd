/*
 * Root object of the library: it builds ScriptStep procedure plug-ins through its factory and
 * hands them out as interface pointers.
 */
#include "scriptstepfactoryplugin.h"

#include "logger.h"

namespace TOV {

ScriptStepFactoryPlugin::ScriptStepFactoryPlugin()
    : m_name(QStringLiteral("ScriptStep")), m_version(QStringLiteral("1.0.0")),
      m_type(TovProtoMessage::Python_Procedure)
{
    Logger::instance().setupLogFile(QStringLiteral("ScriptStep.log"));
}

PluginInterface *ScriptStepFactoryPlugin::createPlugin()
{
    // The factory keeps the shared pointer, so the raw pointer stays valid until it is released.
    return m_factory.create(m_name, m_version, m_type).data();
}

void ScriptStepFactoryPlugin::releasePlugin(PluginInterface *plugin)
{
    // A plug-in of any other type casts to null here.
    m_factory.release(dynamic_cast<Plugin *>(plugin));
}

} // namespace TOV
