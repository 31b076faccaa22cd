#include "exports.h"

#include "databasemanager.h"
#include "isettings.h"
#include "quninstaller.h"

#include <QApplication>
#include <QDebug>
#include <QDir>

#include <memory>

namespace {

// The installation folder, or empty when it is missing or not absolute: a
// relative folder would point the older-installation clean-up at whatever
// the working folder is.
QString installationFolder(const wchar_t *dir)
{
    if (!dir)
        return QString();
    const QString folder = QString::fromWCharArray(dir);
    if (folder.isEmpty() || QDir::isRelativePath(folder)) {
        qWarning().noquote() << "Refused installation folder:" << folder;
        return QString();
    }
    return folder;
}

} // namespace

extern "C" int caUninstall(const wchar_t *dir)
{
    const QString folder = installationFolder(dir);
    if (folder.isEmpty())
        return QorUninstaller::ResultNotConfirmed;

    // A host that runs Qt keeps its application; otherwise we make our own.
    static int argc = 1;
    static char name[] = "unbinder";
    static char *argv[] = {name, nullptr};
    std::unique_ptr<QApplication> ownApplication;
    if (!QCoreApplication::instance())
        ownApplication.reset(new QApplication(argc, argv));
    QCoreApplication::addLibraryPath(folder);

    int result = QorUninstaller::ResultNotConfirmed;
    {
        QorUninstaller uninstaller(nullptr, folder);
        uninstaller.check();
        result = uninstaller.exec();
    }
    Orm::DatabaseManager::closeDefaultConnection();
    QCoreApplication::removeLibraryPath(folder);
    return result;
}

extern "C" bool isEnrolled(const wchar_t *dir)
{
    const QString folder = installationFolder(dir);
    if (folder.isEmpty())
        return false;
    QString url;
    QString token;
    {
        Orm::DatabaseManager manager(folder);
        manager.open();
        Utils::reloadSettings();
        url = Utils::settings()->getUrl();
        token = Utils::settings()->getToken();
    }
    Orm::DatabaseManager::closeDefaultConnection();
    return !url.isEmpty() && !token.isEmpty();
}
