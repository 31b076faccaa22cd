/*
 * Stands in for a patch plug-in: FakePatchFactory hands out FakePlugin instances through its
 * registry, and each FakePlugin keeps as bytes the request given by setServiceMessage. start()
 * reads the script file for the plug-in's type and runs a FakeWorker on the plug-in's own thread.
 * The worker turns the script, or a default built from the request, into MsgFENNReply objects and
 * emits each with its completed flag to the plug-in's slotPluginWorkerReplyReady. The request must
 * be set before start() for the default replies to reflect it, and each start stops and replaces
 * the previous worker.
 */
#include "fakepatchplugin.h"

#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fenneventtime.h"
#include "fennmetatypes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace FakePatch {

using namespace FENNProtoMessage;

// Runs once per start on the plug-in's thread; a silent script emits nothing, so the caller sees a
// run that never completes.
void FakeWorker::run()
{
    const QJsonObject script = QJsonDocument::fromJson(m_script).object();
    if (script.value("silent").toBool())
        return;

    QJsonArray replies = script.value("replies").toArray();
    if (!script.contains("replies")) {
        // By default the installer sends one status 4 report, not completed, per OS-patch install
        // entry, then repeats the last entry's report as completed; entries u1 and u2 give u1, u2,
        // u2 completed. With no installable entry the list stays empty and nothing is sent.
        if (m_type == 200) {
            MsgScheduledPatchOperation request;
            request.ParseFromArray(m_request.constData(), m_request.size());
            QString last;
            for (const MsgPatchOperationData &e : request.patchoperationdatalist()) {
                if (e.patchtype() != OS_PATCH || e.patchoperationtype() != MsgPatchOperationData::PATCH_INSTALL)
                    continue;
                last = QString::fromStdString(e.updateid());
                replies.append(QJsonObject{{"updateId", last}, {"status", 4}, {"completed", false}});
            }
            if (!last.isEmpty())
                replies.append(QJsonObject{{"updateId", last}, {"status", 4}, {"completed", true}});
        } else {
            replies.append(QJsonObject{{"completed", true}});
        }
    }

    MsgScheduledInventoryScan scanRequest;
    // The scan request is parsed only for the inventory type; its scan type is used when a reply
    // names none.
    if (m_type == 201)
        scanRequest.ParseFromArray(m_request.constData(), m_request.size());
    for (const QJsonValue &v : qAsConst(replies)) {
        const QJsonObject r = v.toObject();
        auto *reply = new MsgFENNReply;
        if (m_type == 200) {
            MsgScheduledPatchOperationReply *op = reply->mutable_patchoperationreply();
            op->set_updateid(r.value("updateId").toString().toStdString());
            // A status of 0, or none at all, leaves the status field unset.
            if (r.value("status").toInt() > 0)
                op->set_patchoperationstatus(
                    MsgScheduledPatchOperationReply::PatchOperationStatus(r.value("status").toInt()));
            FENN::fillEventTime(op->mutable_patchoperationeventtime());
            op->set_patchoperationresult("fake result");
        } else if (!r.value("noScanReply").toBool()) {
            MsgScheduledInventoryScanReply *scan = reply->mutable_scanreply();
            scan->set_scantype(InventoryScanType(r.value("scanType").toInt(scanRequest.scantype())));
            scan->set_scanstatus(MsgScheduledInventoryScanReply::SCAN_FINISHED_SUCCESS);
            FENN::fillEventTime(scan->mutable_scaneventtime());
            scan->set_scanresult("fake scan");
            scan->add_ospatchdatalist()->set_updateid("fake-update");
        }
        // Each reply is made here and goes out by pointer to the plug-in on another thread; the
        // worker keeps no pointer to it.
        emit signalReply(reply, r.value("completed").toBool());
    }
}

FakePlugin::FakePlugin(const QString &name, const QString &version, int type)
    : m_name(name), m_version(version), m_type(type)
{
}

FakePlugin::~FakePlugin()
{
    // The thread is stopped and waited for before the worker that lives on it is deleted.
    stop();
    delete m_worker;
}

void FakePlugin::setServiceMessage(google::protobuf::Message *message)
{
    // Only a message that matches the plug-in's type is kept, as serialized bytes; any other
    // message leaves the earlier request in place.
    if (m_type == 200 && dynamic_cast<MsgScheduledPatchOperation *>(message))
        m_request = QByteArray::fromStdString(message->SerializeAsString());
    else if (m_type == 201 && dynamic_cast<MsgScheduledInventoryScan *>(message))
        m_request = QByteArray::fromStdString(message->SerializeAsString());
}

void FakePlugin::start()
{
    // A running thread is stopped and waited for before the old worker is deleted, and the script
    // is read now, so a later rewrite affects only the next start.
    stop();
    delete m_worker;
    // the script as it stands when the run starts
    QFile file(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("fakepatch-%1.json").arg(m_type)));
    const QByteArray script = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    m_worker = new FakeWorker(m_type, m_request, script);
    // Because the worker is moved to the thread before QThread::started is connected, run executes
    // on that thread as soon as it starts.
    m_worker->moveToThread(&m_thread);
    connect(m_worker, &FakeWorker::signalReply, this, &FakePlugin::slotPluginWorkerReplyReady);
    connect(&m_thread, &QThread::started, m_worker, &FakeWorker::run);
    m_thread.start();
}

bool FakePlugin::stop()
{
    // quit ends the thread's event loop once run has returned, and wait blocks until the thread
    // has finished.
    m_thread.quit();
    return m_thread.wait();
}

FakePatchFactory::FakePatchFactory()
{
    // Registering the meta types lets MsgFENNReply pointers travel through the cross-thread
    // signal.
    FENN::registerMetaTypes();
}

QString FakePatchFactory::name() const
{
    return QStringLiteral(FAKE_NAME);
}

int FakePatchFactory::type() const
{
    return FAKE_TYPE;
}

AgentCore::PluginInterface *FakePatchFactory::createPlugin()
{
    // The registry creates the instance and hands back a wrapper whose raw pointer goes to the
    // caller; the instance comes back through releasePlugin.
    return m_registry.create(name(), version(), type()).data();
}

void FakePatchFactory::releasePlugin(AgentCore::PluginInterface *plugin)
{
    // A pointer that is not a FakePlugin becomes null through the cast before it reaches the
    // registry.
    m_registry.release(dynamic_cast<FakePlugin *>(plugin));
}

} // namespace FakePatch
