// The dialog classes of the dialog plug-in, linked in directly: the common
// window behaviour (scaling, centring, dragging), the forms of the error,
// success and progress dialogs, their events for every button, key and
// close request, and the progress arithmetic, waiter and animation.

#include "acceptmessagedialog.h"
#include "errormessagedialog.h"
#include "gui.h"
#include "progressdialog.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <climits>

namespace {

// Receives dialogEvent of every dialog kind, attached through Gui.
class Recorder : public QObject
{
    Q_OBJECT

public:
    // Event values in arrival order, stored as int so the data rows can list them as plain
    // integers; one entry is added per event, together with one in senders.
    QList<int> codes;
    // Senders are kept as const void* so pointers of three unrelated interface types can be
    // compared with Made::iface, which is also the interface pointer.
    QList<const void*> senders;

public slots:
    // The signature must match the SLOT string used in make, including the parameter type names,
    // because these connections are made by string.
    void onError(IErrorMessageDialog* sender, IErrorMessageDialog::TEvent event)
    {
        senders << static_cast<const void*>(sender);
        codes << int(event);
    }
    void onAccept(IAcceptMessageDialog* sender, IAcceptMessageDialog::TEvent event)
    {
        senders << static_cast<const void*>(sender);
        codes << int(event);
    }
    void onProgress(IProgressDialog* sender, IProgressDialog::TEvent event)
    {
        senders << static_cast<const void*>(sender);
        codes << int(event);
    }
};

// Selects the Gui getter and attach call that make uses. It is declared as a metatype further down
// so it can be a QTest data column.
enum class Kind { Error, Accept, Progress };

// A dialog made through Gui with the recorder attached.
struct Made {
    // The instance seen as a BaseDialog, for widget access such as findChild, show and geometry.
    BaseDialog* dialog = nullptr;
    // The interface pointer exactly as Gui handed it out, which is the value recorded senders must
    // equal.
    const void* iface = nullptr;
};

// A null recorder attaches no handler; the layout tests pass nullptr because they only read
// widgets.
Made make(Gui& gui, Kind kind, Recorder* recorder)
{
    Made made;
    switch (kind) {
    case Kind::Error: {
        IErrorMessageDialog* d = gui.getErrorMessageDialogInstance();
        // iface keeps d itself rather than the BaseDialog pointer, because with multiple
        // inheritance the two addresses can differ and the slots receive the interface pointer.
        made = {dynamic_cast<BaseDialog*>(d), d};
        if (recorder)
            gui.attachErrorMessageDialogEventHandler(
                recorder, SLOT(onError(IErrorMessageDialog*,IErrorMessageDialog::TEvent)));
        break;
    }
    case Kind::Accept: {
        IAcceptMessageDialog* d = gui.getAcceptMessageDialogInstance();
        made = {dynamic_cast<BaseDialog*>(d), d};
        if (recorder)
            gui.attachAcceptMessageDialogEventHandler(
                recorder, SLOT(onAccept(IAcceptMessageDialog*,IAcceptMessageDialog::TEvent)));
        break;
    }
    case Kind::Progress: {
        IProgressDialog* d = gui.getProgressDialogInstance();
        made = {dynamic_cast<BaseDialog*>(d), d};
        if (recorder)
            gui.attachProgressDialogEventHandler(
                recorder, SLOT(onProgress(IProgressDialog*,IProgressDialog::TEvent)));
        break;
    }
    }
    return made;
}

// Deletes every kind through Gui, then delivers any posted deferred-delete events at once, so the
// dialogs are really gone before the test goes on.
void dropAll(Gui& gui)
{
    gui.deleteErrorMessageDialogInstance();
    gui.deleteAcceptMessageDialogInstance();
    gui.deleteProgressDialogInstance();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Only the held-button state varies; the reported button is always Qt::LeftButton. sendEvent
// delivers synchronously, so the dialog position can be checked right after the call.
void sendMouse(QWidget* w, QEvent::Type type, const QPoint& local, const QPoint& global,
               Qt::MouseButtons buttons)
{
    // The local and global points are given separately, so a test can place the press anywhere
    // inside the window independently of where the window is on screen.
    QMouseEvent event(type, local, global, Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

} // namespace

// Needed for QTest::addColumn<Kind> and QFETCH(Kind, ...).
Q_DECLARE_METATYPE(Kind)

class GuiDialogsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void applyRatio_data();
    void applyRatio();
    void centredOnTheScreen();
    void dragFollowsTheGrabbedPoint();

    void form_data();
    void form();
    void stackingOrderAndWindow_data();
    void stackingOrderAndWindow();
    void constructorMessage();

    void events_data();
    void events();

    void setProgress_data();
    void setProgress();
    void repeatedAndIgnoredProgress();
    void waiterCountsToHundred();
    void waiterIgnoresOtherSenders();
    void animationTurns();
    void animationSequenceSharedAndWrapping();

    void registryRecreatesDialogDestroyedElsewhere();

private:
    // Built in init and deleted in cleanup, so every test function and every data row starts with
    // new instances and no earlier state.
    Gui* m_gui = nullptr;
    // The recorder is recreated with the Gui, so codes and senders start empty for each row.
    Recorder* m_recorder = nullptr;
};

void GuiDialogsTest::init()
{
    m_gui = new Gui;
    m_recorder = new Recorder;
}

void GuiDialogsTest::cleanup()
{
    // The dialogs are deleted first, while the recorder they are connected to and the Gui that
    // owns them still exist.
    dropAll(*m_gui);
    delete m_recorder;
    delete m_gui;
}

// Positions and sizes scale by the ratio, the window grows about its
// centre, each conversion truncates.
void GuiDialogsTest::applyRatio_data()
{
    QTest::addColumn<float>("ratio");
    QTest::addColumn<QRect>("window");
    QTest::addColumn<QRect>("appName");
    QTest::addColumn<QRect>("cancel");

    // At ratio 1.0 the geometry is the unscaled form moved to (100, 100).
    QTest::newRow("1.0 leaves everything") << 1.0f << QRect(100, 100, 501, 502)
                                           << QRect(130, 12, 281, 20) << QRect(400, 460, 90, 30);
    QTest::newRow("1.5") << 1.5f << QRect(-25, -25, 751, 753)
                         << QRect(195, 18, 421, 30) << QRect(600, 690, 135, 45);
    // Worked row: 501 x 502 times 1.25 is 626.25 x 627.5, truncated to 626 x 627. Keeping the
    // centre moves the corner by about 62.6 to 37.375 and 37.25, truncated to 37. The cancel
    // button's 90 x 30 becomes 112.5 x 37.5, truncated to 112 x 37.
    QTest::newRow("1.25") << 1.25f << QRect(37, 37, 626, 627)
                          << QRect(162, 15, 351, 25) << QRect(500, 575, 112, 37);
}

void GuiDialogsTest::applyRatio()
{
    QFETCH(float, ratio);
    QFETCH(QRect, window);
    QFETCH(QRect, appName);
    QFETCH(QRect, cancel);

    // Built directly with no Gui, so only the applyRatio call scales it. The move fixes the
    // starting corner that the expected rows grow from.
    ProgressDialog dialog(QString(), nullptr);
    dialog.move(100, 100);
    dialog.applyRatio(ratio);

    // Position and size are compared together, so both the scaling and the centring are checked.
    QCOMPARE(QRect(dialog.pos(), dialog.size()), window);
    QCOMPARE(dialog.findChild<QLabel*>("lblAppName")->geometry(), appName);
    QCOMPARE(dialog.findChild<QPushButton*>("btnCancel")->geometry(), cancel);
}

// The offscreen screen is 800 x 600; a 501 x 502 window is centred at
// (149, 49). Through Gui at 1.5 it then grows about that centre.
void GuiDialogsTest::centredOnTheScreen()
{
    // (800 - 501) / 2 is 149.5, truncated to 149; (600 - 502) / 2 is 49.
    ErrorMessageDialog direct(QString(), nullptr);
    QCOMPARE(QRect(direct.pos(), direct.size()), QRect(149, 49, 501, 502));

    // The ratio is set before the instance is requested, so Gui scales the dialog it builds. 751.5
    // x 753 about the centre puts the corner at 149 - 125.25 = 23.75 and 49 - 125.5 = -76.5,
    // truncated to 23 and -76.
    m_gui->setRatio(1.5f);
    auto* scaled = dynamic_cast<QWidget*>(m_gui->getErrorMessageDialogInstance());
    QCOMPARE(QRect(scaled->pos(), scaled->size()), QRect(23, -76, 751, 753));
}

void GuiDialogsTest::dragFollowsTheGrabbedPoint()
{
    AcceptMessageDialog dialog(QString(), nullptr);
    dialog.move(100, 100);
    dialog.show();

    // A press at the top-left pixel is taken for "no drag".
    sendMouse(&dialog, QEvent::MouseButtonPress, QPoint(0, 0), QPoint(100, 100), Qt::LeftButton);
    // With a drag active this move would shift the window by 50, 50; it must stay put.
    sendMouse(&dialog, QEvent::MouseMove, QPoint(50, 50), QPoint(150, 150), Qt::LeftButton);
    QCOMPARE(dialog.pos(), QPoint(100, 100));
    sendMouse(&dialog, QEvent::MouseButtonRelease, QPoint(50, 50), QPoint(150, 150), Qt::NoButton);

    // Grab point (50, 60) inside the window; moving the cursor to global (300, 400) should put the
    // top-left at (300 - 50, 400 - 60) = (250, 340).
    sendMouse(&dialog, QEvent::MouseButtonPress, QPoint(50, 60), QPoint(150, 160), Qt::LeftButton);
    sendMouse(&dialog, QEvent::MouseMove, QPoint(250, 300), QPoint(300, 400), Qt::LeftButton);
    QCOMPARE(dialog.pos(), QPoint(250, 340));
    sendMouse(&dialog, QEvent::MouseButtonRelease, QPoint(50, 60), QPoint(300, 400), Qt::NoButton);

    // A move with no button held after the release must not move the window.
    sendMouse(&dialog, QEvent::MouseMove, QPoint(10, 10), QPoint(500, 500), Qt::NoButton);
    QCOMPARE(dialog.pos(), QPoint(250, 340));
}

// Geometry, font and text of every widget of the three forms.
void GuiDialogsTest::form_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<int>("pointSize"); // 0: no font of its own
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QString>("text");

    // The caption expected on lblAppName, with its leading spaces.
    const QString caption = QStringLiteral("  Dunvey");
    // Only these values differ between the three forms; every other row is shared.
    const struct {
        Kind kind;
        const char* tag;
        int appNameWidth;
        int innerY;
        const char* innerText;
    } forms[] = {
        {Kind::Error, "error", 241, 380, "Try Again"},
        {Kind::Accept, "accept", 271, 370, "OK"},
        {Kind::Progress, "progress", 281, 370, "OK"},
    };
    for (const auto& f : forms) {
        // Prefixes the form tag, as in "error lblAppName", so tags stay unique across forms. It
        // returns the QTestData so the caller streams the remaining columns.
        auto row = [&](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(f.tag, name)))
                   << f.kind << QString::fromLatin1(name);
        };
        row("background") << QRect(0, 0, 501, 501) << 0 << false << QString();
        row("lblAppName") << QRect(130, 12, f.appNameWidth, 20) << 11 << true << caption;
        row("btnClose") << QRect(440, 1, 40, 24) << 0 << false << QString();
        row("content") << QRect(10, 40, 481, 411) << 0 << false << QString();
        row("lblMessage") << QRect(60, 320, 381, 41) << 9 << false << QString();
        row("messageIcon") << QRect(125, 80, 253, 253) << 0 << false << QString();
        row("lblVeltanLogo") << QRect(10, 12, 113, 17) << 0 << false << QString();
        row("btnMessageInnerButton") << QRect(190, f.innerY, 120, 38) << 9 << true
                                     << QString::fromLatin1(f.innerText);
        row("btnCancel") << QRect(400, 460, 90, 30) << 9 << false << QStringLiteral("Cancel");
    }
    // lblProgress exists only on the progress form, so it is added once, outside the loop.
    QTest::newRow("progress lblProgress") << Kind::Progress << QStringLiteral("lblProgress")
                                          << QRect(210, 190, 81, 31) << 18 << true << QStringLiteral("0%");
}

void GuiDialogsTest::form()
{
    QFETCH(Kind, kind);
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(int, pointSize);
    QFETCH(bool, bold);
    QFETCH(QString, text);

    // No recorder is needed, since only the layout is read.
    QWidget* dialog = make(*m_gui, kind, nullptr).dialog;
    // The window is one pixel taller than the 501-high background.
    QCOMPARE(dialog->size(), QSize(501, 502));
    auto* widget = dialog->findChild<QWidget*>(name);
    QVERIFY(widget);
    // A direct child, so its geometry is in dialog coordinates, as the table gives it.
    QCOMPARE(widget->parentWidget(), dialog);
    QCOMPARE(widget->geometry(), geometry);
    if (pointSize) {
        QCOMPARE(widget->font().family(), QStringLiteral("Arial"));
        QCOMPARE(widget->font().pointSize(), pointSize);
        // 75 and 50 are the Qt 5 QFont::Bold and QFont::Normal weights.
        QCOMPARE(widget->font().weight(), bold ? 75 : 50);
    }
    // Only labels and push buttons have a text check; for other widgets the text column is not
    // read.
    if (auto* label = qobject_cast<QLabel*>(widget))
        QCOMPARE(label->text(), text);
    else if (auto* button = qobject_cast<QPushButton*>(widget))
        QCOMPARE(button->text(), text);
}

void GuiDialogsTest::stackingOrderAndWindow_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<bool>("onTop");
    QTest::addColumn<bool>("innerVisible");
    QTest::addColumn<bool>("innerEnabled");

    // Children shared by all forms, bottom first; the progress form inserts lblProgress before the
    // two buttons.
    const QStringList common = {"background", "lblAppName", "btnClose", "content", "lblMessage",
                                "messageIcon", "lblVeltanLogo"};
    const QStringList tail = {"btnMessageInnerButton", "btnCancel"};
    QTest::newRow("error") << Kind::Error << common + tail << true << false << true;
    QTest::newRow("accept") << Kind::Accept << common + tail << true << true << true;
    QTest::newRow("progress") << Kind::Progress << common + QStringList{"lblProgress"} + tail
                              << false << true << false;
}

void GuiDialogsTest::stackingOrderAndWindow()
{
    QFETCH(Kind, kind);
    QFETCH(QStringList, order);
    QFETCH(bool, onTop);
    QFETCH(bool, innerVisible);
    QFETCH(bool, innerEnabled);

    QWidget* dialog = make(*m_gui, kind, nullptr).dialog;
    // Gui hands dialogs out hidden.
    QVERIFY(!dialog->isVisible());
    QStringList names;
    // children() keeps the stacking order, bottom first, because raise and lower reorder it.
    // isWidgetType drops non-widget children such as timers.
    for (QObject* child : dialog->children())
        if (child->isWidgetType())
            names << child->objectName();
    QCOMPARE(names, order);

    QCOMPARE(dialog->windowTitle(), QStringLiteral("Veltan Dunvey Message"));
    QVERIFY(dialog->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(dialog->testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(bool(dialog->windowFlags() & Qt::WindowStaysOnTopHint), onTop);
    QCOMPARE(dialog->findChild<QPushButton*>("btnClose")->focusPolicy(), Qt::NoFocus);

    // isVisible is true only once the window itself is shown, so the inner button's visibility is
    // checked after show.
    dialog->show();
    auto* inner = dialog->findChild<QPushButton*>("btnMessageInnerButton");
    QCOMPARE(inner->isVisible(), innerVisible);
    QCOMPARE(inner->isEnabled(), innerEnabled);
}

// A dialog made by Gui starts empty; one built with a message shows it,
// and the text can be read and replaced through the interface.
void GuiDialogsTest::constructorMessage()
{
    // Instances from Gui are built with an empty message.
    QCOMPARE(m_gui->getErrorMessageDialogInstance()->getText(), QString());
    QCOMPARE(m_gui->getAcceptMessageDialogInstance()->getText(), QString());
    QCOMPARE(m_gui->getProgressDialogInstance()->getText(), QString());

    ErrorMessageDialog error(QStringLiteral("Disk full"), nullptr);
    AcceptMessageDialog accept(QStringLiteral("Done"), nullptr);
    ProgressDialog progress(QStringLiteral("Working"), nullptr);
    QCOMPARE(error.getText(), QStringLiteral("Disk full"));
    QCOMPARE(accept.getText(), QStringLiteral("Done"));
    QCOMPARE(progress.getText(), QStringLiteral("Working"));

    // setText writes through to lblMessage, not only to a stored value.
    progress.setText(QStringLiteral("Still working"));
    QCOMPARE(progress.findChild<QLabel*>("lblMessage")->text(), QStringLiteral("Still working"));
}

// What each button, key and close request of a shown dialog reports. The
// dialogs never hide themselves.
void GuiDialogsTest::events_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("action");
    // Expected event codes in order; an empty list means the action reports nothing.
    QTest::addColumn<QList<int>>("codes");

    const struct {
        Kind kind;
        const char* tag;
        // One list per action; ret serves both the Return and the Enter rows.
        QList<int> cancel, closeButton, inner, closeRequest, ret;
    } rows[] = {
        {Kind::Error, "error", {0}, {0}, {1}, {0}, {1}},
        {Kind::Accept, "accept", {0}, {0}, {1}, {1}, {1}},
        {Kind::Progress, "progress", {1}, {1}, {}, {0}, {}},
    };
    // Each row is tagged "<form> <action>".
    for (const auto& r : rows) {
        auto row = [&](const char* action, const QList<int>& codes) {
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(r.tag, action)))
                << r.kind << QString::fromLatin1(action) << codes;
        };
        row("cancel", r.cancel);
        row("close button", r.closeButton);
        row("inner button", r.inner);
        row("close request", r.closeRequest);
        row("return", r.ret);
        row("enter", r.ret);
        // Escape reports nothing on any form.
        row("escape", {});
    }
}

void GuiDialogsTest::events()
{
    QFETCH(Kind, kind);
    QFETCH(QString, action);
    QFETCH(QList<int>, codes);

    // The recorder is attached, so every event of the made dialog is recorded.
    const Made made = make(*m_gui, kind, m_recorder);
    QWidget* dialog = made.dialog;
    dialog->show();
    dialog->activateWindow();
    // Activation is awaited so the key clicks reach a focused widget.
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    // Keys go where the user's focus is.
    QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : dialog;

    auto button = [&](const char* name) { return dialog->findChild<QPushButton*>(name); };
    // A hidden button, such as the error form's inner button, cannot take a mouse click, so
    // click() emits its clicked signal directly.
    auto press = [](QPushButton* b) {
        if (b->isVisible())
            QTest::mouseClick(b, Qt::LeftButton);
        else
            b->click();
    };
    if (action == "cancel")
        press(button("btnCancel"));
    else if (action == "close button")
        press(button("btnClose"));
    else if (action == "inner button")
        press(button("btnMessageInnerButton"));
    else if (action == "close request")
        dialog->close();
    else if (action == "return")
        QTest::keyClick(focus, Qt::Key_Return);
    else if (action == "enter")
        QTest::keyClick(focus, Qt::Key_Enter, Qt::KeypadModifier);
    else if (action == "escape")
        QTest::keyClick(focus, Qt::Key_Escape);

    // Checks both the count and the order of the reported events.
    QCOMPARE(m_recorder->codes, codes);
    // Every event must name the same interface pointer Gui handed out.
    for (const void* sender : m_recorder->senders)
        QCOMPARE(sender, made.iface);
    // No action hides the dialog; hiding is left to the receiver.
    QVERIFY(dialog->isVisible());
}

void GuiDialogsTest::setProgress_data()
{
    QTest::addColumn<quint32>("done");
    QTest::addColumn<quint32>("total");
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("emitted");

    // The expected values follow done × 100 / total, truncated: 50 × 100 / 200 = 25, 150 × 100 /
    // 199 = 75.37 → 75, 7 × 100 / 1 = 700.
    QTest::newRow("a quarter") << 50u << 200u << 25 << 1;
    QTest::newRow("more than done") << 250u << 200u << 125 << 1;
    QTest::newRow("total not a multiple of 100") << 150u << 199u << 75 << 1;
    QTest::newRow("total below 100") << 5u << 10u << 50 << 1;
    QTest::newRow("total 1") << 7u << 1u << 700 << 1;
    // 0xFFFFFFFF × 100 does not fit in 32 bits, so the product must be formed in a wider type to
    // give exactly 100.
    QTest::newRow("largest counts, no overflow") << 0xFFFFFFFFu << 0xFFFFFFFFu << 100 << 1;
    // 0xFFFFFFFF × 100 / 1 is about 4.3 × 10^11, above INT_MAX, so the percentage is clamped.
    QTest::newRow("capped at the int range") << 0xFFFFFFFFu << 1u << INT_MAX << 1;
    // A fresh dialog already shows 0, so an unchanged value emits nothing.
    QTest::newRow("nothing done") << 0u << 100u << 0 << 0;
    // A zero total is ignored: the percentage stays 0 and no signal is sent.
    QTest::newRow("total 0") << 5u << 0u << 0 << 0;
}

void GuiDialogsTest::setProgress()
{
    QFETCH(quint32, done);
    QFETCH(quint32, total);
    QFETCH(int, percent);
    QFETCH(int, emitted);

    // Each row gets a new dialog from a new Gui, so progress starts at 0.
    auto* dialog = dynamic_cast<ProgressDialog*>(m_gui->getProgressDialogInstance());
    QSignalSpy changed(dialog, &ProgressDialog::progressChanged);
    dialog->setProgress(done, total);
    QCOMPARE(dialog->getProgress(), percent);
    QCOMPARE(changed.count(), emitted);
    // The label follows the stored percentage, for example "125%" or "700%".
    QCOMPARE(dialog->findChild<QLabel*>("lblProgress")->text(), QStringLiteral("%1%").arg(percent));
}

void GuiDialogsTest::repeatedAndIgnoredProgress()
{
    auto* dialog = dynamic_cast<ProgressDialog*>(m_gui->getProgressDialogInstance());
    auto* label = dialog->findChild<QLabel*>("lblProgress");
    QSignalSpy changed(dialog, &ProgressDialog::progressChanged);

    // The repeat leaves the value unchanged and emits nothing; (0, 0) is ignored, so 25 stays.
    dialog->setProgress(50, 200);
    dialog->setProgress(50, 200);
    dialog->setProgress(0, 0);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(dialog->getProgress(), 25);
    QCOMPARE(label->text(), QStringLiteral("25%"));

    // Hidden for good: later progress updates the text, never the visibility.
    dialog->show();
    // Hidden after show, so the later setProgress call is the one that could have made it visible
    // again.
    dialog->hidePercent();
    dialog->setProgress(90, 100);
    // isHidden reads the label's own hidden flag, independent of its parents.
    QVERIFY(label->isHidden());
    QCOMPARE(label->text(), QStringLiteral("90%"));
}

// Ticks show 0, 10, ..., 100; the end is reported with the tick that shows
// 100 and the timer stops; a new start counts from 0 again.
void GuiDialogsTest::waiterCountsToHundred()
{
    auto* dialog = dynamic_cast<ProgressDialog*>(m_gui->getProgressDialogInstance());
    auto* label = dialog->findChild<QLabel*>("lblProgress");
    QStringList shown;
    // At each emission the label text is already updated, so the list records exactly what was
    // shown at each tick.
    connect(dialog, &ProgressDialog::progressChanged, this, [&] { shown << label->text(); });
    QSignalSpy complete(dialog, &ProgressDialog::sigWaiterComplete);

    // A fresh dialog is at 0, so the first tick to 0% changes nothing and is not reported; the
    // first run records only 10%–100%.
    dialog->startWaiter(0.1f); // 10 ms a tick
    QVERIFY(complete.wait(5000));
    QCOMPARE(shown, (QStringList{"10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%", "100%"}));
    QCOMPARE(dialog->getProgress(), 100);
    // Six more tick periods with no further completion or change show that the timer stopped at
    // 100.
    QTest::qWait(60);
    QCOMPARE(complete.count(), 1);
    QCOMPARE(shown.size(), 10);

    shown.clear();
    // Starting again from 100 drops the value to 0, which is a change, so "0%" is reported and the
    // run records 11 texts.
    dialog->startWaiter(0.1f);
    QVERIFY(complete.wait(5000));
    QCOMPARE(shown.value(0), QStringLiteral("0%"));
    QCOMPARE(shown.last(), QStringLiteral("100%"));
    QCOMPARE(shown.size(), 11);
}

void GuiDialogsTest::waiterIgnoresOtherSenders()
{
    auto* dialog = dynamic_cast<ProgressDialog*>(m_gui->getProgressDialogInstance());
    dialog->setProgress(40, 100);
    QSignalSpy complete(dialog, &ProgressDialog::sigWaiterComplete);
    // Invoked directly, the slot has no timer as sender, so it must neither advance the progress
    // nor report completion.
    QVERIFY(QMetaObject::invokeMethod(dialog, "slWaiterTimer"));
    QCOMPARE(dialog->getProgress(), 40);
    QCOMPARE(complete.count(), 0);
}

// The picture moves on every 200 ms, visible or not.
void GuiDialogsTest::animationTurns()
{
    // Built directly and never shown; the animation runs anyway.
    ProgressDialog dialog(QString(), nullptr);
    auto* icon = dialog.findChild<QLabel*>("messageIcon");
    const QImage before = icon->pixmap(Qt::ReturnByValue).toImage();
    QVERIFY(!before.isNull());
    // Up to 2 s, which is many 200 ms steps, for the picture to differ from the first one.
    QTRY_VERIFY_WITH_TIMEOUT(icon->pixmap(Qt::ReturnByValue).toImage() != before, 2000);
}

// One frame sequence for the process: a new progress window goes on from
// the frame the previous one showed, and the 24 frames repeat in order.
void GuiDialogsTest::animationSequenceSharedAndWrapping()
{
    QList<QImage> frames;
    // The 24 frames loaded from the resources, in order, as the reference for indexOf.
    for (int i = 1; i <= 24; ++i)
        frames << QPixmap(QStringLiteral(":/images/progress bar/%1.png").arg(i)).toImage();
    // Neighbouring frames differ, so each step visibly changes the picture.
    for (int i = 1; i < frames.size(); ++i)
        QVERIFY(frames.at(i) != frames.at(i - 1));

    // One step of the animation, and the frame it shows (-1 for none).
    auto step = [&](ProgressDialog& dialog) {
        // Calls the animation step directly instead of waiting for its timer.
        QMetaObject::invokeMethod(&dialog, "updateProgressAnimation");
        // indexOf gives -1 when the shown image matches no reference frame.
        return frames.indexOf(
            dialog.findChild<QLabel*>("messageIcon")->pixmap(Qt::ReturnByValue).toImage());
    };

    int last = -1;
    {
        ProgressDialog first(QString(), nullptr);
        last = step(first);
        QVERIFY(last >= 0);
    }
    ProgressDialog second(QString(), nullptr);
    // 25 steps are a full cycle plus one, so the wrap from frame index 23 to 0 is checked, and
    // each step must follow its predecessor modulo 24.
    for (int i = 0; i < 25; ++i) {
        const int shown = step(second);
        QCOMPARE(shown, (last + 1) % 24);
        last = shown;
    }
}

// A dialog deleted through its interface instead of Gui is not handed out
// again: the next request builds a fresh one.
void GuiDialogsTest::registryRecreatesDialogDestroyedElsewhere()
{
    IErrorMessageDialog* first = m_gui->getErrorMessageDialogInstance();
    // QPointer clears itself when the QObject is destroyed, which proves the delete removed the
    // whole widget.
    QPointer<QObject> guard = dynamic_cast<QObject*>(first);
    delete first;
    QVERIFY(guard.isNull());
    // Attaching fails because Gui no longer holds a live instance of this kind.
    QVERIFY(!m_gui->attachErrorMessageDialogEventHandler(
        m_recorder, SLOT(onError(IErrorMessageDialog*,IErrorMessageDialog::TEvent))));

    // A fresh instance is expected; setText and getText exercise it.
    IErrorMessageDialog* second = m_gui->getErrorMessageDialogInstance();
    QVERIFY(second);
    second->setText(QStringLiteral("alive"));
    QCOMPARE(second->getText(), QStringLiteral("alive"));
}

QTEST_MAIN(GuiDialogsTest)
#include "guidialogstest.moc"
