#pragma once

// What the stand-in programs under tools/ share.

#include <QByteArray>
#include <QString>

class QIODevice;

namespace google {
namespace protobuf {
class Message;
} // namespace protobuf
} // namespace google

namespace ToolSupport {

// A device token as the programs print it: its first four characters and
// its length, "demo...(22 characters)"; a token of eight characters or
// fewer shows none of them. Empty for an empty token.
QString maskedToken(const QString &token);

// Replaces the device token of the message (its string field "mdmToken",
// when it has one) with the masked form.
void maskToken(google::protobuf::Message *message);

// Reads an opened message file (or pipe) as long as it holds no more than
// one server message may: false, with *size set to what was found (at
// least the bound and a byte), when it holds more.
bool readMessageFile(QIODevice &file, QByteArray *content, qint64 *size);

// The line that says a message file was not handed over for its size:
// "<name>: <size> bytes or more, over the bound of <bound> bytes of one
// message; not handed over".
QByteArray oversizeLine(const QString &name, qint64 size);

} // namespace ToolSupport
