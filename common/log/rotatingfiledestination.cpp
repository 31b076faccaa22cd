#include "rotatingfiledestination.h"

#include "signalsafetext.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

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
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        m_openErrorReported = false;
        return;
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
    const int fd = ::open(m_nativePath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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
