#include "rebootreasonfile.h"

#include "runtimefolder.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>

namespace RebootReasonFile {

QString path()
{
    return RuntimeFolder::path() + QStringLiteral("/skguwbs");
}

bool write(const QString &reason)
{
    if (RuntimeFolder::path().isEmpty())
        return false;
    // A fresh file renamed into place: nothing planted under that name is
    // followed or reused.
    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QDataStream stream(&file);
    stream << reason.toUtf8();
    // A write cut short shows at the flush: no half reason is kept.
    if (stream.status() != QDataStream::Ok || !file.flush()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

ReadResult take(QString *reason)
{
    reason->clear();
    const QString filePath = path();
    if (RuntimeFolder::path().isEmpty())
        return Unreadable;
    QFile file(filePath);
    if (!file.exists())
        return Missing;
    ReadResult result = Unreadable;
    if (file.open(QIODevice::ReadOnly)) {
        // A reason is a line of text; a huge file is not one.
        if (file.size() <= (1 << 20)) {
            QDataStream stream(&file);
            QByteArray bytes;
            stream >> bytes;
            *reason = QString::fromUtf8(bytes);
        }
        file.close();
        result = Read;
    }
    QFile::remove(filePath);
    return result;
}

void remove()
{
    if (!RuntimeFolder::path().isEmpty())
        QFile::remove(path());
}

} // namespace RebootReasonFile
