/*
 * Finds the Gui plug-in file in a folder, loads it with QPluginLoader and casts its root object to
 * GuiInterface. Every failed step goes through failGuiLoad, which ends the process, so loadGui
 * returns only a usable interface.
 */
#include "guiloader.h"

#include "guiinterface.h"
#include "guilibraryname.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPluginLoader>

namespace GuiLoader {

QString guiPluginPath(const QString &dir)
{
    // An empty folder means the program's own folder; for example, "/opt/app" yields "/opt/app/"
    // followed by guiLibraryName's file name for "Gui".
    const QString base = dir.isEmpty() ? QDir(QCoreApplication::applicationDirPath()).absolutePath() : dir;
    return base + QLatin1Char('/') + guiLibraryName(QStringLiteral("Gui"));
}

void failGuiLoad(const QString &text)
{
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), text, QMessageBox::Ok);
    box.setModal(true);
    // Without a display (the offscreen platform) nobody could close it.
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        box.exec();
    qDebug().noquote() << text;
    // qFatal aborts the process, which keeps the [[noreturn]] promise and lets loadGui go on after
    // each check without a return.
    qFatal("Fatal error");
}

GuiInterface *loadGui(const QString &dir)
{
    const QString path = guiPluginPath(dir);
    if (!QFileInfo(path).isFile())
        failGuiLoad(QStringLiteral("Gui plugin: %1 not found.").arg(path));
    // Never unloaded: the dialogs live until the program ends.
    QPluginLoader *loader = new QPluginLoader(path, QCoreApplication::instance());
    QObject *instance = loader->instance();
    if (!instance)
        failGuiLoad(loader->errorString());
    GuiInterface *gui = qobject_cast<GuiInterface *>(instance);
    if (!gui)
        failGuiLoad(QStringLiteral("Loaded plugin: %1 is not instance of GuiInterface.").arg(path));
    return gui;
}

} // namespace GuiLoader
