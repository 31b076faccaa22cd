#pragma once

// Small helpers shared by the monitor tests: a log capture, a recorder of
// the events and readings a worker or plug-in emits, and monitor messages.

#include "logger.h"
#include "monitorplugininterface.h"
#include "msgtypes.pb.h"
#include "tovmetatypes.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

// Every line the module's logger writes, kept in memory.
class LogCapture : public LogDestination
{
public:
    // The one capture of this test program, added to its logger on first use.
    static LogCapture &instance()
    {
        static std::shared_ptr<LogCapture> capture = [] {
            auto made = std::make_shared<LogCapture>();
            Logger::instance().addDestination(made);
            return made;
        }();
        return *capture;
    }

    void write(const QString &line, int level) override
    {
        Q_UNUSED(level);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.append(line);
    }

    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    QString text() const { return lines().join(QLatin1Char('\n')); }
    bool contains(const QString &part) const { return text().contains(part); }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

// Takes the events (and owns them) and the readings of a worker or plug-in.
class EventRecorder : public QObject
{
    Q_OBJECT
public:
    std::vector<std::unique_ptr<TovProtoMessage::MsgMonitorEvent>> events;
    QStringList readings;

    int count() const { return int(events.size()); }
    const TovProtoMessage::MsgMonitorEvent &last() const { return *events.back(); }
    void clear()
    {
        events.clear();
        readings.clear();
    }

public slots:
    void takeEvent(TovProtoMessage::MsgMonitorEvent *message) { events.emplace_back(message); }
    void takeReading(QString text) { readings.append(text); }
};

namespace MonitorTest {

inline TovProtoMessage::MsgMonitor monitor(TovProtoMessage::TovPluginType type,
                                           const char *monitorId = "monitor-1")
{
    TovProtoMessage::MsgMonitor message;
    message.set_monitorid(monitorId);
    message.set_plugintype(type);
    message.mutable_msgmonitorrule()->set_runningtype(TovProtoMessage::RUN_MONITOR);
    return message;
}

// A new worker given the monitor as its plug-in gives it, its events going
// to recorder (cleared first); returns the code of the worker's init().
template <typename Worker>
TOV::TovStatus initWorker(std::unique_ptr<Worker> &worker, EventRecorder &recorder,
                          TovProtoMessage::MsgMonitor monitor)
{
    worker.reset(new Worker);
    recorder.clear();
    QObject::connect(worker.get(), &Worker::signalEvent, &recorder, &EventRecorder::takeEvent);
    worker->setMonitor(&monitor);
    return worker->init();
}

// A plug-in driven in the host's order up to its init(): monitor id, worker
// connection, monitor; its events go to recorder. Returns init()'s code.
template <typename Plugin>
TOV::TovStatus initPlugin(Plugin &plugin, const QString &monitorId,
                          TovProtoMessage::MsgMonitor monitor, EventRecorder &recorder)
{
    QObject::connect(&plugin, &TOV::MonitorPluginInterface::signalEvent, &recorder,
                     &EventRecorder::takeEvent);
    plugin.setMonitorId(monitorId);
    plugin.connectWorker();
    plugin.setMonitor(&monitor);
    return plugin.init();
}

// The text of the one kind of monitor data an event carries.
inline QString eventText(const TovProtoMessage::MsgMonitorEvent &event)
{
    const auto &data = event.monitordata();
    std::string text;
    if (data.has_msgloadgaugedata())
        text = data.msgloadgaugedata().monitordata();
    else if (data.has_msgdirgaugedata())
        text = data.msgdirgaugedata().monitordata();
    else if (data.has_msgsitewatchdata())
        text = data.msgsitewatchdata().monitordata();
    else if (data.has_msgtaskwatchdata())
        text = data.msgtaskwatchdata().monitordata();
    else if (data.has_msgrammonitordata())
        text = data.msgrammonitordata().monitordata();
    return QString::fromStdString(text);
}

} // namespace MonitorTest
