// Gallery of the dialog plug-in: loads the plug-in beside this program the
// way the tray program does, creates every dialog it carries at the scales
// 1.0, 1.5 and 2.0 with sample texts, and writes one PNG per dialog and
// scale (for example ProgressDialog_1.5.png) into the folder given. The
// texts follow the system locale, as in the tray program: run it with
// LANG=ru_RU.UTF-8 for the Russian pictures, and with QT_SCALE_FACTOR=1.5
// or 2 for a screen whose device pixel ratio is not 1 (the pictures then
// hold that many device pixels per dialog pixel).
//     guigallery <output folder>
// Runs on the offscreen platform at 96 DPI unless told otherwise.

#include "commandline.h"
#include "guiinterface.h"
#include "guilibraryname.h"
#include "iaboutdialog.h"
#include "iacceptmessagedialog.h"
#include "iactivationdialog.h"
#include "iauthorizationdialog.h"
#include "ienterpassworddialog.h"
#include "ierrormessagedialog.h"
#include "ioptiondialog.h"
#include "iorskpassworddialog.h"
#include "iprogressdialog.h"
#include "irebootdialog.h"
#include "iremoteconnectiondialog.h"
#include "iservicedeskticketdialog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QPluginLoader>
#include <QWidget>

#include <cstdio>
#include <functional>

namespace {

struct Shot {
    const char* name;
    std::function<IBaseDialog*(GuiInterface*)> create;
    std::function<bool(GuiInterface*)> destroy;
};

// Renders the dialog without showing it on any screen. It returns false when the dialog is not a
// QWidget or the PNG cannot be saved, and the caller counts either case as one failure.
bool writeShot(IBaseDialog* dialog, const QString& path)
{
    // The dialog interface reaches QWidget only through the plug-in's concrete class, so a null
    // cast here means no picture for this entry.
    auto* widget = dynamic_cast<QWidget*>(dialog);
    if (!widget)
        return false;
    // Polishing first applies the style and its fonts, so the grabbed pixmap matches the look the
    // dialog has when it is shown.
    widget->ensurePolished();
    return widget->grab().save(path, "PNG");
}

} // namespace

int main(int argc, char* argv[])
{
    // These variables must be set before QApplication is constructed, because the platform and the
    // font DPI are read at construction. Values the caller has already set are kept, so the
    // gallery can also run on a real display or at another DPI.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_FONT_DPI"))
        qputenv("QT_FONT_DPI", "96");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("guigallery"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes a picture of every dialog of the dialog plug-in at the scales 1.0, 1.5 and 2.0."));
    parser.addPositionalArgument(QStringLiteral("folder"), QStringLiteral("Output folder (created when missing)."));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 1, 1);
    if (status != AgentCommandLine::Continue)
        return status;
    const QDir out(parser.positionalArguments().constFirst());
    // mkpath creates any missing parent folders and also succeeds when the folder already exists.
    if (!QDir().mkpath(out.absolutePath())) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out.path()));
        return 1;
    }

    // The plug-in is looked up in this program's own folder under the file name that
    // guiLibraryName builds. loader.instance() loads the library and creates its root object.
    QPluginLoader loader(QDir(QCoreApplication::applicationDirPath()).filePath(guiLibraryName(QStringLiteral("Gui"))));
    // The result is null both when loading fails and when the root object does not implement
    // GuiInterface. Both cases end here with the loader's error text.
    auto* gui = qobject_cast<GuiInterface*>(loader.instance());
    if (!gui) {
        std::fprintf(stderr, "cannot load the dialog plug-in: %s\n", qPrintable(loader.errorString()));
        return 1;
    }

    // Each entry fills its dialog with sample texts before the grab. The entries are written in
    // this order at every scale.
    const Shot shots[] = {
        {"ErrorMessageDialog",
         [](GuiInterface* g) -> IBaseDialog* {
             IErrorMessageDialog* d = g->getErrorMessageDialogInstance();
             d->setText(QStringLiteral("The server could not be reached. Check the network connection and try again."));
             return d;
         },
         [](GuiInterface* g) { return g->deleteErrorMessageDialogInstance(); }},
        {"AcceptMessageDialog",
         [](GuiInterface* g) -> IBaseDialog* {
             IAcceptMessageDialog* d = g->getAcceptMessageDialogInstance();
             d->setText(QStringLiteral("The device has been enrolled."));
             return d;
         },
         [](GuiInterface* g) { return g->deleteAcceptMessageDialogInstance(); }},
        {"ProgressDialog",
         [](GuiInterface* g) -> IBaseDialog* {
             IProgressDialog* d = g->getProgressDialogInstance();
             d->setText(QStringLiteral("Downloading the agent update..."));
             // Equal value and maximum, so the bar is drawn full.
             d->setProgress(100, 100);
             return d;
         },
         [](GuiInterface* g) { return g->deleteProgressDialogInstance(); }},
        {"ActivationDialog",
         [](GuiInterface* g) -> IBaseDialog* {
             IActivationDialog* d = g->getActivationDialogInstance();
             d->setServerUrl(QStringLiteral("https://enroll.example.com:8443/command/windows/"));
             d->setToken(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"));
             return d;
         },
         [](GuiInterface* g) { return g->deleteActivationDialogInstance(); }},
        {"AuthorizationDialog",
         [](GuiInterface* g) -> IBaseDialog* {
             IAuthorizationDialog* d = g->getAuthorizationDialogInstance();
             d->setLogin(QStringLiteral("jane.doe@example.com"));
             d->setPassword(QStringLiteral("secret"));
             return d;
         },
         [](GuiInterface* g) { return g->deleteAuthorizationDialogInstance(); }},
        {"OptionDialog",
         [](GuiInterface* g) -> IBaseDialog* {
             IOptionDialog* d = g->getOptionDialogInstance();
             d->setShowTrayIcon(true);
             d->setUseProxy(true);
             d->setProxyHost(QStringLiteral("proxy.example.com"));
             d->setProxyPort(3128);
             d->setUseProxyAuthorization(true);
             d->setProxyUser(QStringLiteral("jdoe"));
             d->setProxyPassword(QStringLiteral("secret"));
             return d;
         },
         [](GuiInterface* g) { return g->deleteOptionDialogInstance(); }},
        {"OrskPasswordDialog",
         [](GuiInterface* g) -> IBaseDialog* {
             IOrskPasswordDialog* d = g->getOrskPasswordDialogInstance();
             d->setPassword(QStringLiteral("secret"));
             return d;
         },
         [](GuiInterface* g) { return g->deleteOrskPasswordDialogInstance(); }},
        {"EnterPasswordDialog",
         [](GuiInterface* g) -> IBaseDialog* {
             IEnterPasswordDialog* d = g->getEnterPasswordDialogInstance();
             d->setDomain(QStringLiteral("WORKGROUP"));
             d->setLogin(QStringLiteral("administrator"));
             return d;
         },
         [](GuiInterface* g) { return g->deleteEnterPasswordDialogInstance(); }},
        {"AboutDialog",
         [](GuiInterface* g) -> IBaseDialog* {
             IAboutDialog* d = g->getAboutDialogInstance();
             d->setVersion(QStringLiteral("4.2.1180"));
             d->setUpdateText(QStringLiteral("Version 4.3.0 is available"));
             d->setServer(QStringLiteral("https://server.example.com:443"));
             d->setLastCommunicationTime(QStringLiteral("2026-12-13 21:30:05"));
             return d;
         },
         [](GuiInterface* g) { return g->deleteAboutDialogInstance(); }},
        {"RebootDialog",
         [](GuiInterface* g) -> IBaseDialog* {
             IRebootDialog* d = g->getRebootDialogInstance();
             d->setReason(QStringLiteral("Security updates were installed. The computer must be restarted to finish installing them."));
             // As the tray program opens it: "10 minutes".
             d->setRemindInterval(0);
             return d;
         },
         [](GuiInterface* g) { return g->deleteRebootDialogInstance(); }},
        {"ServiceDeskTicketDialog",
         [](GuiInterface* g) -> IBaseDialog* {
             IServiceDeskTicketDialog* d = g->getServiceDeskTicketDialogInstance();
             d->setDepartments({QStringLiteral("Maintenance Department"), QStringLiteral("Support Department")});
             d->setPriorities({QStringLiteral("Low"), QStringLiteral("Normal"), QStringLiteral("High"), QStringLiteral("Critical")});
             d->setSubjectMaxLength(100);
             d->setDetailsMaxLength(5000);
             d->setDepartmentText(QStringLiteral("Support Department"));
             d->setPriorityText(QStringLiteral("Normal"));
             d->setSubject(QStringLiteral("Printer on the second floor does not print"));
             d->setIncludeDeviceData(true);
             return d;
         },
         [](GuiInterface* g) { return g->deleteServiceDeskTicketDialogInstance(); }},
        {"RemoteConnectionDialog",
         [](GuiInterface* g) -> IBaseDialog* {
             IRemoteConnectionDialog* d = g->getRemoteConnectionDialogInstance();
             d->setUserName(QStringLiteral("Jane Operator"));
             return d;
         },
         [](GuiInterface* g) { return g->deleteRemoteConnectionDialogInstance(); }},
    };

    // Counts the pictures that could not be written. A single failure makes the exit status 1,
    // while the remaining pictures are still attempted.
    int failures = 0;
    // The ratio is set once per scale before any dialog of that pass is created. Three scales
    // times twelve entries gives 36 files.
    for (const float ratio : {1.0f, 1.5f, 2.0f}) {
        gui->setRatio(ratio);
        for (const Shot& shot : shots) {
            // With 'f' and one decimal the scale 1.5 gives "1.5" and 1.0 gives "1.0", so the
            // ProgressDialog entry yields ProgressDialog_1.5.png and ProgressDialog_1.0.png.
            const QString path =
                out.filePath(QStringLiteral("%1_%2.png").arg(QLatin1String(shot.name)).arg(double(ratio), 0, 'f', 1));
            // create asks the plug-in for its instance of this dialog and fills it. The grab
            // follows at once, so the picture holds the texts just set.
            if (writeShot(shot.create(gui), path)) {
                std::printf("%s\n", qPrintable(path));
            } else {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                ++failures;
            }
            // The instance is given back whether or not its picture was written. The boolean
            // result of destroy is not checked.
            shot.destroy(gui);
            // This program never enters an event loop, so objects queued with deleteLater would
            // otherwise stay alive. This call deletes them now, before the next shot.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    return failures == 0 ? 0 : 1;
}
