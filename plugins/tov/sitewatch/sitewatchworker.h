#pragma once

#include "monitorworker.h"

#include <QSharedPointer>
#include <QString>

class QNetworkAccessManager;

namespace TOV {

// Fetches a web page and compares its content with the rule's text: ON
// while it matches, OFF otherwise; one event per change.
class SiteWatchWorker : public MonitorWorker
{
    Q_OBJECT
public:
    static constexpr quint32 kDefaultInterval = 300000;

    class WebPageContent
    {
    public:
        enum Result {
            Match,
            NoMatch,
            // the plug-in's thread was told to stop while the page was
            // being fetched: no result at all
            Interrupted
        };

        // One GET of the rule's URL (http and https only) with the rule's
        // duration as time-out, and the comparison of the body, through the
        // given network access manager of the calling thread.
        Result fetch(const TovProtoMessage::MsgSiteWatchRule &rule, QNetworkAccessManager &manager) const;
        // The same through a network access manager of its own.
        Result fetch(const TovProtoMessage::MsgSiteWatchRule &rule) const;
        // Whether a fetched body meets the rule's condition.
        static bool compare(const QString &body, const TovProtoMessage::MsgSiteWatchRule &rule);
    };

    SiteWatchWorker();
    ~SiteWatchWorker() override;

    TovStatus init() override;

    // The worker's network access manager: made on the worker's thread at
    // its first fetch and kept while the thread runs, so later fetches
    // reuse its open connections; null before the first fetch.
    QNetworkAccessManager *networkManager() const { return m_network; }

    // "EQUAL", "NOT EQUAL", "CONTAIN", "NOT CONTAIN"; empty for any other
    // condition.
    static QString conditionWord(int stringCondition);

public slots:
    void slotTimeOut() override;
    // Deletes the network access manager on its own thread as that ends.
    void slotFinish() override;

private:
    QNetworkAccessManager *m_network = nullptr;
    QSharedPointer<WebPageContent> m_webPageContent;
    const TovProtoMessage::MsgSiteWatchRule *m_rule = nullptr;
    // A tick that falls due while a fetch waits is skipped.
    bool m_fetching = false;
};

} // namespace TOV
