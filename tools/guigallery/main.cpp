// Gallery of the dialog plug-in: loads the plug-in beside this program the
// way the tray program does, creates every dialog it carries at the scales
// 1.0, 1.5 and 2.0 with sample texts, and writes one PNG per dialog and
// scale (for example ProgressDialog_1.5.png) into the folder given.
//     guigallery <output folder>
// Runs on the offscreen platform at 96 DPI unless told otherwise.

#include "commandline.h"
#include "guiinterface.h"
#include "guilibraryname.h"
#include "iacceptmessagedialog.h"
#include "ierrormessagedialog.h"
#include "iprogressdialog.h"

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

bool writeShot(IBaseDialog* dialog, const QString& path)
{
    auto* widget = dynamic_cast<QWidget*>(dialog);
    if (!widget)
        return false;
    widget->ensurePolished();
    return widget->grab().save(path, "PNG");
}

} // namespace

int main(int argc, char* argv[])
{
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
    if (!QDir().mkpath(out.absolutePath())) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out.path()));
        return 1;
    }

    QPluginLoader loader(QDir(QCoreApplication::applicationDirPath()).filePath(guiLibraryName(QStringLiteral("Gui"))));
    auto* gui = qobject_cast<GuiInterface*>(loader.instance());
    if (!gui) {
        std::fprintf(stderr, "cannot load the dialog plug-in: %s\n", qPrintable(loader.errorString()));
        return 1;
    }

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
             d->setProgress(100, 100);
             return d;
         },
         [](GuiInterface* g) { return g->deleteProgressDialogInstance(); }},
    };

    int failures = 0;
    for (const float ratio : {1.0f, 1.5f, 2.0f}) {
        gui->setRatio(ratio);
        for (const Shot& shot : shots) {
            const QString path =
                out.filePath(QStringLiteral("%1_%2.png").arg(QLatin1String(shot.name)).arg(double(ratio), 0, 'f', 1));
            if (writeShot(shot.create(gui), path)) {
                std::printf("%s\n", qPrintable(path));
            } else {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                ++failures;
            }
            shot.destroy(gui);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    return failures == 0 ? 0 : 1;
}
