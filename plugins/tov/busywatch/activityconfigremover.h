#pragma once

#include <QObject>
#include <QUrl>

namespace TOV {

// Sends the one DELETE that removes an activity configuration from the
// server, on a thread of its own, and reports when it is done.
class ActivityConfigRemover : public QObject
{
    Q_OBJECT
public:
    explicit ActivityConfigRemover(const QUrl &deleteUrl, QObject *parent = nullptr);

    static constexpr int kTimeoutMs = 2000;

signals:
    void signalFinished();

public slots:
    void slotSendHttpDelete();

private:
    QUrl m_url;
};

} // namespace TOV
