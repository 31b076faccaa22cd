#include "journalwatchfactoryplugin.h"

#include "eventloglog.h"

namespace TOV {

JournalWatchFactoryPlugin::JournalWatchFactoryPlugin()
    : MonitorFactoryPlugin(QStringLiteral("JournalWatch"), TovProtoMessage::EventLog_Monitor,
                           QStringLiteral("JournalWatch.log"))
{
    // What the event-log layer reports while this module reads it goes to
    // its file.
    Platform::routeEventLogToThisModule();
}

} // namespace TOV
