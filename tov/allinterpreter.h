#pragma once

// The All interpreter: the set is ON when every monitor it knows is ON.
// Event-log events get a generated alert time instead of their own (the
// event-log monitor reports old events with their recorded times); the
// generated times never go backwards and never repeat.

#include "interpreterinterface.h"

#include <QDateTime>

#include <functional>

namespace TOV {

class AllInterpreter : public InterpreterInterface
{
    Q_OBJECT
public:
    explicit AllInterpreter(QObject *parent = nullptr);

    bool evaluate(TovProtoMessage::MsgMonitorEvent *event) override;

    // The clock of the generated times (the local time unless a test sets
    // another).
    void setClock(std::function<QDateTime()> clock);
    QDateTime lastGeneratedTime() const { return m_lastGeneratedTime; }

private:
    QDateTime generateTime();

    std::function<QDateTime()> m_clock;
    QDateTime m_lastGeneratedTime;
};

} // namespace TOV
