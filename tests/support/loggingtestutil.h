/*
 * These helpers support logger tests. CaptureDestination keeps in memory what the logger hands it,
 * timestampPattern matches its stamps, readLines reads a log file back, and runHelperCopy runs a
 * helper program from a scratch folder.
 */
#pragma once

#include "logger.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <memory>

// Keeps every line handed to it, normal and from signal handlers.
class CaptureDestination : public LogDestination
{
public:
    void write(const QString &line, int level) override
    {
        // Lines and levels are appended together, so index i of each list belongs to the same
        // call.
        lines << line;
        levels << level;
    }
    void writeFromSignalHandler(const char *line, std::size_t size) noexcept override
    {
        // The byte count comes from size, not from a terminator.
        rawLines << QString::fromUtf8(line, int(size));
    }
    void clear()
    {
        lines.clear();
        levels.clear();
        rawLines.clear();
    }

    QStringList lines;
    QList<int> levels;
    QStringList rawLines;
};

inline const char *timestampPattern()
{
    // This matches a four-digit year, month and day, then "T", then the time with milliseconds,
    // with no zone.
    return R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})";
}

inline QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // A trailing newline would leave a final empty string, which is dropped. A file that cannot be
    // opened gives an empty list.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Copies the helper program into <folder>/bin, so its "tovlogs" folder is
// made there, and runs it with the arguments. Returns the finished process.
inline std::unique_ptr<QProcess> runHelperCopy(const QString &folder, const QStringList &arguments)
{
    const QString binDir = QDir(folder).filePath(QStringLiteral("bin"));
    QDir().mkpath(binDir);
    const QString copy = QDir(binDir).filePath(QStringLiteral("logginghelper"));
    // An existing copy is reused, even if the helper has since been rebuilt. A failed copy only
    // warns; start then fails and the process is still returned.
    if (!QFile::exists(copy)) {
        if (!QFile::copy(QStringLiteral(LOGGING_HELPER), copy))
            qWarning("cannot copy the helper program to %s", qPrintable(copy));
    }
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(copy, arguments);
    // After 60 seconds the process is returned still running.
    if (!process->waitForFinished(60000))
        qWarning("helper did not finish");
    return process;
}
