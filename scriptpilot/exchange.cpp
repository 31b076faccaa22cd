#include "exchange.h"

#include <QDir>
#include <QFile>
#include <QSharedMemory>
#include <QStandardPaths>

#include <cstring>

namespace ScriptPilot {

namespace {

constexpr int kLengthSize = int(sizeof(qint32));

QByteArray untilTerminator(const QByteArray &text)
{
    const int end = text.indexOf('\0');
    return end < 0 ? text : text.left(end);
}

bool writeSegment(const QString &key, const std::optional<QByteArray> &text)
{
    QSharedMemory segment(key);
    if (!segment.attach(QSharedMemory::ReadWrite))
        return false;
    const int capacity = segment.size() - kLengthSize;
    if (capacity < 0 || !segment.lock()) {
        segment.detach();
        return false;
    }
    const QByteArray bytes = text ? untilTerminator(*text) : QByteArray();
    const qint32 length = qint32(qMin(bytes.size(), capacity));
    char *data = static_cast<char *>(segment.data());
    std::memcpy(data, &length, kLengthSize);
    if (length > 0)
        std::memcpy(data + kLengthSize, bytes.constData(), size_t(length));
    segment.unlock();
    segment.detach();
    return true;
}

bool writeFile(const QString &key, const std::optional<QByteArray> &text)
{
    const QString path = fallbackFilePath(key);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Truncated: a longer file left under the same name must not keep its tail.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (text) {
        const QByteArray bytes = untilTerminator(*text);
        if (file.write(bytes) != bytes.size())
            return false;
    }
    return true;
}

} // namespace

QString fallbackFilePath(const QString &key)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" + key;
}

std::optional<QByteArray> readInput(const QString &inputKey)
{
    QSharedMemory segment(inputKey);
    if (segment.attach(QSharedMemory::ReadOnly)) {
        QByteArray bytes;
        const bool locked = segment.lock();
        if (locked) {
            const char *data = static_cast<const char *>(segment.constData());
            const int capacity = segment.size() - kLengthSize;
            qint32 length = 0;
            if (capacity >= 0)
                std::memcpy(&length, data, kLengthSize);
            length = qBound<qint32>(0, length, qMax(capacity, 0));
            bytes = QByteArray(data + kLengthSize, length);
            segment.unlock();
        }
        segment.detach();
        if (locked)
            return bytes;
    }
    QFile file(fallbackFilePath(inputKey));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

bool writeChannel(const QString &key, const std::optional<QByteArray> &text)
{
    return writeSegment(key, text) || writeFile(key, text);
}

int writeScriptOutput(const QString &outputKey, const QString &errorKey,
                      const std::optional<QByteArray> &output,
                      const std::optional<QByteArray> &error)
{
    if (!writeChannel(outputKey, output))
        return ExitOutputNotHandedBack;
    if (!writeChannel(errorKey, error))
        return ExitErrorNotHandedBack;
    return 0;
}

} // namespace ScriptPilot
