#include "rotatingfiledestination.h"

#include "logtext.h"
#include "signalsafetext.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The logs hold script texts and what procedures printed: when the agent
// runs as root they are for root alone. Elsewhere the owner's umask holds.
mode_t fileMode()
{
    return ::geteuid() == 0 ? 0600 : 0666;
}

} // namespace

RotatingFileDestination::RotatingFileDestination(const QString &path, qint64 maxSize, int maxBackups)
    : m_path(path),
      m_nativePath(QFile::encodeName(path)),
      m_maxSize(maxSize),
      m_maxBackups(maxBackups > 0 ? maxBackups : 0)
{
    open();
}

RotatingFileDestination::~RotatingFileDestination()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void RotatingFileDestination::open()
{
    // Never through a link planted in the folder; a file left readable by an
    // earlier version is made private again.
    // Read too: the last byte of a file written before tells whether its
    // last line is whole.
    m_fd = ::open(m_nativePath.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fileMode());
    if (m_fd >= 0) {
        if (::geteuid() == 0)
            ::fchmod(m_fd, 0600);
        struct stat info {};
        m_size = ::fstat(m_fd, &info) == 0 ? qint64(info.st_size) : 0;
        m_openErrorReported = false;
        // A line torn by a kill ends before the first line of this run.
        char last = '\n';
        if (m_size > 0 && ::pread(m_fd, &last, 1, m_size - 1) == 1 && last != '\n')
            append("\n", 1);
        return;
    }
    const int error = errno;
    // Reported once per failure streak, on stderr: the logger cannot log
    // about its own file.
    if (!m_openErrorReported) {
        std::fprintf(stderr, "Log file %s cannot be opened: %s\n", m_nativePath.constData(), std::strerror(error));
        m_openErrorReported = true;
    }
}

void RotatingFileDestination::rotateBefore(qint64 bytes)
{
    m_size += m_signalBytes.exchange(0, std::memory_order_relaxed);
    if (m_size > 0 && m_size + bytes > m_maxSize) {
        struct stat info {};
        if (::fstat(m_fd, &info) == 0)
            m_size = qint64(info.st_size);
        if (m_size > 0 && m_size + bytes > m_maxSize)
            rotate();
    }
}

void RotatingFileDestination::append(const char *data, std::size_t size)
{
    if (m_fd < 0 || size == 0)
        return;
    // A short or failed write (a full disk) still counts the whole size:
    // rotation goes on at its bound.
    SignalSafeText::writeAll(m_fd, data, size);
    m_size += qint64(size);
}

void RotatingFileDestination::write(const QString &line, int)
{
    if (m_fd < 0)
        return;
    LogText::encodeLine(line, &m_bytes);
    rotateBefore(m_bytes.size());
    append(m_bytes.constData(), std::size_t(m_bytes.size()));
}

void RotatingFileDestination::writeLines(const char *utf8, const LogLineEnd *lines, std::size_t count)
{
    if (m_fd < 0)
        return;
    m_size += m_signalBytes.exchange(0, std::memory_order_relaxed);
    // Runs of lines that fit go out in one write; a rotation falls between
    // the same two lines as when they are written one by one.
    std::size_t runStart = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const qint64 bytes = qint64(lines[i].end - start);
        const qint64 runBytes = qint64(start - runStart);
        if (m_size + runBytes + bytes > m_maxSize) {
            append(utf8 + runStart, start - runStart);
            runStart = start;
            rotateBefore(bytes);
            if (m_fd < 0)
                return;
        }
        start = lines[i].end;
    }
    append(utf8 + runStart, start - runStart);
}

void RotatingFileDestination::writeFromSignalHandler(const char *line, std::size_t size) noexcept
{
    const int savedErrno = errno;
    const int fd = ::open(m_nativePath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                          fileMode());
    if (fd >= 0) {
        if (SignalSafeText::writeAll(fd, line, size))
            m_signalBytes.fetch_add(qint64(size), std::memory_order_relaxed);
        ::close(fd);
    }
    errno = savedErrno;
}

void RotatingFileDestination::rotate()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    const auto backup = [this](int number) {
        return m_path + QLatin1Char('.') + QString::number(number);
    };
    if (m_maxBackups > 0) {
        QFile::remove(backup(m_maxBackups));
        for (int i = m_maxBackups - 1; i >= 1; --i) {
            if (QFile::exists(backup(i)))
                QFile::rename(backup(i), backup(i + 1));
        }
        QFile::rename(m_path, backup(1));
    } else {
        QFile::remove(m_path);
    }
    open();
}
