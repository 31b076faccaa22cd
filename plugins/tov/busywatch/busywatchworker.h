#pragma once

#include "monitorworker.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>

namespace TOV {

// Registers the online-activity rule of its monitor with the server (a PUT
// of "activity/configuration", repeated on every tick until the server
// answers 201) and, when its monitor set is removed, deletes the
// registration again as the plug-in stops. It measures nothing and raises
// no events.
class BusyWatchWorker : public MonitorWorker
{
    Q_OBJECT
public:
    static constexpr quint32 kDefaultInterval = 5000;
    static constexpr int kPutTimeoutMs = 2000;
    // How long the worker's thread waits for the removal while it stops.
    static constexpr unsigned long kRemovalWaitMs = 3000;

    BusyWatchWorker();

    // The first call prepares the registration (0); every later call marks
    // the registration for removal when the plug-in stops (5).
    TovStatus init() override;

    bool isInitialized() const { return m_initialized; }
    bool isRegistered() const { return m_registered; }
    bool deletesOnStop() const { return m_deleteOnStop.load(); }
    QUrl putUrl() const { return m_putUrl; }
    QUrl deleteUrl() const { return m_deleteUrl; }
    QByteArray body() const { return m_body; }

    // The DELETE URL as it may be logged: the device token masked.
    QString loggableDeleteUrl() const { return m_loggableDeleteUrl; }

public slots:
    void slotTimeOut() override;
    void slotFinish() override;

private:
    QByteArray m_body;
    QUrl m_putUrl;
    QUrl m_deleteUrl;
    QString m_loggableDeleteUrl;
    bool m_registered = false;
    bool m_initialized = false;
    // Set by the host's thread, read by the worker's thread as it stops.
    std::atomic<bool> m_deleteOnStop{false};
    const TovProtoMessage::MsgOnlineMonitorRule *m_rule = nullptr;
};

} // namespace TOV
