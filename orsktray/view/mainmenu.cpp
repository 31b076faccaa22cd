/*
 * Builds the tray icon, its context menu and the actions that raise the menu's signals, and
 * switches them between connecting, activation-required and activated modes. Each mode sets which
 * actions show, the default action, the icon state and the action a double-click triggers.
 * setTrayIcon remembers the last visible state, and for download and install it drives a timer
 * that cycles through animation frames. showIcon can hide the icon without losing the remembered
 * state.
 */
#include "mainmenu.h"

#include "productconstants.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

namespace View {

namespace {

// Resource paths of the icon frames. showDownloadIcon and showInstallIcon compare currentIconPath
// against them to pick the next frame, so they must match the paths passed to showImage exactly.
const QString kNormal = QStringLiteral(":/images/icons_16x16/normal_16.png");
const QString kOffline = QStringLiteral(":/images/icons_16x16/offline_16.png");
const QString kUpdate1 = QStringLiteral(":/images/icons_16x16/update1_16.png");
const QString kUpdate2 = QStringLiteral(":/images/icons_16x16/update2_16.png");
const QString kUpdate3 = QStringLiteral(":/images/icons_16x16/update3_16.png");
const QString kInstall1 = QStringLiteral(":/images/icons_16x16/install1_16.png");
const QString kInstall2 = QStringLiteral(":/images/icons_16x16/install2_16.png");

void makeBold(QAction *action)
{
    QFont font = action->font();
    font.setBold(true);
    action->setFont(font);
}

} // namespace

QString MainMenu::productDisplayName()
{
    return QString::fromLatin1(Product::kDisplayName);
}

MainMenu::MainMenu(QObject *parent)
    : QObject(parent),
      currentIconPath(),
      showIcon(true),
      serviceDeskEnabled(false),
      iconState(ICON_NORMAL)
{
    animationTimer = new QTimer(this);

    aboutAction = new QAction(tr("&About"), this);
    connect(aboutAction, &QAction::triggered, this, &MainMenu::showAboutDialog);
    optionsAction = new QAction(tr("&Options"), this);
    connect(optionsAction, &QAction::triggered, this, &MainMenu::showOptionsDialog);
    exitAction = new QAction(tr("&Exit"), this);
    connect(exitAction, &QAction::triggered, qApp, &QCoreApplication::quit);
    helpAction = new QAction(tr("&Help"), this);
    connect(helpAction, &QAction::triggered, this, &MainMenu::sigHelp);
    activationAction = new QAction(tr("Activation..."), this);
    connect(activationAction, &QAction::triggered, this, &MainMenu::sigActivate);
    goToAction = new QAction(tr("Go to %1...").arg(productDisplayName(), 0, QLatin1Char(' ')), this);
    connect(goToAction, &QAction::triggered, this, &MainMenu::sigWebConsole);
    submitTicketAction = new QAction(tr("Submit ticket"), this);
    connect(submitTicketAction, &QAction::triggered, this, &MainMenu::sigSubmitTicket);
    helpAction->setVisible(false);
    makeBold(activationAction);
    makeBold(goToAction);

    // The menu has no parent, so the destructor deletes it explicitly.
    contextMenu = new QMenu();
    contextMenu->addAction(goToAction);
    contextMenu->addAction(submitTicketAction);
    contextMenu->addSeparator();
    contextMenu->addAction(activationAction);
    contextMenu->addAction(optionsAction);
    contextMenu->addAction(aboutAction);
    contextMenu->addAction(helpAction);

    trayIcon = new QSystemTrayIcon(this);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainMenu::iconActivated);

    // When SNI_CATEGORY is set, its value is passed on as the tray icon's status-notifier category
    // property.
    const QByteArray category = qgetenv("SNI_CATEGORY");
    if (!category.isEmpty())
        trayIcon->setProperty("_qt_sni_category", QString::fromLocal8Bit(category));

    trayIcon->setContextMenu(contextMenu);
    // Starts in connecting mode, so no action reacts to a double-click until a later mode wires
    // one.
    setConnectingMode();
}

MainMenu::~MainMenu()
{
    delete contextMenu;
}

void MainMenu::wireDoubleClickTo(QAction *action)
{
    // Drops every earlier double-click connection first; without this, each mode change would add
    // a trigger and one double-click could fire several actions.
    disconnect(this, &MainMenu::_sigDoubleClick, nullptr, nullptr);
    if (action)
        connect(this, SIGNAL(_sigDoubleClick()), action, SIGNAL(triggered()), Qt::UniqueConnection);
}

void MainMenu::setConnectingMode()
{
    goToAction->setVisible(false);
    activationAction->setVisible(false);
    optionsAction->setVisible(true);
    submitTicketAction->setVisible(false);
    contextMenu->setDefaultAction(goToAction);
    setTrayIcon(ICON_INACTIVE);
    trayIcon->setToolTip(tr("Connecting to server..."));
    wireDoubleClickTo(nullptr);
}

void MainMenu::setActivationRequiredMode()
{
    activationAction->setVisible(true);
    goToAction->setVisible(false);
    submitTicketAction->setVisible(false);
    contextMenu->setDefaultAction(activationAction);
    setTrayIcon(ICON_INACTIVE);
    trayIcon->setToolTip(tr("Activation required."));
    wireDoubleClickTo(activationAction);
}

void MainMenu::setActivatedMode()
{
    activationAction->setVisible(false);
    helpAction->setVisible(false);
    optionsAction->setVisible(true);
    // The ticket entry shows only when serviceDeskEnabled was set before this call; changing the
    // flag later does not update it.
    submitTicketAction->setVisible(serviceDeskEnabled);
    contextMenu->setDefaultAction(goToAction);
    setTrayIcon(ICON_NORMAL);
    submitTicketAction->setEnabled(true);
    wireDoubleClickTo(goToAction);
}

void MainMenu::stopAnimation()
{
    // Disconnecting as well as stopping keeps a later start of the timer from running the old
    // frame slot.
    disconnect(animationTimer, nullptr, this, nullptr);
    animationTimer->stop();
}

void MainMenu::setTrayIcon(int type)
{
    // ICON_HIDDEN is never stored, so the state before hiding survives and can be shown again.
    if (type != ICON_HIDDEN)
        iconState = type;
    // With showIcon false every state is drawn as hidden, though iconState is still updated.
    const int effective = showIcon ? type : ICON_HIDDEN;
    switch (effective) {
    case ICON_HIDDEN:
        stopAnimation();
        trayIcon->hide();
        break;
    case ICON_DOWNLOAD:
    case ICON_INSTALL:
        // Old frame connections are dropped first, so switching between download and install
        // leaves only one slot cycling.
        disconnect(animationTimer, nullptr, this, nullptr);
        // The first frame appears only at the first timeout, AnimationInterval later; until then
        // the previous image stays.
        animationTimer->start(AnimationInterval);
        if (effective == ICON_DOWNLOAD)
            connect(animationTimer, &QTimer::timeout, this, &MainMenu::showDownloadIcon, Qt::UniqueConnection);
        else
            connect(animationTimer, &QTimer::timeout, this, &MainMenu::showInstallIcon, Qt::UniqueConnection);
        break;
    case ICON_NETWORK_ERROR:
    case ICON_INACTIVE:
        stopAnimation();
        showNetworkErrorIcon();
        break;
    default:
        // ICON_NORMAL, and any value above the known states.
        stopAnimation();
        trayIcon->setToolTip(tr("%1").arg(productDisplayName()));
        showDefaultIcon();
        break;
    }
}

void MainMenu::setTitle(QString sTitle)
{
    contextMenu->setTitle(sTitle);
    trayIcon->setToolTip(sTitle);
}

void MainMenu::iconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::DoubleClick)
        return;
    emit _sigDoubleClick();
    emit checkCommands();
}

void MainMenu::showImage(const QString &path)
{
    currentIconPath = path;
    trayIcon->setIcon(QIcon(path));
    trayIcon->show();
}

void MainMenu::showDefaultIcon()
{
    showImage(kNormal);
}

void MainMenu::showDownloadIcon()
{
    // Cycles update1, update2, update3; any other current path, for example the normal icon,
    // restarts at update1.
    if (currentIconPath == kUpdate1)
        showImage(kUpdate2);
    else if (currentIconPath == kUpdate2)
        showImage(kUpdate3);
    else
        showImage(kUpdate1);
}

void MainMenu::showInstallIcon()
{
    // Alternates the two install frames, starting from install1 when the current image is neither.
    showImage(currentIconPath == kInstall1 ? kInstall2 : kInstall1);
}

void MainMenu::showNetworkErrorIcon()
{
    showImage(kOffline);
}

// Reloads the last shown image without changing currentIconPath or the animation.
void MainMenu::refreshIcon()
{
    trayIcon->setIcon(QIcon(currentIconPath));
    trayIcon->show();
}

} // namespace View
