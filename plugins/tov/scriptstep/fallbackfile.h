#pragma once

// The files that stand in for the shared-memory segments when the runner
// cannot attach them. They lie in a folder that may belong to a user, so
// every access refuses symbolic links and anything but regular files, and
// reads are bounded. The caller impersonates the folder's owner around
// these calls when the folder is a user's.

#include <QByteArray>
#include <QString>

#include <optional>

namespace TOV {
namespace FallbackFile {

// The most a fallback file gives to a reply.
constexpr qint64 MaxReadBytes = 16 * 1024 * 1024;

// Replaces the file's content (created with mode 0600).
bool write(const QString &path, const QByteArray &bytes);
// The first maxBytes of a regular file; nothing when there is no such file,
// it is a symbolic link or something else than a regular file.
std::optional<QByteArray> read(const QString &path, qint64 maxBytes = MaxReadBytes);
// Removes the file (a symbolic link itself, never its target).
bool remove(const QString &path);
// Makes the missing folders of path, each readable only by its maker.
bool makeFolder(const QString &path);

} // namespace FallbackFile
} // namespace TOV
