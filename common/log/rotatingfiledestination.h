#pragma once

#include "logger.h"

#include <QByteArray>
#include <QString>

#include <atomic>

// Appends each line as UTF-8 plus a line end, with one write(2) per line
// (or per block of lines) and no other system call: the file's size is
// counted, not asked for (it is asked for once when a rotation is due, so
// a file emptied by someone else is not rotated). When the next line would
// take the file past the size limit, the file becomes "<name>.1", older
// backups shift up ("<name>.2" ...), and at most maxBackups old files are
// kept.
class RotatingFileDestination : public LogDestination
{
public:
    RotatingFileDestination(const QString &path, qint64 maxSize, int maxBackups);
    ~RotatingFileDestination() override;
    RotatingFileDestination(const RotatingFileDestination &) = delete;
    RotatingFileDestination &operator=(const RotatingFileDestination &) = delete;

    void write(const QString &line, int level) override;
    // Writes runs of lines with one write(2) each, rotating between the
    // same lines as line-by-line writing would.
    void writeLines(const char *utf8, const LogLineEnd *lines, std::size_t count) override;
    // Opens the current file by path for each call, so a crash line lands
    // in the file being written even after rotations.
    void writeFromSignalHandler(const char *line, std::size_t size) noexcept override;

private:
    void open();
    void rotate();
    // Rotates first when a line of this many bytes would pass the limit.
    void rotateBefore(qint64 bytes);
    void append(const char *data, std::size_t size);

    const QString m_path;
    const QByteArray m_nativePath;
    const qint64 m_maxSize;
    const int m_maxBackups;
    QByteArray m_bytes;  // the line being written, its allocation kept
    int m_fd = -1;
    qint64 m_size = 0;
    // Bytes the signal handler path appended, counted in at the next line.
    std::atomic<qint64> m_signalBytes{0};
    bool m_openErrorReported = false;
};
