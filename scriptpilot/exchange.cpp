#include "exchange.h"

#include "procedureexchange.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSharedMemory>
#include <QStandardPaths>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace ScriptPilot {

namespace {

constexpr int kLengthSize = int(sizeof(qint32));

// The key folder beside this program (the plug-in makes it; a runner that
// is not its owner cannot use it and falls back to files).
QString keyFolder()
{
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QString folder = ProcedureExchange::folderBesideRunner(QFileInfo(self).absolutePath());
    struct stat info {};
    const QByteArray path = QFile::encodeName(folder);
    if (self.isEmpty() || ::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return QString();
    return folder;
}

bool attachSegment(QSharedMemory &segment, const QString &key, QSharedMemory::AccessMode mode)
{
    const QString folder = keyFolder();
    if (folder.isEmpty())
        return false;
    ProcedureExchange::setKey(segment, folder, key);
    return segment.attach(mode);
}

QByteArray untilTerminator(const QByteArray &text)
{
    const int end = text.indexOf('\0');
    return end < 0 ? text : text.left(end);
}

bool writeSegment(const QString &key, const std::optional<QByteArray> &text)
{
    QSharedMemory segment;
    if (!attachSegment(segment, key, QSharedMemory::ReadWrite))
        return false;
    // The plug-in reads after this process has ended: no lock is needed.
    const int capacity = segment.size() - kLengthSize;
    if (capacity < 0) {
        segment.detach();
        return false;
    }
    const QByteArray bytes = text ? untilTerminator(*text) : QByteArray();
    const qint32 length = qint32(qMin(bytes.size(), capacity));
    char *data = static_cast<char *>(segment.data());
    std::memcpy(data, &length, kLengthSize);
    if (length > 0)
        std::memcpy(data + kLengthSize, bytes.constData(), size_t(length));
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
    QSharedMemory segment;
    if (attachSegment(segment, inputKey, QSharedMemory::ReadOnly)) {
        // Written before this process started: no lock is needed.
        const char *data = static_cast<const char *>(segment.constData());
        const int capacity = segment.size() - kLengthSize;
        qint32 length = 0;
        if (capacity >= 0)
            std::memcpy(&length, data, kLengthSize);
        length = qBound<qint32>(0, length, qMax(capacity, 0));
        const QByteArray bytes(data + kLengthSize, length);
        segment.detach();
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
