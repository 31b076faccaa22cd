/*
 * Checks a web page against a rule's text on each timer tick and reports a status event only when
 * the result changes. The worker keeps one network access manager on its own thread, made at the
 * first tick and deleted in slotFinish, and passes it to WebPageContent::fetch. fetch accepts only
 * http and https URLs, waits for the reply up to the rule's duration, and hands the body to
 * compare. An interrupted fetch leaves the status untouched. A time-out, a network error or an
 * empty body counts as no match.
 */
#include "sitewatchworker.h"

#include "logger.h"
#include "replywaiter.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <limits>

namespace TOV {

SiteWatchWorker::WebPageContent::Result
SiteWatchWorker::WebPageContent::fetch(const TovProtoMessage::MsgSiteWatchRule &rule) const
{
    // The manager lives only for this call, so nothing carries over to later fetches.
    QNetworkAccessManager manager;
    return fetch(rule, manager);
}

SiteWatchWorker::WebPageContent::Result
SiteWatchWorker::WebPageContent::fetch(const TovProtoMessage::MsgSiteWatchRule &rule,
                                       QNetworkAccessManager &manager) const
{
    // TolerantMode accepts loosely written URLs; the scheme check below is made on the parsed
    // result.
    const QUrl url(QString::fromStdString(rule.url()), QUrl::TolerantMode);
    // Only web pages: a file or resource URL would let the rule read local
    // files through this service.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        LOG_ERROR() << "Only http and https pages are fetched, not:" << url.toDisplayString();
        return NoMatch;
    }

    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    // The duration is taken as seconds. For example, 30 gives 30000 ms. Widening to 64 bits before
    // multiplying keeps a large duration from wrapping.
    const quint64 timeout = quint64(rule.duration()) * 1000u;
    // Clamps to the largest int the waiter accepts, so a very long duration waits about 24.8 days
    // instead of turning negative.
    const int waitMs = int(qMin<quint64>(timeout, quint64(std::numeric_limits<int>::max())));
    switch (ReplyWaiter::wait(reply, waitMs)) {
    case ReplyWaiter::TimedOut:
        // A page that did not answer in time counts as a mismatch, so it can turn the status OFF.
        return NoMatch;
    case ReplyWaiter::Interrupted:
        // Nothing is decided here; the caller skips the tick.
        return Interrupted;
    case ReplyWaiter::Finished:
        break;
    }
    Result result = NoMatch;
    if (reply->error() == QNetworkReply::NoError) {
        const QString body = QString::fromUtf8(reply->readAll());
        result = compare(body, rule) ? Match : NoMatch;
    }
    delete reply;
    return result;
}

bool SiteWatchWorker::WebPageContent::compare(const QString &body,
                                              const TovProtoMessage::MsgSiteWatchRule &rule)
{
    // An empty body or a missing condition never matches. This holds even for the NOT conditions,
    // so an empty page yields OFF.
    if (body.isEmpty() || !rule.has_stringcondition())
        return false;
    const QString content = QString::fromStdString(rule.content());
    switch (rule.stringcondition()) {
    case TovProtoMessage::MsgSiteWatchRule::STRING_EQUAL:
        // Equality ignores case, but the CONTAIN pair below matches case exactly.
        return body.compare(content, Qt::CaseInsensitive) == 0;
    case TovProtoMessage::MsgSiteWatchRule::STRING_NOT_EQUAL:
        return body.compare(content, Qt::CaseInsensitive) != 0;
    case TovProtoMessage::MsgSiteWatchRule::STRING_CONTAIN:
        return body.contains(content, Qt::CaseSensitive);
    case TovProtoMessage::MsgSiteWatchRule::STRING_NOT_CONTAIN:
        return !body.contains(content, Qt::CaseSensitive);
    // Unknown condition values never match.
    default:
        return false;
    }
}

SiteWatchWorker::SiteWatchWorker() : MonitorWorker(kDefaultInterval) {}

SiteWatchWorker::~SiteWatchWorker()
{
    // Left only when the thread never finished after a fetch (the worker
    // driven directly, as tests do).
    delete m_network;
}

void SiteWatchWorker::slotFinish()
{
    // The base clean-up runs first; the manager is then deleted on the thread that made it.
    MonitorWorker::slotFinish();
    delete m_network;
    m_network = nullptr;
}

TovStatus SiteWatchWorker::init()
{
    // Made before the rule checks so that slotTimeOut's m_ready test, not a null pointer, guards a
    // failed init.
    m_webPageContent.reset(new WebPageContent);
    if (!m_monitor || !m_monitor->has_msgmonitorrule()) {
        LOG_ERROR() << "Monitor rule could not found.";
        return TOV_NO_MONITOR_RULE;
    }
    const TovProtoMessage::MsgMonitorRule &rule = m_monitor->msgmonitorrule();
    if (!rule.has_msgsitewatchrule()) {
        LOG_ERROR() << "Web monitor rule could not found.";
        return TOV_NO_KIND_RULE;
    }
    // Points into m_monitor's message, so it stays valid only while that message does.
    m_rule = &rule.msgsitewatchrule();
    // A missing running type is only logged; init still succeeds.
    if (!rule.has_runningtype())
        LOG_ERROR() << "Monitor rule does not have a running type variable.";
    takeInterval(rule);
    takeRunningType(rule);
    m_ready = true;
    return TOV_SUCCESS;
}

QString SiteWatchWorker::conditionWord(int stringCondition)
{
    switch (stringCondition) {
    case TovProtoMessage::MsgSiteWatchRule::STRING_EQUAL: return QStringLiteral("EQUAL");
    case TovProtoMessage::MsgSiteWatchRule::STRING_NOT_EQUAL: return QStringLiteral("NOT EQUAL");
    case TovProtoMessage::MsgSiteWatchRule::STRING_CONTAIN: return QStringLiteral("CONTAIN");
    case TovProtoMessage::MsgSiteWatchRule::STRING_NOT_CONTAIN: return QStringLiteral("NOT CONTAIN");
    default: return QString();
    }
}

void SiteWatchWorker::slotTimeOut()
{
    if (!m_ready) {
        LOG_ERROR() << "Monitor is not initialized correctly.";
        return;
    }
    // The flag is set around the wait, so a tick delivered while a fetch is still waiting returns
    // here instead of starting a second fetch.
    if (m_fetching) {
        LOG_DEBUG() << "The previous fetch is still waiting; this tick is skipped.";
        return;
    }
    m_fetching = true;
    if (!m_network)
        m_network = new QNetworkAccessManager;
    const WebPageContent::Result result = m_webPageContent->fetch(*m_rule, *m_network);
    m_fetching = false;
    if (result == WebPageContent::Interrupted)
        return;

    const bool matches = result == WebPageContent::Match;
    const TovProtoMessage::TovStatus newStatus = matches ? TovProtoMessage::STATUS_ON
                                                         : TovProtoMessage::STATUS_OFF;
    // Only a change of status is reported. Repeated matches emit nothing.
    if (newStatus == m_status)
        return;
    const QString text = QStringLiteral("Condition for %1 content is ")
                             .arg(QString::fromStdString(m_rule->url()))
        + conditionWord(m_rule->stringcondition())
        + (matches ? QStringLiteral("-Content matches the condition")
                   : QStringLiteral("-Content does not match the condition"));
    TovProtoMessage::MsgMonitorData data;
    data.mutable_msgsitewatchdata()->set_monitordata(text.toStdString());
    emitStatusEvent(newStatus, data);
}

} // namespace TOV
