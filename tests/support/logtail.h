#pragma once

// What a program under test wrote to a log file since a mark. The log
// rotates by renaming the file to "<file>.1": text marked before a rotation
// is read from the rotated file, then all of the new one.

#include <QFile>
#include <QString>

#include <sys/stat.h>

class LogTail
{
public:
    explicit LogTail(const QString &file) : m_file(file) { mark(); }

    const QString &path() const { return m_file; }
    // The text written since construction or the last mark().
    QString text() const
    {
        if (inode(m_file) != m_inode && inode(m_file + QStringLiteral(".1")) == m_inode)
            return read(m_file + QStringLiteral(".1"), m_offset) + read(m_file, 0);
        return read(m_file, m_offset);
    }
    void mark()
    {
        m_offset = QFile(m_file).size();
        m_inode = inode(m_file);
    }
    bool contains(const QString &s) const { return text().contains(s); }

private:
    static ino_t inode(const QString &file)
    {
        struct stat st {};
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_ino : 0;
    }
    static QString read(const QString &file, qint64 from)
    {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        f.seek(from);
        return QString::fromUtf8(f.readAll());
    }

    QString m_file;
    qint64 m_offset = 0;
    ino_t m_inode = 0;
};
