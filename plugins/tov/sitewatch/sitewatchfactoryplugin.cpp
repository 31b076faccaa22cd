/*
 * Gives the web-page monitor library its name, its monitor type and its log file.
 */
#include "sitewatchfactoryplugin.h"

namespace TOV {

SiteWatchFactoryPlugin::SiteWatchFactoryPlugin()
    : MonitorFactoryPlugin(QStringLiteral("SiteWatch"), TovProtoMessage::WebPage_Monitor,
                           QStringLiteral("SiteWatch.log"))
{
}

} // namespace TOV
