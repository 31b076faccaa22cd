#include "exchange.h"

#include "procedureexchange.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstring>
#include <unistd.h>

namespace ScriptPilot {

namespace {

constexpr int kLengthSize = int(sizeof(qint32));
// The most an input file gives: far above any rule.
constexpr qint64 kMaxInputBytes = qint64(1) << 30;

// The key folder beside this program, when this account can use it (the
// plug-in makes it; a runner started as another user cannot, and uses its
// fallback files).
QString keyFolder()
{
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (self.isEmpty())
        return QString();
    const QString folder = ProcedureExchange::folderBesideRunner(QFileInfo(self).absolutePath());
    return ProcedureExchange::isPrivateFolder(folder) ? folder : QString();
}

// What the key's file says about its channel, with the folder it lies in.
ProcedureExchange::Record channelWay(const QString &key, QString *folder)
{
    *folder = keyFolder();
    return folder->isEmpty() ? ProcedureExchange::Record() : ProcedureExchange::readRecord(*folder, key);
}

QByteArray untilTerminator(const QByteArray &text)
{
    const int end = text.indexOf('\0');
    return end < 0 ? text : text.left(end);
}

bool writeSegment(const QString &folder, const QString &key, const std::optional<QByteArray> &text)
{
    ProcedureExchange::Segment segment;
    if (!segment.attach(folder, key, false))
        return false;
    // The plug-in reads after this process has ended: no lock is needed.
    const int capacity = segment.size() - kLengthSize;
    if (capacity < 0)
        return false;
    const QByteArray bytes = text ? untilTerminator(*text) : QByteArray();
    const qint32 length = qint32(qMin(bytes.size(), capacity));
    std::memcpy(segment.data(), &length, kLengthSize);
    if (length > 0)
        std::memcpy(segment.data() + kLengthSize, bytes.constData(), size_t(length));
    return true;
}

bool writeFile(const QString &key, const std::optional<QByteArray> &text)
{
    const QString path = fallbackFilePath(key);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Whole: a longer file left under the same name does not keep its tail.
    return ProcedureExchange::writePrivateFile(path, text ? untilTerminator(*text) : QByteArray());
}

} // namespace

QString fallbackFilePath(const QString &key)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" + key;
}

std::optional<QByteArray> readInput(const QString &inputKey)
{
    QString folder;
    const ProcedureExchange::Record way = channelWay(inputKey, &folder);
    if (way.way == ProcedureExchange::Record::File)
        return ProcedureExchange::readPrivateFile(ProcedureExchange::privateFilePath(folder, inputKey),
                                                  kMaxInputBytes);
    ProcedureExchange::Segment segment;
    if (way.way == ProcedureExchange::Record::Segment && segment.attach(folder, inputKey, true)) {
        // Written before this process started: no lock is needed.
        const char *data = segment.data();
        const int capacity = segment.size() - kLengthSize;
        qint32 length = 0;
        if (capacity >= 0)
            std::memcpy(&length, data, kLengthSize);
        length = qBound<qint32>(0, length, qMax(capacity, 0));
        return QByteArray(data + kLengthSize, length);
    }
    return ProcedureExchange::readRegularFile(fallbackFilePath(inputKey), kMaxInputBytes);
}

bool writeChannel(const QString &key, const std::optional<QByteArray> &text)
{
    QString folder;
    const ProcedureExchange::Record way = channelWay(key, &folder);
    if (way.way == ProcedureExchange::Record::File)
        return ProcedureExchange::writePrivateFile(ProcedureExchange::privateFilePath(folder, key),
                                                   text ? untilTerminator(*text) : QByteArray());
    return (way.way == ProcedureExchange::Record::Segment && writeSegment(folder, key, text))
           || writeFile(key, text);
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
