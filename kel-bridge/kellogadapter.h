#pragma once

#include "kel.pb.h"

#include <QObject>
#include <QString>

Q_DECLARE_METATYPE(KelIpc::LogCommandQuery_Type)

namespace KEL {

// A source of log lines for the agent service; nothing emits it yet.
class LogAdapter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void sendLog(QString message, KelIpc::LogCommandQuery_Type type);
};

} // namespace KEL
