#include "rotatingfiledestination.h"

#include "signalsafetext.h"

#include <cerrno>
#include <cstdio>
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
      m_maxBackups(maxBackups > 0 ? maxBackups : 0),
      m_file(path)
{
    open();
}

void RotatingFileDestination::open()
{
    // Never through a link planted in the folder; a file left readable by an
    // earlier version is made private again.
    const int fd = ::open(m_nativePath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                          fileMode());
    if (fd >= 0) {
        if (::geteuid() == 0)
            ::fchmod(fd, 0600);
        if (m_file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
            m_openErrorReported = false;
            return;
        }
        ::close(fd);
    } else {
        m_file.setFileName(m_path);
        m_file.open(QIODevice::WriteOnly | QIODevice::Append);  // for its error text
        if (m_file.isOpen())
            m_file.close();
    }
    // Reported once per failure streak, on stderr: the logger cannot log
    // about its own file.
    if (!m_openErrorReported) {
        std::fprintf(stderr, "Log file %s cannot be opened: %s\n", m_nativePath.constData(),
                     qPrintable(m_file.errorString()));
        m_openErrorReported = true;
    }
}

void RotatingFileDestination::write(const QString &line, int)
{
    if (!m_file.isOpen())
        return;
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    if (m_file.size() > 0 && m_file.size() + bytes.size() > m_maxSize)
        rotate();
    if (!m_file.isOpen())
        return;
    m_file.write(bytes);
    m_file.flush();
}

void RotatingFileDestination::writeFromSignalHandler(const char *line, std::size_t size) noexcept
{
    const int savedErrno = errno;
    const int fd = ::open(m_nativePath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                          fileMode());
    if (fd >= 0) {
        SignalSafeText::writeAll(fd, line, size);
        ::close(fd);
    }
    errno = savedErrno;
}

void RotatingFileDestination::rotate()
{
    m_file.close();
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
    m_file.setFileName(m_path);
    open();
}
