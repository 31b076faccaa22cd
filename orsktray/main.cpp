/*
 * Starts the tray as a single instance, or, when one is already running, hands that instance the
 * command-line message word and exits. A reboot word can carry a reason. The reason is written to
 * a file before the hand-off and removed again if the running instance did not take the message.
 */
#include "marrowfenagentapp.h"
#include "messagetable.h"
#include "rebootreasonfile.h"

#include <QDebug>
#include <QLocale>
#include <QThread>
#include <QTranslator>

int main(int argc, char *argv[])
{
    Q_INIT_RESOURCE(orsktray);
    MarrowfenAgentApp app(QString::fromLatin1(MarrowfenAgentApp::AppId), argc, argv);

    QTranslator translator;
    if (translator.load(QLocale::system(), QStringLiteral("Marrowfen"), QStringLiteral("_"),
                        QStringLiteral(":/translations")))
        app.installTranslator(&translator);
    else
        qDebug() << "FAIL TO LOAD TRANSLATIONS";

    const QStringList args = app.arguments();
    const QString word = MessageTable::messageWord(args);
    bool reasonWritten = false;
    if (word == QLatin1String("reboot")) {
        // The reason is the third argument; a missing or empty one writes nothing.
        const QString reason = args.size() >= 3 ? args.at(2) : QString();
        if (!reason.isEmpty())
            reasonWritten = RebootReasonFile::write(reason);
    }

    if (!app.isRunning()) {
        if (word == QLatin1String("exit") || word == QLatin1String("removed"))
            return 0;
        app.setQuitOnLastWindowClosed(false);
        // Queued so that initialization runs inside the event loop that exec starts.
        QMetaObject::invokeMethod(&app, "initialization", Qt::QueuedConnection);
        return app.exec();
    }

    const bool sent = app.sendMessage(word);
    // Nobody took the reason: do not leave it for an unrelated later reboot.
    if (reasonWritten && !sent)
        RebootReasonFile::remove();
    if (word == QLatin1String("removed"))
        QThread::sleep(5);
    return 0;
}
