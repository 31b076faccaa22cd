#include "kelmanagerrunner.h"
#include "kelmanager.h"

namespace KEL {

KelManagerRunner::KelManagerRunner() = default;

KelManagerRunner::~KelManagerRunner()
{
    stop();
}

void KelManagerRunner::stop()
{
    // Calls queued to an object run in order: once this one has run on the
    // manager's thread, the manager has handed on every task it had taken
    // in (shutdown() then delivers them to the handler, which reports them).
    // The manager comes over to this thread as it does: a task that reaches
    // it while it stops is handed on here, and reported failed at once as
    // one that came after the stop, rather than left unread on a thread
    // that has ended.
    if (m_manager && m_thread.isRunning()) {
        KelManager *manager = m_manager;
        QThread *here = QThread::currentThread();
        QMetaObject::invokeMethod(
            m_manager, [manager, here] { manager->moveToThread(here); }, Qt::BlockingQueuedConnection);
    }
    m_thread.quit();
    m_thread.wait();
    if (m_manager) {
        // The thread has ended: the manager is not deleted through
        // deleteLater any more; delete it here, after its handlers.
        m_manager->shutdown();
        delete m_manager;
        m_manager = nullptr;
    }
}

void KelManagerRunner::init(const QString &path, const QString &token, const QString &subDomain,
                            const QString &url)
{
    m_manager = new KelManager(path, token, subDomain, url);
    m_manager->moveToThread(&m_thread);
    m_manager->init();
}

void KelManagerRunner::startManager()
{
    // a stopped runner starts nothing again
    if (m_manager)
        m_thread.start(QThread::InheritPriority);
}

QString KelManagerRunner::getOrskToken() const
{
    return m_manager ? m_manager->token() : QString();
}

QString KelManagerRunner::getSubDomain() const
{
    return m_manager ? m_manager->subDomain() : QString();
}

void KelManagerRunner::setOrskToken(const QString &token)
{
    if (m_manager)
        m_manager->setToken(token);
}

void KelManagerRunner::setSubDomain(const QString &subDomain)
{
    if (m_manager)
        m_manager->setSubDomain(subDomain);
}

} // namespace KEL
