#pragma once

#include <QtGlobal>

#include <utility>

// A message of the tray's IPC connection, wrapped: one heap object per
// message, with a single owner. messageKind() is the pair (message type,
// response flag).
class SkarrowMessage
{
public:
    using Kind = std::pair<int, bool>;

    virtual ~SkarrowMessage() = default;
    virtual Kind messageKind() const = 0;

    quint8 frameType() const { return m_frameType; }
    void setFrameType(quint8 type) { m_frameType = type; }

private:
    quint8 m_frameType = 0;
};

// The wrapper of one message type of a given kind, holding its copy of the
// message by value.
template <class Base, class Message, int Type, bool Response>
class SkarrowMessageOf : public Base
{
public:
    using MessageType = Message;
    static constexpr int KindType = Type;
    static constexpr bool KindResponse = Response;

    SkarrowMessageOf() = default;
    explicit SkarrowMessageOf(const Message &message) : m_message(message) {}

    SkarrowMessage::Kind messageKind() const override { return {Type, Response}; }
    const Message &message() const { return m_message; }
    Message *mutableMessage() { return &m_message; }

protected:
    Message m_message;
};
