#pragma once

// Reads what the patch manager library wrote to "fennlogs/FennHost.log"
// beside the test program. Constructing a FennManager sets that log up.
// The log rotates at 1 MiB: text marked before a rotation is read from the
// rotated file.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <sys/stat.h>

class FennLogTail
{
public:
    FennLogTail() { mark(); }

    static QString path()
    {
        return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("fennlogs/FennHost.log"));
    }
    // The text written since construction or the last mark().
    QString text() const
    {
        QString out;
        if (inode(path()) != m_inode && inode(path() + ".1") == m_inode)
            out = read(path() + ".1", m_offset) + read(path(), 0);
        else
            out = read(path(), m_offset);
        return out;
    }
    void mark()
    {
        m_offset = QFile(path()).size();
        m_inode = inode(path());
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
    qint64 m_offset = 0;
    ino_t m_inode = 0;
};
