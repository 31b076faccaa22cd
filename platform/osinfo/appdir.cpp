/*
 * Picks the agent's folder: a non-empty AGENT_APP_DIR made absolute, else the running program's
 * folder.
 */
#include "appdir.h"

#include <QCoreApplication>
#include <QDir>

namespace Platform {

QString AppDir::path()
{
    const QString overridden = qEnvironmentVariable("AGENT_APP_DIR");
    if (!overridden.isEmpty())
        return QDir(overridden).absolutePath();
    return QDir(QCoreApplication::applicationDirPath()).absolutePath();
}

} // namespace Platform
