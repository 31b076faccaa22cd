// The about box, the reboot prompt, the service-desk ticket and the
// remote-session window, linked in directly: fresh states, outside texts
// shown as plain text, the remind choices, the ticket's validity,
// truncation and discard question, the session duration and placement,
// and the event of every button, key and close request.

#include "aboutdialog.h"
#include "gui.h"
#include "qlabelex.h"
#include "rebootdialog.h"
#include "remoteconnectiondialog.h"
#include "servicedeskticketdialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QComboBox>
#include <QDate>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QTranslator>
#include <QStyleOptionButton>

namespace {

// Only the codes are kept here; these tests do not compare senders.
class Recorder : public QObject
{
    Q_OBJECT

public:
    QList<int> codes;

public slots:
    // Each signature must match the SLOT string its helper uses, parameter type names included.
    void onAbout(IAboutDialog*, IAboutDialog::TEvent event) { codes << int(event); }
    void onReboot(IRebootDialog*, IRebootDialog::TEvent event) { codes << int(event); }
    void onTicket(IServiceDeskTicketDialog*, IServiceDeskTicketDialog::TEvent event) { codes << int(event); }
    void onRemote(IRemoteConnectionDialog*, IRemoteConnectionDialog::TEvent event) { codes << int(event); }
};

// Answers every message box that comes up with the button set, and keeps
// what the last one showed; no box can block a test.
class BoxDriver : public QObject
{
public:
    // A 5 ms poll of the active modal widget. A message box runs its own event loop, where this
    // timer keeps firing, so every box is answered and its exec returns.
    explicit BoxDriver(QMessageBox::StandardButton answer)
        : answer(answer)
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Nothing to answer until a box is up and shown.
            if (!box || !box->isVisible())
                return;
            // seen counts the boxes answered; the fields below hold the last box's contents.
            ++seen;
            title = box->windowTitle();
            text = box->text();
            informative = box->informativeText();
            textFormat = box->textFormat();
            // The default button is mapped back to its standard button, so it can be compared with
            // QMessageBox::Discard.
            defaultButton = box->standardButton(box->defaultButton());
            // Empty when the box has no Discard button.
            discardText = box->button(QMessageBox::Discard) ? box->button(QMessageBox::Discard)->text() : QString();
            // answer is read on every box, so a test can change it between questions.
            box->button(this->answer)->click();
        });
        timer.start(5);
    }

    // Public and non-const so a test can switch the answer between boxes.
    QMessageBox::StandardButton answer;
    int seen = 0;
    QString title, text, informative, discardText;
    Qt::TextFormat textFormat = Qt::AutoText;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;

private:
    // A member, so polling stops when the driver is destroyed at the end of the test.
    QTimer timer;
};

// A missing child aborts the run with qFatal instead of returning a null pointer that would crash
// later.
template <class T> T* child(QWidget* dialog, const char* name)
{
    T* widget = dialog->findChild<T*>(QLatin1String(name));
    if (!widget)
        qFatal("no child %s", name);
    return widget;
}

// True once the window system has exposed the window.
bool shown(QWidget* dialog)
{
    dialog->show();
    return QTest::qWaitForWindowExposed(dialog);
}

// Where a label draws its first line, in its parent's coordinates, and how
// high its whole text is: the label's own alignment and wrapping, with
// its font (which no ratio scales).
struct TextBlock {
    // y of the first line's top, in the parent's coordinates.
    int firstLineTop;
    // The first line's top plus half a line height.
    int firstLineCentre;
    // Whole lines: height / line height with integer division, e.g. 32 / 16 = 2.
    int lines;
    int height;
};

// Lays the text into contentsRect with the label's alignment plus word wrap, so the bounding
// rectangle's top is where the first line starts.
TextBlock textBlock(const QLabel* label)
{
    const QFontMetrics fm(label->font());
    const QRect area = label->contentsRect();
    const QRect block = fm.boundingRect(area, int(label->alignment()) | Qt::TextWordWrap, label->text());
    // label->y() moves the block into the parent's coordinates, the same ones the check-box
    // indicator is translated into.
    return {label->y() + block.top(), label->y() + block.top() + fm.height() / 2,
            block.height() / fm.height(), block.height()};
}

// The form tables below run at three ratios, in English and in Russian.
void formTable()
{
    // Six rows, tagged like "1.5, ru".
    QTest::addColumn<float>("ratio");
    QTest::addColumn<bool>("russian");
    for (const float ratio : {1.0f, 1.5f, 2.0f})
        for (const bool russian : {false, true})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(double(ratio), 0, 'f', 1)
                                         .arg(russian ? QStringLiteral("ru") : QStringLiteral("en"))))
                << ratio << russian;
}

// The catalogue of the bundle, for the dialogs made while it is installed.
class Russian
{
public:
    explicit Russian(bool on)
    {
        // If the resource fails to load, nothing is installed and installed() stays false; the
        // tests compare it with the russian column, so a missing catalogue fails the row.
        if (on && m_translator.load(QStringLiteral(":/translations/BRELGuiTranslations_ru_RU")))
            m_installed = QCoreApplication::installTranslator(&m_translator);
    }
    // Removing the translator lets later rows build their dialogs in English.
    ~Russian()
    {
        if (m_installed)
            QCoreApplication::removeTranslator(&m_translator);
    }
    bool installed() const { return m_installed; }

private:
    QTranslator m_translator;
    bool m_installed = false;
};

// A separate press and release at (5, 5), inside the widget, so the label receives a full click
// with the given button.
void press(QWidget* widget, Qt::MouseButton button)
{
    QTest::mousePress(widget, button, Qt::NoModifier, QPoint(5, 5));
    QTest::mouseRelease(widget, button, Qt::NoModifier, QPoint(5, 5));
}

} // namespace

class GuiInfoDialogsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void aboutFreshState();
    void aboutShowsServiceTextsAsPlainText();
    void aboutEvents_data();
    void aboutEvents();

    void remindInterval_data();
    void remindInterval();
    void rebootReasonIsPlainText();
    void rebootEvents_data();
    void rebootEvents();
    void rebootFocusStartsOnPostpone();
    void rebootReminderOnOneLine_data();
    void rebootReminderOnOneLine();

    void ticketValidity_data();
    void ticketValidity();
    void ticketListsAndLimits();
    void ticketDetailsCutAtTheLimit();
    void ticketCloseAsksOnlyForEditedForm();
    void ticketCloseRequestAsks();
    void ticketSubmit();
    void ticketDeviceDataTextToggles();
    void ticketBoxBesideFirstLine_data();
    void ticketBoxBesideFirstLine();

    void sessionDuration_data();
    void sessionDuration();
    void sessionCountsFromShow();
    void sessionClockShowsRoundedElapsedTime();
    void endSession();
    void remoteWindowStays();
    void remoteWindowPlacementAndTexts();

private:
    IAboutDialog* about();
    IRebootDialog* reboot();
    IServiceDeskTicketDialog* ticket();
    IRemoteConnectionDialog* remote();

    // Recreated for every test function and data row.
    Gui* m_gui = nullptr;
    Recorder* m_recorder = nullptr;
};

void GuiInfoDialogsTest::init()
{
    m_gui = new Gui;
    m_recorder = new Recorder;
}

void GuiInfoDialogsTest::cleanup()
{
    // All four kinds are deleted, then posted deferred deletions are delivered before the recorder
    // and the Gui go.
    m_gui->deleteAboutDialogInstance();
    m_gui->deleteRebootDialogInstance();
    m_gui->deleteServiceDeskTicketDialogInstance();
    m_gui->deleteRemoteConnectionDialogInstance();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete m_recorder;
    delete m_gui;
}

// Returns Gui's instance with the recorder attached to its events.
IAboutDialog* GuiInfoDialogsTest::about()
{
    IAboutDialog* dialog = m_gui->getAboutDialogInstance();
    m_gui->attachAboutDialogEventHandler(m_recorder, SLOT(onAbout(IAboutDialog*,IAboutDialog::TEvent)));
    return dialog;
}

IRebootDialog* GuiInfoDialogsTest::reboot()
{
    IRebootDialog* dialog = m_gui->getRebootDialogInstance();
    m_gui->attachRebootDialogEventHandler(m_recorder, SLOT(onReboot(IRebootDialog*,IRebootDialog::TEvent)));
    return dialog;
}

IServiceDeskTicketDialog* GuiInfoDialogsTest::ticket()
{
    IServiceDeskTicketDialog* dialog = m_gui->getServiceDeskTicketDialogInstance();
    m_gui->attachServiceDeskTicketDialogEventHandler(
        m_recorder, SLOT(onTicket(IServiceDeskTicketDialog*,IServiceDeskTicketDialog::TEvent)));
    return dialog;
}

IRemoteConnectionDialog* GuiInfoDialogsTest::remote()
{
    IRemoteConnectionDialog* dialog = m_gui->getRemoteConnectionDialogInstance();
    m_gui->attachRemoteConnectionDialogEventHandler(
        m_recorder, SLOT(onRemote(IRemoteConnectionDialog*,IRemoteConnectionDialog::TEvent)));
    return dialog;
}

void GuiInfoDialogsTest::aboutFreshState()
{
    IAboutDialog* dialog = about();
    auto* w = dynamic_cast<QWidget*>(dialog);
    QCOMPARE(w->size(), QSize(552, 351));
    QCOMPARE(w->windowTitle(), QStringLiteral("Veltan Dunvey About"));
    QCOMPARE(w->windowModality(), Qt::NonModal);
    // Defaults of a fresh about box.
    QCOMPARE(dialog->getVersion(), QStringLiteral("0"));
    QCOMPARE(dialog->getUpdateText(), QStringLiteral("No updates avaliable"));
    QCOMPARE(dialog->getServer(), QStringLiteral("n/a"));
    QCOMPARE(child<QLabel>(w, "pylo_server")->toolTip(), QStringLiteral("n/a"));
    QCOMPARE(dialog->getLastCommunicationTime(), QStringLiteral("n/a"));
    QVERIFY(dialog->getCopyright().contains(QString::number(QDate::currentDate().year())));
    QCOMPARE(child<QLabel>(w, "lblType")->text(), QStringLiteral("About"));
    // The Update now button is hidden while the update text is the default.
    QVERIFY(child<QPushButton>(w, "btnUpdateNow")->isHidden());

    // Any setUpdateText call, even with an empty string, shows the button.
    dialog->setUpdateText(QString());
    QVERIFY(!child<QPushButton>(w, "btnUpdateNow")->isHidden());
    QCOMPARE(dialog->getUpdateText(), QString());

    // A long value, to show that the label's tooltip holds the full server string.
    const QString server = QStringLiteral("https://a-rather-long-management-server-name.example.com:8443/command/windows/");
    dialog->setServer(server);
    QCOMPARE(dialog->getServer(), server);
    QCOMPARE(child<QLabel>(w, "pylo_server")->toolTip(), server);
    dialog->setCopyright("(c) us");
    QCOMPARE(dialog->getCopyright(), QStringLiteral("(c) us"));
}

// Version, update text, server and time come from the agent service.
void GuiInfoDialogsTest::aboutShowsServiceTextsAsPlainText()
{
    IAboutDialog* dialog = about();
    auto* w = dynamic_cast<QWidget*>(dialog);
    // Markup with an image tag: shown as plain text it renders no bold and loads no file.
    const QString markup = QStringLiteral("<b>x</b><img src=\"/etc/hostname\">");
    dialog->setVersion(markup);
    dialog->setUpdateText(markup);
    dialog->setServer(markup);
    dialog->setLastCommunicationTime(markup);
    for (const char* name : {"lblVersionNumber", "lblLastVersion", "pylo_server", "last_communication_time"}) {
        QLabel* label = child<QLabel>(w, name);
        QCOMPARE(label->text(), markup);
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    QCOMPARE(dialog->getServer(), markup);
    // Qt treats tooltips that look like rich text as rich text, so the tooltip must not carry the
    // raw tag.
    QVERIFY(!child<QLabel>(w, "pylo_server")->toolTip().contains("<b>"));
}

void GuiInfoDialogsTest::aboutEvents_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("code");

    // Codes: 0 for every closing action, 1 for Update now, 2 for the web-site link.
    QTest::newRow("OK") << "btnOk" << 0;
    QTest::newRow("close button") << "btnClose" << 0;
    QTest::newRow("Return") << "Return" << 0;
    QTest::newRow("close request") << "close" << 0;
    QTest::newRow("Update now") << "btnUpdateNow" << 1;
    QTest::newRow("web-site link") << "link" << 2;
}

// One event each; the box stays up until the receiver acts.
void GuiInfoDialogsTest::aboutEvents()
{
    QFETCH(QString, action);
    QFETCH(int, code);

    IAboutDialog* dialog = about();
    auto* w = dynamic_cast<QWidget*>(dialog);
    // Update text is set so btnUpdateNow is visible and can be clicked.
    dialog->setUpdateText("4.3");
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));

    if (action == "Return")
        QTest::keyClick(w, Qt::Key_Return);
    else if (action == "close")
        w->close();
    else if (action == "link")
        emit child<QLabel>(w, "lblWebSiteLink")->linkActivated("#");
    else
        QTest::mouseClick(child<QPushButton>(w, qPrintable(action)), Qt::LeftButton);

    QCOMPARE(m_recorder->codes, QList<int>{code});
    // The box stays shown after reporting.
    QVERIFY(w->isVisible());
}

void GuiInfoDialogsTest::remindInterval_data()
{
    QTest::addColumn<int>("set");
    QTest::addColumn<int>("get");
    QTest::addColumn<QString>("text");

    // Indices 0–3 map to the four choices.
    QTest::newRow("0") << 0 << 0 << "10 minutes";
    QTest::newRow("1") << 1 << 1 << "30 minutes";
    QTest::newRow("2") << 2 << 2 << "1 hour";
    QTest::newRow("3") << 3 << 3 << "4 hours";
    // Out-of-range indices give 0.
    QTest::newRow("7") << 7 << 0 << "10 minutes";
    QTest::newRow("-1") << -1 << 0 << "10 minutes";
}

void GuiInfoDialogsTest::remindInterval()
{
    QFETCH(int, set);
    QFETCH(int, get);
    QFETCH(QString, text);

    IRebootDialog* dialog = reboot();
    auto* combo = child<QComboBox>(dynamic_cast<QWidget*>(dialog), "timeoutComboBox");
    QCOMPARE(combo->count(), 4);
    QCOMPARE(dialog->getRemindInterval(), 0);
    // 3 is set first, so the out-of-range rows show a reset to 0 rather than a kept 3.
    dialog->setRemindInterval(3);
    dialog->setRemindInterval(set);
    QCOMPARE(dialog->getRemindInterval(), get);
    QCOMPARE(combo->currentText(), text);
}

// The reason comes from outside: what is written is what is shown, and
// nothing it names is loaded.
void GuiInfoDialogsTest::rebootReasonIsPlainText()
{
    IRebootDialog* dialog = reboot();
    auto* reason = child<QTextEdit>(dynamic_cast<QWidget*>(dialog), "rebootReasonLabel");
    const QString text = QStringLiteral("<b>Patch</b> installed <img src=\"file:///etc/hostname\">");
    dialog->setReason(text);
    QCOMPARE(dialog->getReason(), text);
    QCOMPARE(reason->toPlainText(), text);
    QVERIFY(reason->isReadOnly());
    QCOMPARE(reason->focusPolicy(), Qt::NoFocus);
    // The HTML export has no img element, so the text went in as plain text and nothing was
    // loaded.
    QVERIFY(!reason->document()->toHtml().contains("<img"));
}

void GuiInfoDialogsTest::rebootEvents_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("visible");

    // Codes: 0 reboot now, 1 postpone, 2 closed. A close request, Return and Enter also hide the
    // prompt; the buttons and the slot leave it up.
    QTest::newRow("Reboot now") << "rebootNowButton" << 0 << true;
    QTest::newRow("Postpone") << "postponeButton" << 1 << true;
    QTest::newRow("close request") << "close" << 2 << false;
    QTest::newRow("closed slot") << "closed" << 2 << true;
    QTest::newRow("Return") << "Return" << 2 << false;
    QTest::newRow("Enter") << "Enter" << 2 << false;
}

void GuiInfoDialogsTest::rebootEvents()
{
    QFETCH(QString, action);
    QFETCH(int, code);
    QFETCH(bool, visible);

    IRebootDialog* dialog = reboot();
    auto* w = dynamic_cast<QWidget*>(dialog);
    QCOMPARE(w->size(), QSize(482, 231));
    // No close button in the title bar.
    QVERIFY(!(w->windowFlags() & Qt::WindowCloseButtonHint));
    // The caption label is empty on this form.
    QCOMPARE(child<QLabel>(w, "lblAppName")->text(), QString());
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));

    if (action == "close")
        w->close();
    else if (action == "closed")
        QVERIFY(QMetaObject::invokeMethod(w, "closed"));
    else if (action == "Return")
        QTest::keyClick(w, Qt::Key_Return);
    else if (action == "Enter")
        QTest::keyClick(w, Qt::Key_Enter);
    else
        QTest::mouseClick(child<QPushButton>(w, qPrintable(action)), Qt::LeftButton);

    QCOMPARE(m_recorder->codes, QList<int>{code});
    QCOMPARE(w->isVisible(), visible);
}

// A key typed into the prompt the moment it appears must not reboot.
void GuiInfoDialogsTest::rebootFocusStartsOnPostpone()
{
    IRebootDialog* dialog = reboot();
    auto* w = dynamic_cast<QWidget*>(dialog);
    dialog->show();
    // The window is activated and awaited so focus is settled before it is read.
    QApplication::setActiveWindow(w);
    QVERIFY(QTest::qWaitForWindowActive(w));
    QCOMPARE(QApplication::focusWidget(), child<QPushButton>(w, "postponeButton"));
    QVERIFY(!child<QPushButton>(w, "rebootNowButton")->autoDefault());

    // Space clicks the focused Postpone (1). Return then reports closed (2), not a reboot, because
    // Reboot now is not auto-default.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(m_recorder->codes, (QList<int>{1, 2}));
}

void GuiInfoDialogsTest::rebootReminderOnOneLine_data()
{
    formTable();
}

// "Remind me in" stands on one line between "Postpone" and the choice of
// interval, in every language and at every ratio.
void GuiInfoDialogsTest::rebootReminderOnOneLine()
{
    QFETCH(float, ratio);
    QFETCH(bool, russian);
    // Installed before reboot() builds the dialog, so its texts are translated at construction.
    const Russian catalogue(russian);
    QCOMPARE(catalogue.installed(), russian);
    // The ratio is set before the dialog is built, so Gui scales it from the start.
    m_gui->setRatio(ratio);
    auto* w = dynamic_cast<QWidget*>(reboot());
    // Polishing applies the final font and style before the text is measured.
    w->ensurePolished();
    QLabel* label = child<QLabel>(w, "remindMeInLabel");
    // The label reads the English text exactly when no catalogue is installed.
    QCOMPARE(label->text() == QLatin1String("Remind me in"), !russian);
    const TextBlock text = textBlock(label);
    QVERIFY2(text.lines == 1, qPrintable(QStringLiteral("%1 lines").arg(text.lines)));
    // The label starts at or past the right edge of Postpone and ends strictly before the combo
    // box.
    QVERIFY(label->geometry().left() >= child<QPushButton>(w, "postponeButton")->geometry().right());
    QVERIFY(label->geometry().right() < child<QComboBox>(w, "timeoutComboBox")->geometry().left());
    QVERIFY(child<QLabel>(w, "content")->geometry().contains(child<QComboBox>(w, "timeoutComboBox")->geometry()));
}

void GuiInfoDialogsTest::ticketValidity_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("details");
    QTest::addColumn<int>("subjectMax");
    QTest::addColumn<int>("detailsMax");
    QTest::addColumn<bool>("valid");

    // Submit is enabled only when both fields are non-empty.
    QTest::newRow("both empty") << "" << "" << 0 << 0 << false;
    QTest::newRow("subject only") << "s" << "" << 0 << 0 << false;
    QTest::newRow("details only") << "" << "d" << 0 << 0 << false;
    QTest::newRow("both") << "s" << "d" << 0 << 0 << true;
    // Whitespace counts as content.
    QTest::newRow("blanks count") << " " << " " << 0 << 0 << true;
    // 150 typed characters are cut to 100, and the form stays valid.
    QTest::newRow("subject cut to 100") << QString(150, 'x') << "d" << 100 << 5000 << true;
    QTest::newRow("details at the limit") << "s" << QString(5000, 'y') << 100 << 5000 << true;
}

void GuiInfoDialogsTest::ticketValidity()
{
    QFETCH(QString, subject);
    QFETCH(QString, details);
    QFETCH(int, subjectMax);
    QFETCH(int, detailsMax);
    QFETCH(bool, valid);

    IServiceDeskTicketDialog* dialog = ticket();
    auto* w = dynamic_cast<QWidget*>(dialog);
    // 0 in a limit column leaves that limit at its default.
    if (subjectMax)
        dialog->setSubjectMaxLength(subjectMax);
    if (detailsMax)
        dialog->setDetailsMaxLength(detailsMax);
    QVERIFY(shown(w));
    // The subject is typed key by key so the line edit's limit applies; the details are inserted
    // in one go.
    QTest::keyClicks(child<QLineEdit>(w, "edSubject"), subject);
    child<QTextEdit>(w, "txIssueDetails")->insertPlainText(details);

    QCOMPARE(child<QPushButton>(w, "bnSubmit")->isEnabled(), valid);
    if (subjectMax)
        QCOMPARE(dialog->getSubject().size(), qMin(subject.size(), subjectMax));
    // The details compare whole: 5000 characters sit exactly at the limit.
    QCOMPARE(dialog->getIssueDetails(), details);
}

// The caller's lists and limits; an empty department list does not stand
// in the way of a valid form.
void GuiInfoDialogsTest::ticketListsAndLimits()
{
    IServiceDeskTicketDialog* dialog = ticket();
    auto* w = dynamic_cast<QWidget*>(dialog);
    QCOMPARE(w->size(), QSize(542, 461));
    // The ticket blocks the rest of the application while it is up.
    QCOMPARE(w->windowModality(), Qt::ApplicationModal);
    QCOMPARE(child<QLineEdit>(w, "edSubject")->placeholderText(), QStringLiteral("Required"));

    dialog->setSubjectMaxLength(100);
    dialog->setDetailsMaxLength(5000);
    QCOMPARE(dialog->getSubjectMaxLength(), 100);
    QCOMPARE(dialog->getDetailsMaxLength(), 5000);
    // Once limits are set, the placeholders name them.
    QCOMPARE(child<QLineEdit>(w, "edSubject")->placeholderText(), QStringLiteral("Required (max. 100 chars)"));
    QCOMPARE(child<QTextEdit>(w, "txIssueDetails")->placeholderText(), QStringLiteral("Required (max. 5000 chars)"));

    dialog->setDepartments({"Maintenance Department", "Support Department"});
    dialog->setPriorities({"Low", "Normal", "High", "Critical"});
    dialog->setDepartmentText("Support Department");
    dialog->setPriorityText("Normal");
    // An unknown department leaves the earlier choice, index 1.
    dialog->setDepartmentText("No such department");
    QCOMPARE(dialog->getDepartmentIndex(), 1);
    QCOMPARE(dialog->getDepartmentText(), QStringLiteral("Support Department"));
    QCOMPARE(dialog->getPriorityIndex(), 1);
    QCOMPARE(dialog->getPriorityText(), QStringLiteral("Normal"));

    // An empty list leaves no selection (-1), yet the form below is still valid.
    dialog->setDepartments({});
    QCOMPARE(dialog->getDepartmentIndex(), -1);
    dialog->setSubject("s");
    dialog->setIssueDetails("d");
    dialog->setIncludeDeviceData(true);
    QVERIFY(dialog->isIncludeDeviceData());
    QVERIFY(child<QPushButton>(w, "bnSubmit")->isEnabled());
}

// Pasting past the limit keeps the first characters, cursor at the end;
// a character made of two UTF-16 units is never split.
void GuiInfoDialogsTest::ticketDetailsCutAtTheLimit()
{
    IServiceDeskTicketDialog* dialog = ticket();
    auto* details = child<QTextEdit>(dynamic_cast<QWidget*>(dialog), "txIssueDetails");
    dialog->setDetailsMaxLength(5000);
    QString text;
    // 6000 characters cycling through a–z, so the expected cut is text.left(5000).
    for (int i = 0; i < 6000; ++i)
        text += QChar('a' + i % 26);
    // The paste is cut to the first 5000 characters and the cursor stays at the end.
    details->insertPlainText(text);
    QCOMPARE(dialog->getIssueDetails(), text.left(5000));
    QCOMPARE(details->textCursor().position(), 5000);
    QVERIFY(details->textCursor().atEnd());

    dialog->setDetailsMaxLength(5);
    details->clear();
    // "abcd", a two-unit emoji and "x" are 7 UTF-16 units; a cut at 5 would split the emoji, so
    // the whole emoji and the x are dropped.
    details->insertPlainText(QStringLiteral("abcd") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("x"));
    QCOMPARE(dialog->getIssueDetails(), QStringLiteral("abcd"));
    details->clear();
    // "abc" plus the emoji is exactly 5 units, so the emoji stays and only the x is dropped.
    details->insertPlainText(QStringLiteral("abc") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("x"));
    QCOMPARE(dialog->getIssueDetails(), QStringLiteral("abc") + QString::fromUcs4(U"\U0001F600"));
}

// Untouched: Escape closes at once. Edited: the discard question first;
// Cancel keeps the form, Discard closes, and the question comes back only
// after the next edit. Filling the form before it is shown is no edit.
void GuiInfoDialogsTest::ticketCloseAsksOnlyForEditedForm()
{
    IServiceDeskTicketDialog* dialog = ticket();
    auto* w = dynamic_cast<QWidget*>(dialog);
    // Filled in before show, so it does not count as an edit.
    dialog->setSubject("prefilled");
    dialog->setIssueDetails("prefilled");
    QVERIFY(shown(w));
    QLineEdit* subject = child<QLineEdit>(w, "edSubject");
    // The first questions are answered with Cancel.
    BoxDriver driver(QMessageBox::Cancel);

    // Untouched form: close is reported at once with no box.
    QTest::keyClick(subject, Qt::Key_Escape);
    QCOMPARE(driver.seen, 0);
    QCOMPARE(m_recorder->codes, QList<int>{0});

    // After a typed edit Escape asks, and Cancel reports nothing.
    QTest::keyClicks(subject, "x");
    QTest::keyClick(subject, Qt::Key_Escape);
    QCOMPARE(driver.seen, 1);
    QCOMPARE(m_recorder->codes, QList<int>{0});
    // The last box's title, rich-text message, default button and Discard label.
    QCOMPARE(driver.title, QStringLiteral("VELTAN Client"));
    QCOMPARE(driver.text, QStringLiteral("<font face='Arial'><strong>Ticket not submitted</strong></font>"));
    QCOMPARE(driver.informative,
             QStringLiteral("<font face='Arial'>Do&nbsp;you&nbsp;want&nbsp;to&nbsp;discard&nbsp;all&nbsp;changes?</font><br/>"));
    QCOMPARE(driver.textFormat, Qt::RichText);
    QCOMPARE(driver.defaultButton, QMessageBox::Discard);
    QCOMPARE(driver.discardText, QStringLiteral("Discard"));
    // Cancel kept the edit.
    QCOMPARE(dialog->getSubject(), QStringLiteral("prefilledx"));

    // From here the answer is Discard, so Cancel asks and then reports 0.
    driver.answer = QMessageBox::Discard;
    QTest::mouseClick(child<QPushButton>(w, "bnCancel"), Qt::LeftButton);
    QCOMPARE(driver.seen, 2);
    QCOMPARE(m_recorder->codes, (QList<int>{0, 0}));

    // After the discard no edit is pending, so btnClose reports at once without asking.
    QTest::mouseClick(child<QPushButton>(w, "btnClose"), Qt::LeftButton);
    QCOMPARE(driver.seen, 2);
    QCOMPARE(m_recorder->codes, (QList<int>{0, 0, 0}));

    // A new edit brings the question back.
    QTest::keyClicks(subject, "y");
    QTest::keyClick(subject, Qt::Key_Escape);
    QCOMPARE(driver.seen, 3);
    QCOMPARE(m_recorder->codes, (QList<int>{0, 0, 0, 0}));
    // Reporting a close does not hide the form.
    QVERIFY(w->isVisible());
}

// A close request takes the same path: no silent hide of an edited form.
void GuiInfoDialogsTest::ticketCloseRequestAsks()
{
    IServiceDeskTicketDialog* dialog = ticket();
    auto* w = dynamic_cast<QWidget*>(dialog);
    QVERIFY(shown(w));
    BoxDriver driver(QMessageBox::Cancel);

    QTest::keyClicks(child<QLineEdit>(w, "edSubject"), "x");
    // Answered with Cancel: no event, and the form stays.
    w->close();
    QCOMPARE(driver.seen, 1);
    QVERIFY(m_recorder->codes.isEmpty());
    QVERIFY(w->isVisible());

    driver.answer = QMessageBox::Discard;
    // Answered with Discard: close is reported, yet the form still stays until the receiver acts.
    w->close();
    QCOMPARE(driver.seen, 2);
    QCOMPARE(m_recorder->codes, QList<int>{0});
    QVERIFY(w->isVisible());
}

void GuiInfoDialogsTest::ticketSubmit()
{
    IServiceDeskTicketDialog* dialog = ticket();
    auto* w = dynamic_cast<QWidget*>(dialog);
    QVERIFY(shown(w));
    QLineEdit* subject = child<QLineEdit>(w, "edSubject");

    // Invalid: Return does nothing.
    child<QTextEdit>(w, "txIssueDetails")->setPlainText("details");
    QTest::keyClick(subject, Qt::Key_Return);
    QVERIFY(m_recorder->codes.isEmpty());
    QVERIFY(w->isVisible());

    // Submit reports and leaves the form up.
    QTest::keyClicks(subject, "printer");
    // Clicking Submit reports 1 and leaves the form up.
    QTest::mouseClick(child<QPushButton>(w, "bnSubmit"), Qt::LeftButton);
    QCOMPARE(m_recorder->codes, QList<int>{1});
    QVERIFY(w->isVisible());

    // Return on a valid form hides it and reports once.
    QTest::keyClick(subject, Qt::Key_Return);
    QCOMPARE(m_recorder->codes, (QList<int>{1, 1}));
    // Return on a valid form reports 1 and hides it.
    QVERIFY(!w->isVisible());
}

void GuiInfoDialogsTest::ticketDeviceDataTextToggles()
{
    IServiceDeskTicketDialog* dialog = ticket();
    auto* w = dynamic_cast<QWidget*>(dialog);
    QVERIFY(shown(w));
    auto* text = child<QLabelEx>(w, "lbIncludeDeviceDataText");
    QSignalSpy clicks(text, &QLabelEx::click);
    QVERIFY(!dialog->isIncludeDeviceData());
    // Each click on the text toggles the option, whichever button is used; three clicks, three
    // signals.
    press(text, Qt::LeftButton);
    QVERIFY(dialog->isIncludeDeviceData());
    press(text, Qt::RightButton);
    QVERIFY(!dialog->isIncludeDeviceData());
    press(text, Qt::MiddleButton);
    QVERIFY(dialog->isIncludeDeviceData());
    QCOMPARE(clicks.count(), 3);
}

void GuiInfoDialogsTest::ticketBoxBesideFirstLine_data()
{
    formTable();
}

// The device-data box sits on the first line of its text (two lines in
// Russian at ratio 1.0, one elsewhere), and the text is not cut at the
// bottom.
void GuiInfoDialogsTest::ticketBoxBesideFirstLine()
{
    QFETCH(float, ratio);
    QFETCH(bool, russian);
    const Russian catalogue(russian);
    QCOMPARE(catalogue.installed(), russian);
    m_gui->setRatio(ratio);
    auto* w = dynamic_cast<QWidget*>(ticket());
    auto* box = child<QCheckBox>(w, "ckIncludeDeviceData");
    auto* label = child<QLabelEx>(w, "lbIncludeDeviceDataText");
    w->ensurePolished();
    box->ensurePolished();
    // The style gives the indicator rectangle within the box; translating by the box position puts
    // it in the parent's coordinates, as textBlock does for the label.
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator =
        box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).translated(box->pos());
    const TextBlock text = textBlock(label);
    // 1 px tolerance for rounding at scaled ratios.
    QVERIFY2(qAbs(indicator.top() - text.firstLineTop) <= 1,
             qPrintable(QStringLiteral("box top %1, first line top %2").arg(indicator.top()).arg(text.firstLineTop)));
    QVERIFY2(qAbs(indicator.center().y() - text.firstLineCentre) <= 1,
             qPrintable(QStringLiteral("box centre %1, first line centre %2")
                            .arg(indicator.center().y()).arg(text.firstLineCentre)));
    // The wrapped text fits the label's height, so no line is cut off.
    QVERIFY(text.height <= label->contentsRect().height());
}

void GuiInfoDialogsTest::sessionDuration_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");

    // HH:mm:ss, with a "days." prefix from one day on.
    QTest::newRow("zero") << qint64(0) << "00:00:00";
    QTest::newRow("7 s") << qint64(7000) << "00:00:07";
    // 86399999 ms is one ms short of a day; the fraction of a second is dropped, giving 23:59:59.
    QTest::newRow("last moment of a day") << qint64(86399999) << "23:59:59";
    QTest::newRow("one day") << qint64(86400000) << "1.00:00:00";
    QTest::newRow("25 h") << qint64(90000000) << "1.01:00:00";
    // 93784000 = 86400000 (1 day) + 7384000 ms = 2 h 3 min 4 s.
    QTest::newRow("1.02:03:04") << qint64(93784000) << "1.02:03:04";
    QTest::newRow("two days") << qint64(172801000) << "2.00:00:01";
    // A negative duration shows zero.
    QTest::newRow("clock set back") << qint64(-5000) << "00:00:00";
}

void GuiInfoDialogsTest::sessionDuration()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(RemoteConnectionDialog::formatSessionDuration(ms), text);
}

void GuiInfoDialogsTest::sessionCountsFromShow()
{
    IRemoteConnectionDialog* dialog = remote();
    auto* w = dynamic_cast<QWidget*>(dialog);
    QLabel* elapsed = child<QLabel>(w, "timeElapsed");
    // The stored session time does not seed the clock: the display starts at 00:00:00 while
    // getSessionTime still returns 1234.
    dialog->setSessionTime(1234);
    dialog->show();
    QCOMPARE(elapsed->text(), QStringLiteral("00:00:00"));
    // Within 3 s the clock reaches one second.
    QTRY_COMPARE_WITH_TIMEOUT(elapsed->text(), QStringLiteral("00:00:01"), 3000);
    QCOMPARE(dialog->getSessionTime(), qint64(1234));
}

// The label is read every 50 ms for a few seconds, three sessions in a row:
// at every reading it shows the time since the show to the nearest second,
// give or take one reading period. Each reading brackets the event
// processing with the clock, so a slow machine widens the bracket instead
// of failing the check.
void GuiInfoDialogsTest::sessionClockShowsRoundedElapsedTime()
{
    constexpr qint64 kPeriodMs = 50;
    constexpr qint64 kRunMs = 2700;
    IRemoteConnectionDialog* dialog = remote();
    auto* w = dynamic_cast<QWidget*>(dialog);
    QLabel* elapsed = child<QLabel>(w, "timeElapsed");
    QStringList wrong;
    int readings = 0;
    for (int run = 0; run < 3; ++run) {
        // hide then show restarts the count for each run.
        dialog->hide();
        dialog->show();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kRunMs) {
            const qint64 before = clock.elapsed();
            QCoreApplication::processEvents();
            const QString text = elapsed->text();
            const qint64 after = clock.elapsed();
            const QTime shown = QTime::fromString(text, QStringLiteral("HH:mm:ss"));
            // Unparsable text gets a value far out of range, so it is always flagged.
            const qint64 shownMs = shown.isValid() ? shown.msecsSinceStartOfDay() : -1000000;
            ++readings;
            // Rounding to the nearest second allows 500 ms of error, plus one period. For example,
            // with before = 1480 and after = 1490, any value from 930 to 2040 ms passes, i.e.
            // "00:00:01" or "00:00:02".
            if (shownMs < before - 500 - kPeriodMs || shownMs > after + 500 + kPeriodMs)
                wrong << QStringLiteral("run %1: %2 at %3..%4 ms").arg(run).arg(text).arg(before).arg(after);
            QThread::msleep(kPeriodMs);
        }
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
    // Three runs of about 2.7 s at 50 ms give well over 30 readings; fewer would mean the loop
    // barely sampled.
    QVERIFY(readings > 30);
}

// "End session" stops the count and reports; the window stays, and the
// next show counts from zero again.
void GuiInfoDialogsTest::endSession()
{
    IRemoteConnectionDialog* dialog = remote();
    auto* w = dynamic_cast<QWidget*>(dialog);
    QLabel* elapsed = child<QLabel>(w, "timeElapsed");
    // The session timer, found by object name.
    auto* timer = w->findChild<QTimer*>("sessionTimer");
    QVERIFY(timer);
    dialog->show();
    // A fake value, to show that ending the session resets the display.
    elapsed->setText("00:12:34");
    // The link signal is emitted directly, as a click on the link would.
    emit child<QLabel>(w, "btnCloseSession")->linkActivated("#");
    QCOMPARE(m_recorder->codes, QList<int>{0});
    QCOMPARE(elapsed->text(), QStringLiteral("00:00:00"));
    QVERIFY(!timer->isActive());
    QVERIFY(w->isVisible());

    // The close-window link also reports 0.
    emit child<QLabel>(w, "btnCloseWindow")->linkActivated("#");
    QCOMPARE(m_recorder->codes, (QList<int>{0, 0}));

    // Showing again resets the display and restarts the timer.
    elapsed->setText("00:12:34");
    dialog->show();
    QCOMPARE(elapsed->text(), QStringLiteral("00:00:00"));
    QVERIFY(timer->isActive());
}

// While a session runs the window is the user's sign of it: Return,
// Enter and close requests neither hide it nor stop the count.
void GuiInfoDialogsTest::remoteWindowStays()
{
    IRemoteConnectionDialog* dialog = remote();
    auto* w = dynamic_cast<QWidget*>(dialog);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QTest::keyClick(w, Qt::Key_Return);
    QTest::keyClick(w, Qt::Key_Enter);
    // Escape is ignored too.
    QTest::keyClick(w, Qt::Key_Escape);
    w->close();
    QVERIFY(w->isVisible());
    QVERIFY(w->findChild<QTimer*>("sessionTimer")->isActive());
    QVERIFY(m_recorder->codes.isEmpty());

    // Only the caller takes it away.
    dialog->hide();
    QVERIFY(!w->isVisible());
}

void GuiInfoDialogsTest::remoteWindowPlacementAndTexts()
{
    IRemoteConnectionDialog* dialog = remote();
    auto* w = dynamic_cast<QWidget*>(dialog);
    QCOMPARE(w->size(), QSize(552, 148));
    QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(child<QLabel>(w, "btnCloseWindow")->isHidden());
    // Default user name of a fresh window.
    QCOMPARE(dialog->getUserName(), QStringLiteral("Username"));

    // The offscreen screen's work area is 800 x 600.
    dialog->show();
    // Bottom-right of the work area: 800 - 552 = 248 and 600 - 148 = 452.
    QCOMPARE(w->pos(), QPoint(248, 452));

    // Markup and an ampersand, which must show literally because the label is plain text.
    const QString name = QStringLiteral("<a href=\"x\">Support</a> & co");
    dialog->setUserName(name);
    QCOMPARE(dialog->getUserName(), name);
    QCOMPARE(child<QLabel>(w, "username")->textFormat(), Qt::PlainText);
}

QTEST_MAIN(GuiInfoDialogsTest)
#include "guiinfodialogstest.moc"
