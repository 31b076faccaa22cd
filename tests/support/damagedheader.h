#pragma once

// An SQLite file whose header (its first 100 bytes) is overwritten in place,
// as a stray write or a failing disk would leave it; the rest of the file
// is as it was. A connection that has the file open finds it at its next
// read: SQLite reports the file not a database.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace DamagedHeader {

constexpr int kHeaderBytes = 100;

inline bool overwrite(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray junk(kHeaderBytes, 'Z');
    junk.replace(0, 16, "no header here!!");
    return file.write(junk) == junk.size() && file.flush();
}

} // namespace DamagedHeader
