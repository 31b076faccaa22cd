#include "journalwatchfactoryplugin.h"

namespace TOV {

JournalWatchFactoryPlugin::JournalWatchFactoryPlugin()
    : MonitorFactoryPlugin(QStringLiteral("JournalWatch"), TovProtoMessage::EventLog_Monitor,
                           QStringLiteral("JournalWatch.log"))
{
}

} // namespace TOV
