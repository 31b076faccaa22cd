/*
 * Sets up the tray program's application object: version, organization and name in the
 * constructor, then the style sheet from the resources. The initialization slot connects the
 * single-application message signal, builds the director and controller, and replays an accepted
 * first argument as if another start had sent it. messageReceivedFromOtherInst turns each word
 * into one controller call. Words arriving before initialization has made the controller are
 * dropped.
 */
#include "marrowfenagentapp.h"

#include "commanddirectoragent.h"
#include "controlleragent.h"
#include "mainmenu.h"
#include "messagetable.h"
#include "productconstants.h"

#include <QDebug>
#include <QFile>

MarrowfenAgentApp::MarrowfenAgentApp(const QString &appId, int &argc, char **argv)
    : SharedTools::QtSingleApplication(appId, argc, argv)
{
    setApplicationVersion(QString::fromLatin1(Version));
    setOrganizationName(tr("%1").arg(QString::fromLatin1(Product::kMakerName)));
    // The name is the maker name, a space, then the client suffix.
    setApplicationName(tr("%1").arg(QString::fromLatin1(Product::kMakerName) + QLatin1Char(' ')
                                    + QString::fromLatin1(Product::kClientSuffix)));
    doSetupApplicationStyleSheet();
}

void MarrowfenAgentApp::doSetupApplicationStyleSheet()
{
    QFile file(QStringLiteral(":/style/appStyleSheet.qss"));
    QByteArray bytes;
    // A missing resource leaves the bytes empty, so the style sheet is set to empty text.
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    // Only the text before the first NUL byte reaches the style sheet; anything after it is
    // dropped.
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    setStyleSheet(QString::fromUtf8(bytes));
}

void MarrowfenAgentApp::initialization()
{
    // The lambda passes the word alone, so words from other instances always arrive with an empty
    // notification.
    connect(this, &SharedTools::QtSingleApplication::messageReceived, this,
            [this](const QString &message) { messageReceivedFromOtherInst(message); });
    auto *director = new CommandDirectorAgent(this);
    m_controller = new ControllerAgent(director);
    const QStringList args = arguments();
    // A "userownermessage…" argument passes this check but matches no word below, so it does
    // nothing here.
    if (args.size() >= 2 && MessageTable::argumentAccepted(args.at(1)))
        messageReceivedFromOtherInst(args.at(1), args.size() >= 3 ? args.at(2) : QString());
}

void MarrowfenAgentApp::messageReceivedFromOtherInst(QString message, QString notification)
{
    if (!m_controller)
        return;
    if (message == QLatin1String("exit")) {
        m_controller->menu()->showIcon = false;
        m_controller->menu()->setTrayIcon(View::MainMenu::ICON_HIDDEN);
        // The tray icon is hidden before the event loop is told to end with code 0.
        exit(0);
    } else if (message == QLatin1String("settings")) {
        qDebug() << "SETTING_MESSAGE";
        m_controller->slMenuOptions();
    } else if (message == QLatin1String("removed")) {
        m_controller->notifyRemoved();
    } else if (message == QLatin1String("updateardo")) {
        qDebug() << "ARDO_UPDATE_MESSAGE";
        m_controller->notifyArdoUpdaterRetcode();
    } else if (message == QLatin1String("quickratingscan")) {
        m_controller->runQuickRatingScan();
    } else if (message == QLatin1String("fullratingscan")) {
        m_controller->runFullRatingScan();
    } else if (message == QLatin1String("reboot")) {
        // Any other word, "new_instance" among them, is ignored.
        m_controller->sendRebootRequest(notification);
    }
}
