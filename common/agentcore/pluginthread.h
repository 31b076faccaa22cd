#pragma once

#include "agentcorelog.h"
#include "runnableinterface.h"

#include <QObject>
#include <QThread>

namespace AgentCore {

// The thread of one plug-in instance and the way a runnable worker is put
// on it, started and stopped; shared by the package and patch plug-in
// shells. The thread object lives in the creating thread. Header-only, so
// its log lines go to the log of the plug-in that uses it.
class PluginThread
{
public:
    PluginThread() = default;
    // Ends a run still going (quit and wait), so destroying an instance
    // never destroys a running thread.
    ~PluginThread()
    {
        if (m_thread.isRunning()) {
            m_thread.quit();
            m_thread.wait();
        }
    }

    PluginThread(const PluginThread &) = delete;
    PluginThread &operator=(const PluginThread &) = delete;

    QThread *thread() { return &m_thread; }

    // A runnable worker moves to the thread; started() is connected to its
    // slotRun() and finished() to its slotFinalize(), by signature. A worker
    // that is not runnable stays where it is. Returns false when a
    // connection could not be made (logged).
    bool attach(QObject *workerObject, RunnableInterface *worker)
    {
        if (!workerObject || !worker || !worker->isRunnable())
            return true;
        workerObject->moveToThread(&m_thread);
        const bool runConnected =
            QObject::connect(&m_thread, SIGNAL(started()), workerObject, SLOT(slotRun()));
        const bool finalizeConnected =
            QObject::connect(&m_thread, SIGNAL(finished()), workerObject, SLOT(slotFinalize()));
        if (!runConnected || !finalizeConnected)
            ACLOG_ERROR() << "Worker has no slotRun() or slotFinalize() slot:"
                          << workerObject->metaObject()->className();
        return runConnected && finalizeConnected;
    }

    // Runnable: ends the previous run (quit, wait), then starts the thread
    // with the caller's priority. Otherwise calls run() on the caller's
    // thread.
    void start(RunnableInterface *worker)
    {
        if (!worker)
            return;
        if (!worker->isRunnable()) {
            worker->run();
            return;
        }
        m_thread.quit();
        m_thread.wait();
        m_thread.start(QThread::InheritPriority);
    }

    // Runnable: quit and wait; true once the thread has finished (at once
    // for a thread that never ran). Otherwise false and nothing happens.
    bool stop(RunnableInterface *worker)
    {
        if (!worker || !worker->isRunnable())
            return false;
        m_thread.quit();
        return m_thread.wait();
    }

private:
    QThread m_thread;
};

} // namespace AgentCore
