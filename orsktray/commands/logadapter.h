#pragma once

#include "GpbVexaIpc.pb.h"

#include <QObject>
#include <QString>

// The controller's lines for the agent service's log.
class LogAdapter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void sendLog(QString message, GpbVexaIpc::LogCommandQuery_Type type);
};
