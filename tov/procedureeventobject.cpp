/*
 * Stamps procedure replies with the set's launch data, and turns schedule and alert triggers into
 * runs of the set's procedures through the TriggerContext given at construction. The setters are
 * called from the manager's thread while the slots run on the set's thread, so every stored field
 * is read and written under one mutex. The closing flag is atomic and is checked by each slot
 * before any work.
 */
#include "procedureeventobject.h"

#include "logger.h"

#include <QCoreApplication>

namespace TOV {

ProcedureEventObject::ProcedureEventObject(TriggerContext *context) : m_context(context) {}

ProcedureEventObject::~ProcedureEventObject() = default;

TovStatus ProcedureEventObject::init()
{
    return TOV_SUCCESS;
}

void ProcedureEventObject::setAlertHandlerId(const QString &alertHandlerId)
{
    QMutexLocker lock(&m_mutex);
    m_alertHandlerId = alertHandlerId;
}

QString ProcedureEventObject::alertHandlerId() const
{
    QMutexLocker lock(&m_mutex);
    return m_alertHandlerId;
}

void ProcedureEventObject::setProcedureSet(const TovProtoMessage::MsgProcedureSet &procedureSet)
{
    QMutexLocker lock(&m_mutex);
    m_procedureSet = procedureSet;
}

TovProtoMessage::MsgProcedureSet ProcedureEventObject::procedureSet() const
{
    QMutexLocker lock(&m_mutex);
    return m_procedureSet;
}

void ProcedureEventObject::setLaunchKind(int launchKind)
{
    QMutexLocker lock(&m_mutex);
    m_launchKind = launchKind;
}

int ProcedureEventObject::launchKind() const
{
    QMutexLocker lock(&m_mutex);
    return m_launchKind;
}

void ProcedureEventObject::setMonitorSetText(const QString &text)
{
    QMutexLocker lock(&m_mutex);
    m_monitorSetText = text;
}

QString ProcedureEventObject::monitorSetText() const
{
    QMutexLocker lock(&m_mutex);
    return m_monitorSetText;
}

void ProcedureEventObject::slotProcedureReply(TovProtoMessage::MsgProcedureReply *replyMessage)
{
    if (!replyMessage)
        return;
    // A closing object still owns the reply, so the reply is freed here rather than passed on.
    if (isClosing()) {
        delete replyMessage;
        return;
    }
    {
        QMutexLocker lock(&m_mutex);
        replyMessage->set_alerthandlerid(m_alertHandlerId.toStdString());
        switch (m_launchKind) {
        case Scheduled:
            replyMessage->set_autoremediation(false);
            replyMessage->set_launchtype("Scheduled");
            replyMessage->set_monitorsetid(m_monitorSetText.toStdString());
            break;
        case RunOver:
            replyMessage->set_autoremediation(false);
            replyMessage->set_launchtype("RunOver");
            replyMessage->set_monitorsetid(m_monitorSetText.toStdString());
            break;
        case AutoRemediation:
            replyMessage->set_autoremediation(true);
            replyMessage->set_launchtype("Auto Remediation");
            replyMessage->set_monitorsetid(m_monitorSetText.toStdString());
            break;
        // A launch kind outside 0 to 2 leaves only the alert handler id stamped on the reply.
        default:
            break;
        }
    }
    // The signal is emitted after the lock is released, because a directly connected receiver that
    // calls a getter would otherwise block on the same non-recursive mutex. The receiver gets a
    // new copy, and the original is deleted here.
    emit signalProcedureSetReply(new TovProtoMessage::MsgProcedureReply(*replyMessage));
    delete replyMessage;
}

void ProcedureEventObject::slotProcedureSetTrigger(QString name)
{
    Q_UNUSED(name)
    if (isClosing())
        return;
    LOG_INFO() << "procedureset was triggered";
    runTrigger();
}

void ProcedureEventObject::slotMonitorAlertTrigger(TovProtoMessage::MsgMonitorSetAlert *message)
{
    if (!message)
        return;
    if (!isClosing()) {
        LOG_INFO() << "procedureset was triggered by monitor alert";
        if (message->status() == TovProtoMessage::STATUS_ON)
            runTrigger();
    }
    // The alert is deleted whether or not it ran the set, including when the object is closing.
    delete message;
}

void ProcedureEventObject::runTrigger()
{
    if (!m_context)
        return;
    // trigger runs synchronously on this thread, so signalTriggerDone is emitted only after
    // trigger has returned.
    m_context->trigger();
    emit signalTriggerDone();
}

void ProcedureEventObject::slotStart() {}

void ProcedureEventObject::slotFinish()
{
    close();
    // Each queued slot call is delivered now; because the closing flag is set, each one deletes
    // its message instead of using it, so no message is left queued when the thread ends.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

} // namespace TOV
