#pragma once

// The lines that the manager library wrote into its own log file ("tovlogs"
// beside the test program) since a mark was taken. The library has a logger
// of its own, so its lines are read back from that file.

#include "tovlogging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <sys/stat.h>

class TovLogTail
{
public:
    TovLogTail() : m_mark(QFileInfo(path()).size()) {}

    // Once per test program, before the first mark.
    static void setup(const QString &fileName)
    {
        name() = fileName;
        QDir(folder()).mkpath(QStringLiteral("."));
        TOV::setupLogging(fileName);
    }

    static QString path() { return QDir(folder()).filePath(name()); }

    QString text() const
    {
        QFile current(path());
        current.open(QIODevice::ReadOnly);
        const QByteArray now = current.readAll();
        if (now.size() >= m_mark)
            return QString::fromUtf8(now.mid(int(m_mark)));
        // rotated since the mark
        QFile previous(path() + QStringLiteral(".1"));
        previous.open(QIODevice::ReadOnly);
        return QString::fromUtf8(previous.readAll().mid(int(m_mark)) + now);
    }

    int count(const QString &needle) const { return text().count(needle); }

    // Everything the files of one log hold, the oldest rotated file first
    // (the logger keeps ten: name.10 .. name.1, then name itself). The
    // library may go on writing meanwhile: a rotation while the files are
    // read (the file of that name is another one after it) means reading
    // them again, or what the last file held would be missed.
    static QString wholeLog(const QString &fileName = QStringLiteral("Tov_dll.log"))
    {
        const QDir logs(folder());
        const QByteArray current = QFile::encodeName(logs.filePath(fileName));
        QString log;
        for (int attempt = 0; attempt < 20; ++attempt) {
            const ino_t before = inode(current);
            log.clear();
            for (int i = 10; i >= 0; --i) {
                QFile file(logs.filePath(i ? fileName + QStringLiteral(".%1").arg(i) : fileName));
                if (file.open(QIODevice::ReadOnly))
                    log += QString::fromUtf8(file.readAll());
            }
            if (inode(current) == before)
                break;
        }
        return log;
    }

private:
    static ino_t inode(const QByteArray &path)
    {
        struct stat st;
        return ::stat(path.constData(), &st) == 0 ? st.st_ino : 0;
    }
    static QString folder()
    {
        return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tovlogs"));
    }
    static QString &name()
    {
        static QString fileName;
        return fileName;
    }

    qint64 m_mark;
};
