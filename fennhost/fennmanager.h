#pragma once

#include "fennhostexport.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

namespace FENNProtoMessage {
class MsgFENN;
class MsgFENNReply;
class MsgFENNDiscoveryRequest;
class RebootSettings;
} // namespace FENNProtoMessage

namespace FENN {

class PatchOperationHandler;
class PatchScanHandler;
class PluginFactory;

// The patch manager: checks each serialized patch task from the bridge and
// hands it to the operation handler, forwards discovery replies, and turns
// what the handlers emit into serialized messages for the bridge, stamped
// with the device token and the portal subdomain.
//
// It lives on the runner's thread; the factory and the handlers it creates
// in init() stay on the thread that called init() and are reached by queued
// calls carrying copies. The operation handler's reports are handed on as
// it sends them, on its own thread (the token and subdomain are read under
// the lock).
class FENNHOST_EXPORT FennManager : public QObject
{
    Q_OBJECT
public:
    // A discovery reply for this procedure identifier is dropped.
    static const char RESERVED_PROCEDURE_ID[];

    FennManager(const QString &path, const QString &token, const QString &subDomain);
    ~FennManager() override;

    bool init();
    static bool checkProtoMessage(FENNProtoMessage::MsgFENN *message);
    // "abcd*** (40 characters)": what of the token may reach the log.
    static QString maskedToken(const QString &token);

    QString getOrskToken() const;
    void setOrskToken(const QString &token);
    QString getSubDomain() const;
    void setSubDomain(const QString &subDomain);

    PluginFactory *pluginFactory() const { return m_factory; }
    PatchOperationHandler *operationHandler() const { return m_operationHandler; }
    PatchScanHandler *scanHandler() const { return m_scanHandler; }

signals:
    int signalSendToPYLO(QByteArray messageData);
    void signalDiscoveryServiceRequestReady(QByteArray messageData);
    void signalLogCollectorServiceMessageReady(QByteArray messageData);
    void signalSyncServiceMessageReady(QByteArray messageData);
    void signalRebootCommandReady(QByteArray messageData);

public slots:
    void slotReceiveFromPYLO(QByteArray messageData);
    void slotDiscoveryServiceRequestReply(QByteArray messageData);
    void slotHandlerLogCollectorServiceMessageReady(FENNProtoMessage::MsgFENNReply *msgReply);
    void slotHandlerDiscoveryServiceRequestReady(FENNProtoMessage::MsgFENNDiscoveryRequest *msgFENNDiscoveryRequest);
    void slotHandlerSyncServiceMessageReady(FENNProtoMessage::MsgFENNReply *msgReply);
    void slotRebootCommandReady(FENNProtoMessage::RebootSettings *rebootSettings);
    void slotStartMissingScan();
    void slotStartInstalledScan();

private:
    // Refuses, each with a log line, what of the task has an identifier
    // over the bound: the whole task for its own id or a patch of its patch
    // operation, else each such procedure. False when nothing is left to
    // take.
    static bool refuseOversizedItems(FENNProtoMessage::MsgFENN *message);

    QString m_path;
    PluginFactory *m_factory = nullptr;
    QString m_token;
    QString m_subDomain;
    PatchScanHandler *m_scanHandler = nullptr;
    PatchOperationHandler *m_operationHandler = nullptr;
    int m_windowsVersion = 0;
    mutable QMutex m_mutex;
};

} // namespace FENN
