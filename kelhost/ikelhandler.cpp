/*
 * Shared base of the two handlers. The constructor wires the three HTTP clients and the scheduler
 * to the slots each subclass implements. It counts log and sync posts from postReport() until the
 * portal answers or the post fails, so that awaitReports() can hold a stop until those reports
 * have left. It also turns a portal schedule into the time of its next run, checks discovery
 * replies and masks the device token in log text.
 */
#include "ikelhandler.h"
#include "pluginfactory.h"

#include "agentcorelog.h"
#include "kelserviceplugininterface.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace KEL {

using KELProtoMessage::MsgSchedule;

IKelHandler::IKelHandler(const QString &token, const QString &subDomain, const EndpointSet &endpoints,
                         int windowsVersion, const QString &osVersion)
    : m_token(token), m_subDomain(subDomain), m_endpoints(endpoints), m_windowsVersion(windowsVersion),
      m_osVersion(osVersion)
{
    // Each string-based connect() converts to false when it failed; a failed connection is only
    // logged, and the handler is built anyway.
    bool ok = true;
    ok &= bool(connect(this, SIGNAL(signalStartScheduler(qint64)), &m_scheduler, SLOT(slotStartTime(qint64))));
    ok &= bool(connect(&m_scheduler, SIGNAL(signalTimeout()), this, SLOT(slotSchedulerTimeout())));
    ok &= bool(connect(&m_discoveryClient, SIGNAL(httpRequestFinished(QByteArray)), this,
                       SLOT(slotGetConfigurations(QByteArray))));
    ok &= bool(connect(&m_logClient, SIGNAL(httpRequestFinished(QByteArray)), this,
                       SLOT(slotSendLogMessage(QByteArray))));
    ok &= bool(connect(&m_syncClient, SIGNAL(httpRequestFinished(QByteArray)), this,
                       SLOT(slotSendSyncMessage(QByteArray))));
    ok &= bool(connect(&m_discoveryClient, SIGNAL(httpRequestFailed()), this, SLOT(slotGetConfigurationsTimeout())));
    ok &= bool(connect(&m_logClient, SIGNAL(httpRequestFailed()), this, SLOT(slotSendLogMessageTimeout())));
    ok &= bool(connect(&m_syncClient, SIGNAL(httpRequestFailed()), this, SLOT(slotSendSyncMessageTimeout())));
    // Lets a handler ask for its own deletion from inside one of its slots; deleteLater() waits
    // for the event loop, so the object outlives the code still running on it.
    ok &= bool(connect(this, SIGNAL(deleThisSignal()), this, SLOT(deleteLater())));
    if (!ok)
        ACLOG_ERROR() << "Handler connections could not be made.";
    // Each post of these clients ends in one of these signals: the report
    // is then no longer on its way. Connected before any wait connects its
    // own, so a wait sees the count that follows the answer.
    const auto answered = [this] {
        // The count never drops below zero, even for an answer to a post that postReport() did not
        // count.
        if (m_reportsOnTheirWay > 0)
            --m_reportsOnTheirWay;
    };
    // Only log and sync posts are counted; the discovery client's requests are never waited for at
    // a stop.
    for (NetworkAccesser *client : {&m_logClient, &m_syncClient}) {
        connect(client, &NetworkAccesser::httpRequestFinished, this, answered);
        connect(client, &NetworkAccesser::httpRequestFailed, this, answered);
    }
}

void IKelHandler::postReport(NetworkAccesser &client, const QByteArray &body, const QString &url,
                             const QByteArray &headerName, const QByteArray &headerValue)
{
    // Counted before the post, so that an answer or failure signalled during postHttpRequest()
    // finds it already counted.
    ++m_reportsOnTheirWay;
    client.postHttpRequest(body, url, headerName, headerValue);
}

int IKelHandler::awaitReports(const QList<IKelHandler *> &handlers, int waitMs)
{
    // The reports still unanswered, summed over every handler; a null entry adds nothing. A post
    // made while the loop runs raises this sum too, so it is waited for as well.
    const auto onTheirWay = [&handlers] {
        int reports = 0;
        for (const IKelHandler *handler : handlers)
            reports += handler ? handler->m_reportsOnTheirWay : 0;
        return reports;
    };
    // With no wait asked for, the count comes back without the warning line below.
    if (waitMs <= 0)
        return onTheirWay(); // no wait asked for
    if (onTheirWay() > 0) {
        // The reports leave the process before it ends: the portal's answers
        // are waited for, each post in turn, up to waitMs in all.
        QEventLoop loop;
        // Single-shot deadline: waitMs is one budget for all handlers together, not a budget per
        // report.
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        // This runs after the constructor's decrement, because Qt calls slots in the order they
        // were connected, so the sum it reads already leaves out the answer just received. These
        // connections use the loop as context, so they go when the loop leaves scope.
        const auto answered = [&loop, &onTheirWay] {
            if (onTheirWay() == 0)
                loop.quit();
        };
        for (IKelHandler *handler : handlers) {
            if (!handler)
                continue;
            for (NetworkAccesser *client : {&handler->m_logClient, &handler->m_syncClient}) {
                QObject::connect(client, &NetworkAccesser::httpRequestFinished, &loop, answered);
                QObject::connect(client, &NetworkAccesser::httpRequestFailed, &loop, answered);
            }
        }
        deadline.start(waitMs);
        loop.exec();
    }
    // For example, three reports outstanding with two answered before the deadline leaves 1, which
    // is logged and returned.
    const int left = onTheirWay();
    if (left > 0)
        ACLOG_WARN() << left << "reports had no answer from the portal when the manager stopped.";
    return left;
}

IKelHandler::~IKelHandler() = default;

KELProtoMessage::WinInfo_WinVersion IKelHandler::winVersionOf(int windowsVersion)
{
    // Any code not listed here, such as 0x50, gives WV_UNKNOWN.
    switch (windowsVersion) {
    case 0x10: return KELProtoMessage::WinInfo::WV_NT;
    case 0x20: return KELProtoMessage::WinInfo::WV_2000;
    case 0x30: return KELProtoMessage::WinInfo::WV_XP;
    case 0x40: return KELProtoMessage::WinInfo::WV_2003;
    case 0x80: return KELProtoMessage::WinInfo::WV_VISTA;
    case 0x90: return KELProtoMessage::WinInfo::WV_WINDOWS7;
    case 0xA0: return KELProtoMessage::WinInfo::WV_WINDOWS8;
    case 0xB0: return KELProtoMessage::WinInfo::WV_WINDOWS8_1;
    case 0xC0: return KELProtoMessage::WinInfo::WV_WINDOWS10;
    default: return KELProtoMessage::WinInfo::WV_UNKNOWN;
    }
}

void IKelHandler::fillWinInfo(KELProtoMessage::WinInfo *winInfo) const
{
    winInfo->set_winversion(winVersionOf(m_windowsVersion));
    winInfo->set_winedition(m_osVersion.toStdString());
}

QString IKelHandler::maskedToken() const
{
    if (m_token.isEmpty())
        return QString();
    // For a 36-character token, this gives its first four characters followed by "...(36
    // characters)"; an empty token gives an empty string.
    return m_token.left(4) + QStringLiteral("...(%1 characters)").arg(m_token.size());
}

QString IKelHandler::loggableText(const KELProtoMessage::MsgKELReply &reply) const
{
    // A copy, so the caller's reply keeps its real token; the token field is replaced only when it
    // is set.
    KELProtoMessage::MsgKELReply copy(reply);
    if (copy.has_mdmtoken())
        copy.set_mdmtoken(maskedToken().toStdString());
    return QString::fromStdString(copy.DebugString());
}

void IKelHandler::releasePluginLater(KelServicePluginInterface *plugin)
{
    if (!plugin)
        return;
    // The stop happens now; only the hand-back to the factory waits.
    plugin->stop();
    // The instance's own signal is still on the stack: hand it back to the
    // factory on the next turn of the event loop.
    PluginFactory *factory = m_factory;
    QPointer<KelServicePluginInterface> guard(plugin);
    QTimer::singleShot(0, this, [factory, guard] {
        if (guard && factory)
            factory->releasePlugin(guard.data());
    });
}

qint64 IKelHandler::calculateTimeStamp(MsgSchedule schedule)
{
    // "Now" is the local time when the call is made.
    return calculateTimeStamp(schedule, QDateTime::currentDateTime());
}

namespace {

// Logs the local date and time and returns the same moment in milliseconds since the epoch.
qint64 logged(const char *text, const QDateTime &when)
{
    const qint64 ms = when.toMSecsSinceEpoch();
    ACLOG_INFO() << text << when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) << "- Epoch Time: " << ms;
    return ms;
}

} // namespace

qint64 IKelHandler::calculateTimeStamp(const MsgSchedule &schedule, const QDateTime &now)
{
    // A schedule without a repeat kind gives no run: 0.
    if (!schedule.has_repeat()) {
        ACLOG_ERROR() << "No schedule setted.";
        return 0;
    }
    const QDate today = now.date();
    // Stays an invalid QTime when the schedule has no time. Every case below that builds a result
    // first requires has_time(), so the invalid time never reaches a result.
    QTime timeOfDay;
    if (schedule.has_time()) {
        timeOfDay = QTime::fromString(QString::fromStdString(schedule.time()), QStringLiteral("HH:mm"));
        if (!timeOfDay.isValid()) {
            // A time that does not read as "HH:mm" gives no time at all.
            ACLOG_ERROR() << "Schedule time cannot be read:" << QString::fromStdString(schedule.time());
            return 0;
        }
    }
    // A local date-time on the given date, at the schedule's time of day.
    const auto at = [&timeOfDay](const QDate &date) { return QDateTime(date, timeOfDay, Qt::LocalTime); };
    // Strictly before: when now has already reached the time of day, today no longer counts in the
    // weekly and monthly searches.
    const bool beforeTimeOfDay = now.time() < timeOfDay;

    switch (schedule.repeat()) {
    case MsgSchedule::NEVER: {
        if (!schedule.has_start() || !schedule.has_time()) {
            ACLOG_ERROR() << "REPEAT:NEVER No schedule time created for specific date.";
            return 0;
        }
        // Only the date of start (in seconds, read as local time) is used, at the schedule's time
        // of day. The result is not compared with now, so it can lie in the past.
        const QDate date = QDateTime::fromSecsSinceEpoch(schedule.start(), Qt::LocalTime).date();
        return logged("Scheduled Time Never: ", at(date));
    }
    case MsgSchedule::DAILY: {
        if (!schedule.has_time()) {
            ACLOG_ERROR() << "REPEAT:DAILY No daily schedule time created.";
            return 0;
        }
        const QDateTime candidate = at(today);
        // An equal time still counts as today (<=). For example, at 14:00 with time "09:30", the
        // run is tomorrow at 09:30.
        if (now <= candidate)
            return logged("Schedule Time Daily: ", candidate);
        return logged("Schedule Time Daily: ", at(today.addDays(1)));
    }
    case MsgSchedule::WEEKLY: {
        QList<int> days;
        for (int day : schedule.day()) {
            // an unknown day names no day of the week
            if (day != MsgSchedule::WEEK_DAY_UNKNOWN)
                days << day;
        }
        if (!schedule.has_time() || days.isEmpty()) {
            ACLOG_ERROR() << "REPEAT:WEEKLY No weekly schedule time created";
            return 0;
        }
        std::sort(days.begin(), days.end());
        // The listed days are compared directly with QDate's day of the week, which runs from
        // Monday 1 to Sunday 7.
        const int t = today.dayOfWeek();
        for (int d : qAsConst(days)) {
            // The first listed day later this week, or today while the time is still ahead. For
            // example, on Wednesday (3) at 10:00 with days {1,5} and time 09:00, Friday is two
            // days on.
            if (d > t || (d == t && beforeTimeOfDay))
                return logged("Scheduled Time Weekly(Closest date): ", at(today.addDays(d - t)));
        }
        // No day is left this week: the earliest listed day of next week. With days {1,3} on
        // Wednesday after the time has passed, this adds 1-3+7 = 5 days, which is next Monday.
        return logged("Scheduled Time Weekly(Closest date-Next Week): ", at(today.addDays(days.first() - t + 7)));
    }
    case MsgSchedule::MONTHLY: {
        QList<int> listed;
        for (int day : schedule.dayofmonth()) {
            if (day != MsgSchedule::MONTH_DAY_UNKNOWN)
                listed << day;
        }
        if (!schedule.has_time() || listed.isEmpty()) {
            ACLOG_ERROR() << "REPEAT:MONTHLY No monthly schedule time created.";
            return 0;
        }
        const int g = today.day();
        const int length = today.daysInMonth();
        QList<int> candidates;
        for (int f : qAsConst(listed))
            candidates << (f == MsgSchedule::DAY_LAST ? length : f);
        std::sort(candidates.begin(), candidates.end());
        // For example, on the 20th of a 30-day month at 08:00 with time 09:00 and days {5,
        // DAY_LAST}, the candidates are {5,30}, and the 30th is 10 days on.
        for (int f : qAsConst(candidates)) {
            if (f > g || (f == g && beforeTimeOfDay))
                return logged("Scheduled Time Monthly (Closest date): ", at(today.addDays(f - g)));
        }
        // The smallest value as listed, with DAY_LAST not replaced, so it is chosen only when it
        // is the smallest value given.
        const int m = *std::min_element(listed.begin(), listed.end());
        QDateTime result;
        if (m == MsgSchedule::DAY_LAST) {
            ACLOG_INFO() << "Latest day of next month is scheduled.";
            const int nextLength = today.addMonths(1).daysInMonth();
            // Adding length-g reaches the last day of this month, and adding nextLength reaches
            // the last day of next month. On 20 April that is 30+31-20 = 41 days, giving 31 May.
            result = at(today.addDays(length + nextLength - g));
        } else {
            ACLOG_INFO() << "Next month is scheduled.";
            // Adding length-g reaches the end of this month, and adding m lands on day m of next
            // month. On 20 April with m=5 that is 15 days, giving 5 May.
            result = at(today.addDays(m + length - g));
        }
        return logged("Scheduled Time Monthly (Closest date-Next Month): ", result);
    }
    default:
        // Any other repeat kind gives 0.
        return 0;
    }
}

bool IKelHandler::checkDiscoveryReply(KELProtoMessage::MsgDiscoveryReply *reply)
{
    const auto fail = [](const char *text) {
        ACLOG_ERROR() << text;
        return false;
    };
    // A null reply fails without a log line.
    if (!reply)
        return false;
    if (!reply->has_requestid())
        return fail("Discovery reply message has missing field: requestId.");
    if (!reply->has_replytype())
        return fail("Discovery reply message has missing field: replyType.");
    // Only configurations marked FOUND must be complete. The first missing field logs its name and
    // fails the whole reply.
    for (const auto &configuration : reply->softwareconfiguration()) {
        if (configuration.status() != KELProtoMessage::MsgSoftwareConfiguration::FOUND)
            continue;
        if (!configuration.has_softwareid())
            return fail("MsgSoftwareConfiguration has missing field: softwareId.");
        if (!configuration.has_softwarename())
            return fail("MsgSoftwareConfiguration has missing field: softwareName.");
        if (!configuration.has_publisher())
            return fail("MsgSoftwareConfiguration has missing field: publisher.");
        if (!configuration.has_latestversion32())
            return fail("MsgSoftwareConfiguration has missing field: latestversion32.");
        if (!configuration.has_latestversion64())
            return fail("MsgSoftwareConfiguration has missing field: latestVersion64.");
        if (configuration.softwareregex_size() == 0)
            return fail("MsgSoftwareConfiguration has missing field: softwareRegex.");
    }
    return true;
}

} // namespace KEL
