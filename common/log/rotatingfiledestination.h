#pragma once

#include "logger.h"

#include <QFile>

// Appends each line as UTF-8 plus a line end. When the file reaches the
// size limit it becomes "<name>.1", older backups shift up, and at most
// maxBackups old files are kept.
class RotatingFileDestination : public LogDestination
{
public:
    RotatingFileDestination(const QString &path, qint64 maxSize, int maxBackups);
    void write(const QString &line, int level) override;

private:
    void rotate();

    QString m_path;
    qint64 m_maxSize;
    int m_maxBackups;
    QFile m_file;
};
