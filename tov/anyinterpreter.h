#pragma once

// The Any interpreter: the set is ON when at least one monitor is ON. The
// alert carries the time of the latest event that had one.

#include "interpreterinterface.h"

namespace TOV {

class AnyInterpreter : public InterpreterInterface
{
    Q_OBJECT
public:
    explicit AnyInterpreter(QObject *parent = nullptr);

    bool evaluate(TovProtoMessage::MsgMonitorEvent *event) override;
};

} // namespace TOV
