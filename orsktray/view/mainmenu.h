#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

namespace View {

// The tray icon, its context menu and the icon's states. The controller
// decides what to show; this object turns clicks into signals.
class MainMenu : public QObject
{
    Q_OBJECT
public:
    enum icon_type {
        ICON_HIDDEN = 0,
        ICON_NORMAL = 1,
        ICON_DOWNLOAD = 2,
        ICON_INSTALL = 3,
        ICON_NETWORK_ERROR = 4,
        ICON_INACTIVE = 5
    };
    Q_ENUM(icon_type)

    static constexpr int AnimationInterval = 500;

    explicit MainMenu(QObject *parent = nullptr);
    ~MainMenu() override;

    void setConnectingMode();
    void setActivationRequiredMode();
    void setActivatedMode();

    // The product display name: maker, blank, suffix (two blanks).
    static QString productDisplayName();

    // Read and written directly by the controller.
    QAction *aboutAction;
    QAction *optionsAction;
    QAction *exitAction;
    QAction *goToAction;
    QAction *helpAction;
    QAction *activationAction;
    QAction *submitTicketAction;
    QSystemTrayIcon *trayIcon;
    QMenu *contextMenu;
    QTimer *animationTimer;
    QString currentIconPath;
    bool showIcon;
    bool serviceDeskEnabled;
    int iconState;

signals:
    void showAboutDialog();
    void showOptionsDialog();
    void doLogout();
    void _sigDoubleClick();
    void sigHelp();
    void sigActivate();
    void sigWebConsole();
    void sigSubmitTicket();
    void checkCommands();

public slots:
    void setTrayIcon(int type);
    void setTitle(QString sTitle);

private slots:
    void iconActivated(QSystemTrayIcon::ActivationReason reason);
    void showDefaultIcon();
    void showDownloadIcon();
    void showInstallIcon();
    void showNetworkErrorIcon();
    void refreshIcon();

private:
    void stopAnimation();
    void showImage(const QString &path);
    void wireDoubleClickTo(QAction *action);
};

} // namespace View
