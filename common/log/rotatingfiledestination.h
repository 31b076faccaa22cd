#pragma once

#include "logger.h"

#include <QByteArray>
#include <QFile>

// Appends each line as UTF-8 plus a line end. When the next line would take
// the file past the size limit, the file becomes "<name>.1", older backups
// shift up ("<name>.2" ...), and at most maxBackups old files are kept.
class RotatingFileDestination : public LogDestination
{
public:
    RotatingFileDestination(const QString &path, qint64 maxSize, int maxBackups);
    void write(const QString &line, int level) override;
    // Opens the current file by path for each call, so a crash line lands
    // in the file being written even after rotations.
    void writeFromSignalHandler(const char *line, std::size_t size) noexcept override;

private:
    void open();
    void rotate();

    const QString m_path;
    const QByteArray m_nativePath;
    const qint64 m_maxSize;
    const int m_maxBackups;
    QFile m_file;
    bool m_openErrorReported = false;
};
