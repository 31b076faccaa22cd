/*
 * Helpers shared by the tool programs: masking a device token for printing, either as a plain
 * string or inside any protobuf message through reflection on a field named "mdmToken", and
 * reading a message file no larger than one message may be. readMessageFile and oversizeLine work
 * as a pair: the size the first reports on refusal is the one the second prints.
 */
#include "toolsupport.h"

#include "messagebounds.h"

#include <QIODevice>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace ToolSupport {

QString maskedToken(const QString &token)
{
    if (token.isEmpty())
        return QString();
    // Only tokens longer than eight characters show their first four: "abcdefghij" gives
    // "abcd...(10 characters)", while "abcdefgh" gives "...(8 characters)".
    const QString shown = token.size() > 8 ? token.left(4) : QString();
    return shown + QStringLiteral("...(%1 characters)").arg(token.size());
}

void maskToken(google::protobuf::Message *message)
{
    const google::protobuf::FieldDescriptor *field = message->GetDescriptor()->FindFieldByName("mdmToken");
    const google::protobuf::Reflection *reflection = message->GetReflection();
    // Only a singular string field that is set is rewritten; a message without such a field is
    // left untouched.
    if (!field || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING || field->is_repeated()
        || !reflection->HasField(*message, field))
        return;
    const QString token = QString::fromStdString(reflection->GetString(*message, field));
    reflection->SetString(message, field, maskedToken(token).toStdString());
}

bool readMessageFile(QIODevice &file, QByteArray *content, qint64 *size)
{
    content->clear();
    if (!file.isSequential()) {
        *size = file.size();
        if (*size > MessageBounds::kMaxMessageBytes)
            return false;
        *content = file.readAll();
        return true;
    }
    // One byte over the bound is read, so a pipe holding exactly the bound passes and one holding
    // more is caught without draining the whole stream.
    const QByteArray read = file.read(qint64(MessageBounds::kMaxMessageBytes) + 1);
    *size = read.size();
    if (read.size() > MessageBounds::kMaxMessageBytes)
        return false;
    *content = QByteArray(read.constData(), read.size());  // without the spare capacity
    return true;
}

QByteArray oversizeLine(const QString &name, qint64 size)
{
    return QStringLiteral("%1: %2 bytes or more, over the bound of %3 bytes of one message; not handed over")
        .arg(name)
        .arg(size)
        .arg(MessageBounds::kMaxMessageBytes)
        .toLocal8Bit();
}

} // namespace ToolSupport
