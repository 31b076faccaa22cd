// The tray icon and menu: icon states, animation frames, modes and the
// double click.
#include "mainmenu.h"

#include <QApplication>
#include <QSignalSpy>
#include <QtTest>

using View::MainMenu;

namespace {
// Resource prefix shared by all tray images. Tests strip it with mid(kBase.size()) to compare bare
// file names.
const QString kBase = QStringLiteral(":/images/icons_16x16/");
}

// Reaches into MainMenu members directly (iconState, trayIcon, animationTimer, the actions) to
// check their state after each call.
class TrayMenuTest : public QObject
{
    Q_OBJECT
private slots:
    void iconStates_data();
    void iconStates();
    void hiddenIconKeepsState();
    void downloadFramesFromOffline();
    void installFramesAlternate();
    void modes_data();
    void modes();
    void doubleClick_data();
    void doubleClick();
    void otherClicksEmitNothing();
    void sniCategory();
};

// Columns: the type passed to setTrayIcon and the showIcon flag, then the expected state,
// visibility, animation, image path, and whether the tooltip switches to the product name.
void TrayMenuTest::iconStates_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("show");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("animating");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("nameTip");
    // After construction the state is 5 with the offline image.
    QTest::newRow("hidden") << 0 << true << 5 << false << false << kBase + "offline_16.png" << false;
    QTest::newRow("normal") << 1 << true << 1 << true << false << kBase + "normal_16.png" << true;
    // The download and install states start the animation but keep the offline image until the
    // first timer tick.
    QTest::newRow("download") << 2 << true << 2 << true << true << kBase + "offline_16.png" << false;
    QTest::newRow("install") << 3 << true << 3 << true << true << kBase + "offline_16.png" << false;
    QTest::newRow("network error") << 4 << true << 4 << true << false << kBase + "offline_16.png" << false;
    QTest::newRow("inactive") << 5 << true << 5 << true << false << kBase + "offline_16.png" << false;
    // Type 7, above the named states, behaves like the normal state.
    QTest::newRow("above 5") << 7 << true << 7 << true << false << kBase + "normal_16.png" << true;
    // With showIcon off, the state is still recorded, but the icon stays hidden, nothing animates
    // and the image stays offline.
    QTest::newRow("download, icon off") << 2 << false << 2 << false << false << kBase + "offline_16.png" << false;
    QTest::newRow("normal, icon off") << 1 << false << 1 << false << false << kBase + "offline_16.png" << false;
}

void TrayMenuTest::iconStates()
{
    QFETCH(int, type);
    QFETCH(bool, show);
    MainMenu menu;
    // Before any call, each fresh menu must be in state 5 with the connecting tooltip.
    QCOMPARE(menu.iconState, 5);
    QCOMPARE(menu.trayIcon->toolTip(), QStringLiteral("Connecting to server..."));
    // Set before setTrayIcon, so the call sees the flag of this row.
    menu.showIcon = show;
    menu.setTrayIcon(type);
    QTEST(menu.iconState, "state");
    QTEST(menu.trayIcon->isVisible(), "visible");
    QTEST(menu.animationTimer->isActive(), "animating");
    QTEST(menu.currentIconPath, "path");
    QFETCH(bool, nameTip);
    if (nameTip)
        QCOMPARE(menu.trayIcon->toolTip(), QStringLiteral("VELTAN  Dunvey"));
    else
        QCOMPARE(menu.trayIcon->toolTip(), QStringLiteral("Connecting to server..."));
}

void TrayMenuTest::hiddenIconKeepsState()
{
    MainMenu menu;
    menu.setTrayIcon(MainMenu::ICON_DOWNLOAD);
    QVERIFY(menu.animationTimer->isActive());
    // Hiding stops the timer but keeps iconState at 2, so a caller can restore the earlier look by
    // passing iconState back to setTrayIcon.
    menu.setTrayIcon(MainMenu::ICON_HIDDEN);
    QVERIFY(!menu.animationTimer->isActive());
    QVERIFY(!menu.trayIcon->isVisible());
    QCOMPARE(menu.iconState, 2);
    // Re-applying the kept state brings the animation back.
    menu.setTrayIcon(menu.iconState);
    QVERIFY(menu.animationTimer->isActive());
    // Frames change every 500 ms.
    QCOMPARE(menu.animationTimer->interval(), 500);
}

void TrayMenuTest::downloadFramesFromOffline()
{
    MainMenu menu;
    menu.setTrayIcon(MainMenu::ICON_DOWNLOAD);
    QCOMPARE(menu.currentIconPath, kBase + "offline_16.png");  // first frame only on the first tick
    QStringList seen;
    for (int i = 0; i < 4; ++i) {
        // invokeMethod emits the timer's timeout signal at once, so frames advance without waiting
        // for real time.
        QVERIFY(QMetaObject::invokeMethod(menu.animationTimer, "timeout"));
        seen << menu.currentIconPath.mid(kBase.size());
        if (i == 1)
            menu.setTrayIcon(MainMenu::ICON_DOWNLOAD);  // a restart keeps the sequence
    }
    // Download frames run 1, 2, 3 and then wrap to 1. The setTrayIcon call between the second and
    // third ticks did not reset the frame index.
    QCOMPARE(seen, QStringList({"update1_16.png", "update2_16.png", "update3_16.png", "update1_16.png"}));
}

void TrayMenuTest::installFramesAlternate()
{
    MainMenu menu;
    menu.setTrayIcon(MainMenu::ICON_INSTALL);
    QStringList seen;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(QMetaObject::invokeMethod(menu.animationTimer, "timeout"));
        seen << menu.currentIconPath.mid(kBase.size());
    }
    // Install animation swaps between two frames only.
    QCOMPARE(seen, QStringList({"install1_16.png", "install2_16.png", "install1_16.png"}));
}

void TrayMenuTest::modes_data()
{
    QTest::addColumn<int>("mode");  // 0 connecting, 1 activation required, 2 activated
    QTest::addColumn<bool>("serviceDesk");
    QTest::addColumn<bool>("activation");
    QTest::addColumn<bool>("submit");
    QTest::addColumn<QString>("defaultEntry");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("tip");
    // The connecting row makes no mode call and checks the menu as built.
    QTest::newRow("connecting") << 0 << true << false << false << "Go to VELTAN  Dunvey..." << 5
                                << "Connecting to server...";
    QTest::newRow("activation required") << 1 << true << true << false << "Activation..." << 5
                                         << "Activation required.";
    QTest::newRow("activated, desk on") << 2 << true << false << true << "Go to VELTAN  Dunvey..." << 1
                                        << "VELTAN  Dunvey";
    QTest::newRow("activated, desk off") << 2 << false << false << false << "Go to VELTAN  Dunvey..." << 1
                                         << "VELTAN  Dunvey";
}

void TrayMenuTest::modes()
{
    QFETCH(int, mode);
    MainMenu menu;
    // The desk flag comes from the row tag: only "activated, desk off" clears it.
    menu.serviceDeskEnabled = QTest::currentDataTag() != QByteArray("activated, desk off");
    // Disabled beforehand, so the enabled check below shows whether the mode call turns the action
    // back on.
    menu.submitTicketAction->setEnabled(false);
    if (mode == 1)
        menu.setActivationRequiredMode();
    else if (mode == 2)
        menu.setActivatedMode();
    QTEST(menu.activationAction->isVisible(), "activation");
    QTEST(menu.submitTicketAction->isVisible(), "submit");
    // The default action is the entry the menu shows as its default.
    QTEST(menu.contextMenu->defaultAction()->text(), "defaultEntry");
    QTEST(menu.iconState, "state");
    QTEST(menu.trayIcon->toolTip(), "tip");
    // These three visibility checks hold for every mode.
    QVERIFY(!menu.goToAction->isVisible());
    QVERIFY(menu.optionsAction->isVisible());
    QVERIFY(!menu.helpAction->isVisible());
    // A hidden action reads as disabled.
    QCOMPARE(menu.submitTicketAction->isEnabled(), mode == 2 && menu.serviceDeskEnabled);
    // Menu order, separator after "Submit ticket"; "&Exit" is not in it.
    QStringList order;
    // Separators are written as "-". The order expected is the same in every row, so hidden
    // actions stay in the list.
    for (QAction *a : menu.contextMenu->actions())
        order << (a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(order, QStringList({"Go to VELTAN  Dunvey...", "Submit ticket", "-", "Activation...", "&Options",
                                 "&About", "&Help"}));
}

void TrayMenuTest::doubleClick_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("entryEnabled");
    QTest::addColumn<int>("activate");
    QTest::addColumn<int>("webConsole");
    // The columns count how often sigActivate and sigWebConsole must fire on a double click.
    QTest::newRow("connecting") << 0 << true << 0 << 0;
    QTest::newRow("activation required") << 1 << true << 1 << 0;
    // Activation is still requested on a double click even when its menu entry is disabled.
    QTest::newRow("activation required, entry disabled") << 1 << false << 1 << 0;
    QTest::newRow("activated") << 2 << true << 0 << 1;
}

void TrayMenuTest::doubleClick()
{
    QFETCH(int, mode);
    QFETCH(bool, entryEnabled);
    MainMenu menu;
    if (mode == 1)
        menu.setActivationRequiredMode();
    else if (mode == 2)
        menu.setActivatedMode();
    // Set after the mode call, so the mode does not override the row's value.
    menu.activationAction->setEnabled(entryEnabled);
    QStringList order;
    // The lambdas record signal order; checkCommands must come last and exactly once on every
    // double click.
    connect(&menu, &MainMenu::sigActivate, [&] { order << "activate"; });
    connect(&menu, &MainMenu::sigWebConsole, [&] { order << "web"; });
    connect(&menu, &MainMenu::checkCommands, [&] { order << "check"; });
    // Emitting activated directly plays the part of the system tray reporting a double click.
    emit menu.trayIcon->activated(QSystemTrayIcon::DoubleClick);
    QFETCH(int, activate);
    QFETCH(int, webConsole);
    QCOMPARE(order.count("activate"), activate);
    QCOMPARE(order.count("web"), webConsole);
    QCOMPARE(order.last(), QStringLiteral("check"));
    QCOMPARE(order.count("check"), 1);
}

void TrayMenuTest::otherClicksEmitNothing()
{
    MainMenu menu;
    menu.setActivatedMode();
    QSignalSpy web(&menu, &MainMenu::sigWebConsole);
    QSignalSpy check(&menu, &MainMenu::checkCommands);
    // In activated mode, single, middle and context clicks must emit neither sigWebConsole nor
    // checkCommands.
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Context})
        emit menu.trayIcon->activated(reason);
    QCOMPARE(web.count(), 0);
    QCOMPARE(check.count(), 0);
}

void TrayMenuTest::sniCategory()
{
    // The variable is read when the menu is built. Unset and empty values both leave the property
    // invalid; a non-empty value is copied into it as is.
    qunsetenv("SNI_CATEGORY");
    {
        MainMenu menu;
        QVERIFY(!menu.trayIcon->property("_qt_sni_category").isValid());
    }
    qputenv("SNI_CATEGORY", "");
    {
        MainMenu menu;
        QVERIFY(!menu.trayIcon->property("_qt_sni_category").isValid());
    }
    qputenv("SNI_CATEGORY", "SystemServices");
    MainMenu menu;
    QCOMPARE(menu.trayIcon->property("_qt_sni_category").toString(), QStringLiteral("SystemServices"));
    // Cleared again so later tests start without the variable.
    qunsetenv("SNI_CATEGORY");
}

// QTEST_MAIN creates a QApplication here, which the tray icon and menu widgets need.
QTEST_MAIN(TrayMenuTest)
#include "traymenutest.moc"
