#include "rotatingfiledestination.h"

RotatingFileDestination::RotatingFileDestination(const QString &path, qint64 maxSize, int maxBackups)
    : m_path(path), m_maxSize(maxSize), m_maxBackups(maxBackups), m_file(path)
{
    m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

void RotatingFileDestination::write(const QString &line, int)
{
    if (!m_file.isOpen())
        return;
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    if (m_file.size() > 0 && m_file.size() + bytes.size() > m_maxSize)
        rotate();
    m_file.write(bytes);
    m_file.flush();
}

void RotatingFileDestination::rotate()
{
    m_file.close();
    QFile::remove(m_path + QLatin1Char('.') + QString::number(m_maxBackups));
    for (int i = m_maxBackups - 1; i >= 1; --i) {
        const QString from = m_path + QLatin1Char('.') + QString::number(i);
        if (QFile::exists(from))
            QFile::rename(from, m_path + QLatin1Char('.') + QString::number(i + 1));
    }
    if (m_maxBackups > 0)
        QFile::rename(m_path, m_path + QStringLiteral(".1"));
    else
        QFile::remove(m_path);
    m_file.setFileName(m_path);
    m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}
