// The dialogs that ask for input, linked in directly: the enrolment
// address and the pasted enrolment link, the enable rules, the options
// validation and what Return does with an invalid form, the management
// rights of the credential dialog, the ownership of the caller's payload,
// and the event of every button, key and close request.

#include "activationdialog.h"
#include "authorizationdialog.h"
#include "enterpassworddialog.h"
#include "gui.h"
#include "optiondialog.h"
#include "orskpassworddialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include <memory>

namespace {

// Collects the event code of every dialog signal it is connected to, in arrival order, so a test
// can compare the whole sequence at once. The dialog pointer is ignored.
class Recorder : public QObject
{
    Q_OBJECT

public:
    // Each dialog's TEvent is stored as a plain int, so the enums of five different interfaces
    // share one list and compare against the QList<int> column of events_data.
    QList<int> codes;

public slots:
    // The parameter lists of these slots must match the SLOT strings written in make. SLOT strings
    // are matched by signature at run time, not checked at compile time.
    void onActivation(IActivationDialog*, IActivationDialog::TEvent event) { codes << int(event); }
    void onAuthorization(IAuthorizationDialog*, IAuthorizationDialog::TEvent event) { codes << int(event); }
    void onOption(IOptionDialog*, IOptionDialog::TEvent event) { codes << int(event); }
    void onOrskPassword(IOrskPasswordDialog*, IOrskPasswordDialog::TEvent event) { codes << int(event); }
    void onEnterPassword(IEnterPasswordDialog*, IEnterPasswordDialog::TEvent event) { codes << int(event); }
};

// A payload that counts its destructions.
class Payload : public IEnterPasswordDialog::IUserData
{
public:
    // A static counter shared by every Payload, so it outlives any single dialog.
    // userDataOwnership sets it to zero before it counts.
    static int destroyed;
    ~Payload() override { ++destroyed; }
};
// Starts at zero for the whole run.
int Payload::destroyed = 0;

// findChild searches the whole widget tree by objectName, nested groups included. qFatal aborts
// the entire run, not just the current test, so a renamed widget stops every later test too.
template <class T> T* child(QWidget* dialog, const char* name)
{
    T* widget = dialog->findChild<T*>(QLatin1String(name));
    if (!widget)
        qFatal("no child %s", name);
    return widget;
}

// Shorthand for the line-edit lookup, which most checks use.
QLineEdit* edit(QWidget* dialog, const char* name)
{
    return child<QLineEdit>(dialog, name);
}

// Shows the dialog and waits until the window system exposes it. Callers wrap this in QVERIFY, so
// a window that never appears fails the test before any key or click is sent to it.
bool shown(QWidget* dialog)
{
    dialog->show();
    return QTest::qWaitForWindowExposed(dialog);
}

// Thirty-two characters of upper-case letters and digits. The paste rows place it as the token run
// in a link path and expect it back unchanged in the token field.
const QString kToken = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");

} // namespace

// Qt Test calls init before each test function and each data row, and cleanup after it. Every row
// therefore gets its own Gui and an empty Recorder.
class GuiInputDialogsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void serverUrl_data();
    void serverUrl();
    void setServerUrl_data();
    void setServerUrl();
    void pasteEnrolmentLink_data();
    void pasteEnrolmentLink();
    void pasteShortcut();
    void enableRules();
    void valuesKeptAsTyped();
    void loginFieldPictures();

    void events_data();
    void events();

    void optionsFreshState();
    void optionsValidationSequence();
    void optionsSettersAndLimits();

    void managementRights_data();
    void managementRights();
    void userDataOwnership();
    void passwordDialogIsApplicationModal();

private:
    // Maps a kind name from events_data to a dialog made through Gui, with the recorder attached.
    QWidget* make(const QString& kind);

    // Created in init and deleted in cleanup. The dialogs fetched from it are deleted in cleanup
    // before it is.
    Gui* m_gui = nullptr;
    Recorder* m_recorder = nullptr;
};

// A fresh pair per row, so codes recorded by one row never leak into the next.
void GuiInputDialogsTest::init()
{
    m_gui = new Gui;
    m_recorder = new Recorder;
}

// Deletes all five Gui-made dialogs, whether or not this test made them.
void GuiInputDialogsTest::cleanup()
{
    m_gui->deleteActivationDialogInstance();
    m_gui->deleteAuthorizationDialogInstance();
    m_gui->deleteOptionDialogInstance();
    m_gui->deleteOrskPasswordDialogInstance();
    m_gui->deleteEnterPasswordDialogInstance();
    // Runs the pending deferred deletions now. This way the dialogs are gone before the recorder
    // their events go to and the Gui that made them are deleted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete m_recorder;
    delete m_gui;
}

// A dialog of the kind made through Gui, the recorder attached.
QWidget* GuiInputDialogsTest::make(const QString& kind)
{
    // The getters return interface pointers; dynamic_cast recovers the QWidget so the widget
    // helpers can search it. A null result, from an unknown kind or a failed cast, reaches the
    // qFatal below.
    QWidget* dialog = nullptr;
    if (kind == "Activation") {
        dialog = dynamic_cast<QWidget*>(m_gui->getActivationDialogInstance());
        // The handler is attached right after the instance is fetched, so the events test records
        // from its very first action.
        m_gui->attachActivationDialogEventHandler(
            m_recorder, SLOT(onActivation(IActivationDialog*,IActivationDialog::TEvent)));
    } else if (kind == "Authorization") {
        dialog = dynamic_cast<QWidget*>(m_gui->getAuthorizationDialogInstance());
        m_gui->attachAuthorizationDialogEventHandler(
            m_recorder, SLOT(onAuthorization(IAuthorizationDialog*,IAuthorizationDialog::TEvent)));
    } else if (kind == "Option") {
        dialog = dynamic_cast<QWidget*>(m_gui->getOptionDialogInstance());
        m_gui->attachOptionDialogEventHandler(m_recorder, SLOT(onOption(IOptionDialog*,IOptionDialog::TEvent)));
    } else if (kind == "OrskPassword") {
        dialog = dynamic_cast<QWidget*>(m_gui->getOrskPasswordDialogInstance());
        m_gui->attachOrskPasswordDialogEventHandler(
            m_recorder, SLOT(onOrskPassword(IOrskPasswordDialog*,IOrskPasswordDialog::TEvent)));
    } else if (kind == "EnterPassword") {
        dialog = dynamic_cast<QWidget*>(m_gui->getEnterPasswordDialogInstance());
        m_gui->attachEnterPasswordDialogEventHandler(
            m_recorder, SLOT(onEnterPassword(IEnterPasswordDialog*,IEnterPasswordDialog::TEvent)));
    }
    // A misspelt kind in a data row ends the whole run here.
    if (!dialog)
        qFatal("no dialog %s", qPrintable(kind));
    return dialog;
}

void GuiInputDialogsTest::serverUrl_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("url");

    // Every accepted row yields an https URL with this same fixed path. Only the host and the port
    // vary.
    const QString example = QStringLiteral("https://example.com:443/command/windows/");
    QTest::newRow("bare host") << "example.com" << "443" << example;
    QTest::newRow("http prefix") << "http://example.com" << "443" << example;
    // Surrounding blanks are dropped and the host is lower-cased: "  Example.COM " with port 443
    // yields the same URL as the bare host.
    QTest::newRow("upper case, blanks") << "  Example.COM " << "443" << example;
    // A port written inside the host is overridden by the port field: "host:8443" with field 443
    // gives port 443.
    QTest::newRow("port in host, field wins") << "host:8443" << "443" << "https://host:443/command/windows/";
    QTest::newRow("port 1") << "example.com" << "1" << "https://example.com:1/command/windows/";
    QTest::newRow("port 65535") << "example.com" << "65535" << "https://example.com:65535/command/windows/";
    QTest::newRow("port with blanks around") << "example.com" << " 8443 " << "https://example.com:8443/command/windows/";
    // The rows from here on expect an empty string, which is how getServerUrl reports an address
    // it does not accept. An explicit https prefix is rejected here, while an http prefix is
    // accepted above.
    QTest::newRow("https prefix") << "https://example.com" << "443" << "";
    QTest::newRow("trailing slash") << "example.com/" << "443" << "";
    QTest::newRow("with path") << "example.com/enroll" << "443" << "";
    QTest::newRow("empty host") << "" << "443" << "";
    // Ports 1 and 65535 are accepted and 0, 65536 and -1 are not. Blanks around the port are
    // allowed, blanks inside it are not.
    QTest::newRow("port 0") << "example.com" << "0" << "";
    QTest::newRow("port 65536") << "example.com" << "65536" << "";
    QTest::newRow("port -1") << "example.com" << "-1" << "";
    QTest::newRow("port with blank inside") << "example.com" << "44 3" << "";
    QTest::newRow("port letters") << "example.com" << "abc" << "";
    QTest::newRow("empty port") << "example.com" << "" << "";
}

void GuiInputDialogsTest::serverUrl()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, url);

    // A plain stack dialog, never shown. The fields are set with setText, so no key events are
    // involved; getServerUrl depends only on the two texts.
    ActivationDialog dialog;
    edit(&dialog, "edHost")->setText(host);
    edit(&dialog, "edPort")->setText(port);
    QCOMPARE(dialog.getServerUrl(), url);
}

void GuiInputDialogsTest::setServerUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");

    // The reverse direction. Without a port in the URL the port field shows 443, and the path
    // after the port is dropped.
    QTest::newRow("no port") << "https://enroll.example.com" << "enroll.example.com" << "443";
    QTest::newRow("port 8443") << "https://enroll.example.com:8443/command/windows/" << "enroll.example.com" << "8443";
    // An empty URL empties the host but still leaves 443 in the port field.
    QTest::newRow("empty") << "" << "" << "443";
}

void GuiInputDialogsTest::setServerUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, host);
    QFETCH(QString, port);

    ActivationDialog dialog;
    // The token is set first to show that setServerUrl leaves the token field alone.
    dialog.setToken(QStringLiteral("kept"));
    dialog.setServerUrl(url);
    QCOMPARE(edit(&dialog, "edHost")->text(), host);
    QCOMPARE(edit(&dialog, "edPort")->text(), port);
    QCOMPARE(edit(&dialog, "edToken")->text(), QStringLiteral("kept"));
}

// The fields start as "old", "1", "OLD"; an empty expected host means that
// nothing may change.
void GuiInputDialogsTest::pasteEnrolmentLink_data()
{
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("token");

    // The link is cut out of surrounding prose. The full stop after the token is not taken into
    // it, and the port 8443 comes from the link itself.
    QTest::newRow("link in a sentence, full stop after")
        << "Your link: https://enroll.example.com:8443/enroll/" + kToken + ". Thanks"
        << "enroll.example.com" << "8443" << kToken;
    QTest::newRow("no port") << "https://enroll.example.com/enroll/" + kToken << "enroll.example.com" << "443" << kToken;
    // With two 32-character runs in one path, the later run becomes the token.
    QTest::newRow("two runs in one link, the last")
        << "https://h.example.com/" + kToken + "/ZYXWVUTSRQPONMLKJIHGFEDCBA543210"
        << "h.example.com" << "443" << "ZYXWVUTSRQPONMLKJIHGFEDCBA543210";
    // With two links in the clipboard, only the first one is used.
    QTest::newRow("two links, the first")
        << "https://a.example.com/x/" + kToken + " https://b.example.com/y/ZYXWVUTSRQPONMLKJIHGFEDCBA543210"
        << "a.example.com" << "443" << kToken;
    // A run that sits in the host, with no path, does not count as a token. This and the rows
    // after it leave the fields as they were.
    QTest::newRow("run only in the host") << "https://" + kToken << "" << "" << "";
    QTest::newRow("http link") << "http://enroll.example.com/enroll/" + kToken << "" << "" << "";
    // A path containing a percent escape does not give a token either.
    QTest::newRow("decoded path of exactly 32")
        << "https://enroll.example.com/%41BCDEFGHIJKLMNOPQRSTUVWXYZ01234" << "" << "" << "";
    QTest::newRow("no link") << "nothing to see here" << "" << "" << "";
    QTest::newRow("empty") << "" << "" << "" << "";
}

void GuiInputDialogsTest::pasteEnrolmentLink()
{
    QFETCH(QString, clipboard);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, token);
    // An empty expected host stands for "unchanged", so the starting values become the expected
    // ones.
    if (host.isEmpty()) {
        host = QStringLiteral("old");
        port = QStringLiteral("1");
        token = QStringLiteral("OLD");
    }

    ActivationDialog dialog;
    edit(&dialog, "edHost")->setText("old");
    edit(&dialog, "edPort")->setText("1");
    edit(&dialog, "edToken")->setText("OLD");
    QGuiApplication::clipboard()->setText(clipboard);
    // Calls the slot by name, with no key press and no shown window. invokeMethod returns false if
    // no such slot exists, which fails the row.
    QVERIFY(QMetaObject::invokeMethod(&dialog, "slPasteEnrollDataFromClipboard"));

    QCOMPARE(edit(&dialog, "edHost")->text(), host);
    QCOMPARE(edit(&dialog, "edPort")->text(), port);
    QCOMPARE(edit(&dialog, "edToken")->text(), token);
}

// The real key: Ctrl+Shift+V anywhere in the active window.
void GuiInputDialogsTest::pasteShortcut()
{
    QWidget* dialog = make("Activation");
    QGuiApplication::clipboard()->setText("https://enroll.example.com:8443/enroll/" + kToken);
    dialog->show();
    // The shortcut is tied to the active window, so the dialog must be active before the key is
    // sent.
    QApplication::setActiveWindow(dialog);
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    // Focus is put on the port field so the key goes to an ordinary input, not to the token field
    // the paste fills.
    edit(dialog, "edPort")->setFocus();

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);

    QCOMPARE(edit(dialog, "edHost")->text(), QStringLiteral("enroll.example.com"));
    QCOMPARE(edit(dialog, "edPort")->text(), QStringLiteral("8443"));
    QCOMPARE(edit(dialog, "edToken")->text(), kToken);
    // Enroll becomes enabled because the paste fills the token field, the same rule enableRules
    // checks for typing.
    QVERIFY(child<QPushButton>(dialog, "btnActivateNow")->isEnabled());
    // Pasting fills fields only; it raises no dialog event.
    QVERIFY(m_recorder->codes.isEmpty());
}

// Enroll waits for a token (host and port do not matter), Login for a
// password, Continue for a password.
void GuiInputDialogsTest::enableRules()
{
    ActivationDialog activation;
    auto* enroll = child<QPushButton>(&activation, "btnActivateNow");
    QVERIFY(!enroll->isEnabled());
    QTest::keyClicks(edit(&activation, "edHost"), "example.com");
    QTest::keyClicks(edit(&activation, "edPort"), "443");
    // Host and port alone leave Enroll disabled.
    QVERIFY(!enroll->isEnabled());
    QTest::keyClicks(edit(&activation, "edToken"), "t");
    QVERIFY(enroll->isEnabled());
    // A programmatic clear disables Enroll again, so the rule is re-checked on every text change,
    // not only on typing.
    edit(&activation, "edToken")->clear();
    QVERIFY(!enroll->isEnabled());

    AuthorizationDialog authorization;
    auto* login = child<QPushButton>(&authorization, "btnLogin");
    QVERIFY(!login->isEnabled());
    QTest::keyClicks(edit(&authorization, "edEmail"), "jane@example.com");
    // An e-mail alone does not enable Login.
    QVERIFY(!login->isEnabled());
    // A single blank counts as a password and enables Login.
    authorization.setPassword(" ");
    QVERIFY(login->isEnabled());
    authorization.setPassword("");
    QVERIFY(!login->isEnabled());

    OrskPasswordDialog password;
    auto* next = child<QPushButton>(&password, "btnContinue");
    QVERIFY(!next->isEnabled());
    QTest::keyClicks(edit(&password, "edPassword"), "x");
    QVERIFY(next->isEnabled());
}

// Only the enrolment token is trimmed; logins and passwords keep blanks.
void GuiInputDialogsTest::valuesKeptAsTyped()
{
    ActivationDialog activation;
    // Leading blanks and a trailing tab disappear in the round trip, unlike the other dialogs'
    // values below.
    activation.setToken("  " + kToken + "\t");
    QCOMPARE(activation.getToken(), kToken);

    AuthorizationDialog authorization;
    authorization.setLogin(" jane ");
    authorization.setPassword(" pass ");
    QCOMPARE(authorization.getLogin(), QStringLiteral(" jane "));
    QCOMPARE(authorization.getPassword(), QStringLiteral(" pass "));

    OrskPasswordDialog orsk;
    orsk.setPassword(" p ");
    QCOMPARE(orsk.getPassword(), QStringLiteral(" p "));

    EnterPasswordDialog enter;
    enter.setDomain(" D ");
    enter.setLogin(" L ");
    enter.setAdministratorPassword(" A ");
    enter.setCustomPassword(" C ");
    QCOMPARE(QStringList({enter.getDomain(), enter.getLogin(), enter.getAdministratorPassword(),
                          enter.getCustomPassword()}),
             QStringList({" D ", " L ", " A ", " C "}));
}

// The field pictures appear only once a field was emptied by editing.
void GuiInputDialogsTest::loginFieldPictures()
{
    AuthorizationDialog dialog;
    QLineEdit* email = edit(&dialog, "edEmail");
    QLineEdit* password = edit(&dialog, "edPassword");
    // Before any edit the field has no style sheet at all.
    QCOMPARE(email->styleSheet(), QString());
    QTest::keyClicks(email, "j");
    // Any text switches the picture off with "image: none;".
    QCOMPARE(email->styleSheet(), QStringLiteral("image: none;"));
    QTest::keyClick(email, Qt::Key_Backspace);
    // Deleting the last character by key brings the user picture back.
    QCOMPARE(email->styleSheet(), QStringLiteral("image: url(:/images/username.png); image-position: left;"));
    QTest::keyClicks(password, "p");
    // A programmatic clear has the same effect as deleting by key.
    password->clear();
    QCOMPARE(password->styleSheet(), QStringLiteral("image: url(:/images/password.png); image-position: left;"));

    OrskPasswordDialog orsk;
    QLineEdit* orskPassword = edit(&orsk, "edPassword");
    QTest::keyClicks(orskPassword, "p");
    QCOMPARE(orskPassword->styleSheet(), QStringLiteral("image: none;"));
    orskPassword->clear();
    QCOMPARE(orskPassword->styleSheet(), QStringLiteral("image: url(:/images/password.png); image-position: left;"));
}

// Actions: "click:<button>", "key:<Return|Enter|Escape>:<line edit>",
// "close" (a close request), "link:<label>", "call:<slot>". Fill:
// "<line edit>=<text>" or "proxy-on" (proxy checked, host empty).
void GuiInputDialogsTest::events_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fill");
    QTest::addColumn<QString>("action");
    // The expected codes, in order. An empty list means the action must raise no event at all.
    QTest::addColumn<QList<int>>("codes");

    using L = QList<int>;
    // On the enrol, login and options dialogs, the close button, Cancel and a close request all
    // report 0.
    QTest::newRow("enrol: close button") << "Activation" << "" << "click:btnClose" << L{0};
    QTest::newRow("enrol: Cancel") << "Activation" << "" << "click:btnCancel" << L{0};
    QTest::newRow("enrol: Enroll") << "Activation" << "edToken=t" << "click:btnActivateNow" << L{1};
    // Return reports the Enroll code 1 even though Enroll is disabled without a token. Escape
    // reports nothing.
    QTest::newRow("enrol: Return, no token") << "Activation" << "" << "key:Return:edHost" << L{1};
    QTest::newRow("enrol: Enter, no token") << "Activation" << "" << "key:Enter:edPort" << L{1};
    QTest::newRow("enrol: Escape") << "Activation" << "" << "key:Escape:edHost" << L{};
    QTest::newRow("enrol: close request") << "Activation" << "" << "close" << L{0};
    QTest::newRow("enrol: registration") << "Activation" << "" << "call:goToRegistration" << L{2};

    QTest::newRow("login: close button") << "Authorization" << "" << "click:btnClose" << L{0};
    QTest::newRow("login: Cancel") << "Authorization" << "" << "click:btnCancel" << L{0};
    QTest::newRow("login: Login") << "Authorization" << "edPassword=p" << "click:btnLogin" << L{1};
    // Unlike enrolment, Return on the login form without a password reports nothing.
    QTest::newRow("login: Return, no password") << "Authorization" << "edEmail=j" << "key:Return:edEmail" << L{};
    QTest::newRow("login: Return") << "Authorization" << "edPassword=p" << "key:Return:edPassword" << L{1};
    QTest::newRow("login: close request") << "Authorization" << "" << "close" << L{0};
    QTest::newRow("login: forgot link") << "Authorization" << "" << "link:lblWebLink" << L{2};

    QTest::newRow("options: close button") << "Option" << "" << "click:btnClose" << L{0};
    QTest::newRow("options: Cancel") << "Option" << "" << "click:btnCancel" << L{0};
    QTest::newRow("options: Save") << "Option" << "" << "click:btnSave" << L{2};
    // Return with a checked proxy and a host reports 2, the same code as Save. With the proxy
    // checked but no host, it reports nothing.
    QTest::newRow("options: Return, valid") << "Option" << "edtAdress=proxy" << "key:Return:edtAdress" << L{2};
    QTest::newRow("options: Return, proxy without host") << "Option" << "proxy-on" << "key:Return:edtAdress" << L{};
    QTest::newRow("options: close request") << "Option" << "" << "close" << L{0};
    QTest::newRow("options: deactivate") << "Option" << "" << "call:slDeactivateAccount" << L{1};

    QTest::newRow("orsk: Cancel") << "OrskPassword" << "" << "click:btnCancel" << L{0};
    QTest::newRow("orsk: Continue") << "OrskPassword" << "edPassword=p" << "click:btnContinue" << L{1};
    QTest::newRow("orsk: Return, empty") << "OrskPassword" << "" << "key:Return:edPassword" << L{};
    QTest::newRow("orsk: Return") << "OrskPassword" << "edPassword=p" << "key:Return:edPassword" << L{1};
    QTest::newRow("orsk: close request") << "OrskPassword" << "" << "close" << L{0};

    // This dialog numbers its events differently: OK is 0, Cancel is 1 and a close request is 2.
    QTest::newRow("credentials: OK") << "EnterPassword" << "" << "click:buttonOk" << L{0};
    QTest::newRow("credentials: Cancel") << "EnterPassword" << "" << "click:buttonCancel" << L{1};
    // Return with every field empty still counts as OK.
    QTest::newRow("credentials: Return, all empty") << "EnterPassword" << "" << "key:Return:editDomain" << L{0};
    QTest::newRow("credentials: Escape") << "EnterPassword" << "" << "key:Escape:editLogin" << L{};
    QTest::newRow("credentials: close request") << "EnterPassword" << "" << "close" << L{2};
    // Calling the close slot directly reports the same 2 as a close request.
    QTest::newRow("credentials: close slot") << "EnterPassword" << "" << "call:onCloseClicked" << L{2};
}

// Every dialog only reports: it is still up after each action.
void GuiInputDialogsTest::events()
{
    QFETCH(QString, kind);
    QFETCH(QString, fill);
    QFETCH(QString, action);
    QFETCH(QList<int>, codes);

    QWidget* dialog = make(kind);
    // Checks the proxy group but leaves the host empty, giving the invalid options form.
    if (fill == "proxy-on") {
        child<QGroupBox>(dialog, "proxyGroupBox")->setChecked(true);
    } else if (!fill.isEmpty()) {
        const QStringList parts = fill.split('=');
        // For the options dialog, filling a field also checks the proxy group, since the host
        // field only counts for Save and Return while the group is checked.
        if (kind == "Option")
            child<QGroupBox>(dialog, "proxyGroupBox")->setChecked(true);
        // A fill text containing a second "=" would be cut there, since only the second part is
        // used.
        edit(dialog, qPrintable(parts[0]))->setText(parts[1]);
    }
    // The dialog is shown before the action, so clicks and keys reach a visible window and close
    // has a window to act on.
    QVERIFY(shown(dialog));

    const QStringList parts = action.split(':');
    if (parts[0] == "click") {
        QTest::mouseClick(child<QPushButton>(dialog, qPrintable(parts[1])), Qt::LeftButton);
    } else if (parts[0] == "key") {
        // Any key name other than Return or Enter is sent as Escape.
        const Qt::Key key = parts[1] == "Return" ? Qt::Key_Return : parts[1] == "Enter" ? Qt::Key_Enter : Qt::Key_Escape;
        QTest::keyClick(edit(dialog, qPrintable(parts[2])), key);
    } else if (parts[0] == "close") {
        // Sends a close request. The visibility check below shows the dialog only reports it and
        // stays open.
        dialog->close();
    } else if (parts[0] == "link") {
        // Emits the label's signal directly, so no click on the link text is needed. The "#"
        // argument is arbitrary.
        emit child<QLabel>(dialog, qPrintable(parts[1]))->linkActivated(QStringLiteral("#"));
    } else if (parts[0] == "call") {
        QVERIFY(QMetaObject::invokeMethod(dialog, qPrintable(parts[1])));
    }

    QCOMPARE(m_recorder->codes, codes);
    // Every action, including close and Escape, leaves the dialog visible.
    QVERIFY(dialog->isVisible());
}

void GuiInputDialogsTest::optionsFreshState()
{
    OptionDialog dialog;
    QCOMPARE(dialog.size(), QSize(542, 392));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("VELTAN Dunvey: Options"));
    QCOMPARE(child<QLabel>(&dialog, "lblType")->text(), QStringLiteral("Options"));
    QVERIFY(!dialog.isShowTrayIcon());
    QVERIFY(!dialog.isAutoUpdate());
    QVERIFY(!dialog.isUseProxy());
    QVERIFY(!dialog.isUseProxyAuthorization());
    QCOMPARE(dialog.getProxyHost(), QString());
    QCOMPARE(dialog.getProxyUser(), QString());
    // The port starts at 1, not 0. optionsSettersAndLimits shows 1 is also the floor.
    QCOMPARE(dialog.getProxyPort(), quint16(1));
    QVERIFY(child<QPushButton>(&dialog, "btnSave")->isEnabled());
    // The deactivate button starts hidden.
    QVERIFY(child<QPushButton>(&dialog, "btnDeactivateLorrim")->isHidden());
    QCOMPARE(edit(&dialog, "edtProxyPassword")->echoMode(), QLineEdit::Password);

    // Geometry of the fixed form, nested groups included.
    QCOMPARE(child<QGroupBox>(&dialog, "proxyGroupBox")->geometry(), QRect(20, 120, 499, 208));
    // A child's geometry is relative to its parent, so this nested group sits 100 pixels down
    // inside the proxy group.
    QCOMPARE(child<QGroupBox>(&dialog, "proxyAuthGroupBox")->geometry(), QRect(0, 100, 501, 111));
    QCOMPARE(edit(&dialog, "edtProxyPassword")->geometry(), QRect(260, 51, 231, 24));
    QCOMPARE(child<QSpinBox>(&dialog, "spnbxPort")->geometry(), QRect(420, 50, 70, 24));

    // The group's title is bold, its fields are not.
    QVERIFY(child<QGroupBox>(&dialog, "proxyGroupBox")->font().bold());
    // Children inherit their parent's font unless told otherwise. These checks show the bold group
    // title does not spread to the label, edit, spin box or nested group.
    QCOMPARE(child<QLabel>(&dialog, "lblProxyAdress")->font().weight(), 50);
    QCOMPARE(edit(&dialog, "edtAdress")->font().weight(), 50);
    QCOMPARE(child<QSpinBox>(&dialog, "spnbxPort")->font().weight(), 50);
    QCOMPARE(child<QGroupBox>(&dialog, "proxyAuthGroupBox")->font().weight(), 50);

    // Unchecked groups disable what they hold.
    QVERIFY(!edit(&dialog, "edtAdress")->isEnabled());
    QVERIFY(!child<QSpinBox>(&dialog, "spnbxPort")->isEnabled());
    dialog.setUseProxy(true);
    QVERIFY(edit(&dialog, "edtAdress")->isEnabled());
    // Checking the outer group alone leaves the login field disabled until the inner authorization
    // group is checked as well.
    QVERIFY(!edit(&dialog, "edtProxyLogin")->isEnabled());
    dialog.setUseProxyAuthorization(true);
    QVERIFY(edit(&dialog, "edtProxyLogin")->isEnabled());
    QVERIFY(edit(&dialog, "edtProxyPassword")->isEnabled());
}

// Save follows the proxy fields, by hand and through the setters; blanks
// count as filled, the password never matters.
void GuiInputDialogsTest::optionsValidationSequence()
{
    OptionDialog dialog;
    QVERIFY(shown(&dialog));
    auto* save = child<QPushButton>(&dialog, "btnSave");
    auto* proxy = child<QGroupBox>(&dialog, "proxyGroupBox");
    auto* auth = child<QGroupBox>(&dialog, "proxyAuthGroupBox");

    proxy->setChecked(true);
    // A checked proxy with an empty host disables Save.
    QVERIFY(!save->isEnabled());
    QTest::keyClicks(edit(&dialog, "edtAdress"), "p");
    QVERIFY(save->isEnabled());
    auth->setChecked(true);
    // Checking authorization with an empty login disables Save again.
    QVERIFY(!save->isEnabled());
    edit(&dialog, "edtProxyPassword")->setText("secret");
    // A password alone does not satisfy the authorization check.
    QVERIFY(!save->isEnabled());
    // A single blank as the login enables Save.
    QTest::keyClicks(edit(&dialog, "edtProxyLogin"), " ");
    QVERIFY(save->isEnabled());
    edit(&dialog, "edtAdress")->clear();
    QVERIFY(!save->isEnabled());
    // Unchecking the proxy enables Save whatever the host and login hold.
    proxy->setChecked(false);
    QVERIFY(save->isEnabled());

    dialog.setUseProxy(true);
    // The setters go through the same rule. The host was cleared above and authorization is still
    // checked, so Save is disabled.
    QVERIFY(!save->isEnabled());
    dialog.setProxyHost("proxy.example.com");
    dialog.setProxyUser("");
    // Setting a host is not enough while authorization stays checked with an empty user.
    QVERIFY(!save->isEnabled());
    dialog.setUseProxyAuthorization(false);
    QVERIFY(save->isEnabled());
}

void GuiInputDialogsTest::optionsSettersAndLimits()
{
    OptionDialog dialog;
    // Port 0 is clamped up to 1, and the upper limit 65535 is kept as given.
    dialog.setProxyPort(0);
    QCOMPARE(dialog.getProxyPort(), quint16(1));
    dialog.setProxyPort(65535);
    QCOMPARE(dialog.getProxyPort(), quint16(65535));

    dialog.setDeactivateVisible(true);
    QVERIFY(child<QPushButton>(&dialog, "btnDeactivateLorrim")->isHidden());

    dialog.setAutoUpdate(true);
    // Hiding the check box does not reset its value: isAutoUpdate stays true.
    dialog.setAutoUpdateHidden(true);
    QVERIFY(child<QCheckBox>(&dialog, "chkAutoUpdate")->isHidden());
    QVERIFY(dialog.isAutoUpdate());
    dialog.setAutoUpdateHidden(false);
    QVERIFY(!child<QCheckBox>(&dialog, "chkAutoUpdate")->isHidden());

    dialog.setShowTrayIcon(true);
    dialog.setProxyUser("u");
    dialog.setProxyPassword("p");
    QVERIFY(dialog.isShowTrayIcon());
    QCOMPARE(dialog.getProxyUser(), QStringLiteral("u"));
    QCOMPARE(dialog.getProxyPassword(), QStringLiteral("p"));
}

// phase 0: rights set on a fresh dialog; 1: then setCustomPasswordMode(true);
// 2: then setCustomPasswordMode(false).
void GuiInputDialogsTest::managementRights_data()
{
    QTest::addColumn<int>("rights");
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("adminAllowed");
    QTest::addColumn<bool>("customAllowed");
    QTest::addColumn<bool>("adminChecked");
    QTest::addColumn<bool>("customChecked");
    QTest::addColumn<bool>("customMode");

    // In the rows, 0 allows only the administrator choice, 1 only the custom one and 2 both. Any
    // other value, 3 or -1, allows neither.
    QTest::newRow("admin only") << 0 << 0 << true << false << true << false << false;
    // With only the administrator choice allowed, asking for custom mode reports custom mode but
    // leaves both radios unchecked.
    QTest::newRow("admin only, custom asked") << 0 << 1 << true << false << false << false << true;
    QTest::newRow("admin only, admin asked") << 0 << 2 << true << false << true << false << false;
    QTest::newRow("custom only") << 1 << 0 << false << true << false << true << true;
    QTest::newRow("custom only, custom asked") << 1 << 1 << false << true << false << true << true;
    // With only the custom choice allowed, asking for administrator mode cannot leave custom mode.
    QTest::newRow("custom only, admin asked") << 1 << 2 << false << true << false << true << true;
    QTest::newRow("both") << 2 << 0 << true << true << true << false << false;
    QTest::newRow("both, custom asked") << 2 << 1 << true << true << false << true << true;
    QTest::newRow("both, admin asked") << 2 << 2 << true << true << true << false << false;
    // With neither choice allowed, custom mode is reported and no radio is checked.
    QTest::newRow("neither (3)") << 3 << 0 << false << false << false << false << true;
    QTest::newRow("neither, custom asked") << 3 << 1 << false << false << false << false << true;
    QTest::newRow("neither, admin asked") << 3 << 2 << false << false << false << false << true;
    QTest::newRow("neither (-1)") << -1 << 0 << false << false << false << false << true;
}

void GuiInputDialogsTest::managementRights()
{
    QFETCH(int, rights);
    QFETCH(int, phase);
    QFETCH(bool, adminAllowed);
    QFETCH(bool, customAllowed);
    QFETCH(bool, adminChecked);
    QFETCH(bool, customChecked);
    QFETCH(bool, customMode);

    EnterPasswordDialog dialog;
    // A fresh dialog starts at 2, the value the rows call "both".
    QCOMPARE(dialog.getManagementRights(), 2);
    dialog.setManagementRights(rights);
    // The value is returned as given, even for 3 and -1.
    QCOMPARE(dialog.getManagementRights(), rights);
    if (phase == 1)
        dialog.setCustomPasswordMode(true);
    else if (phase == 2)
        dialog.setCustomPasswordMode(false);

    QCOMPARE(dialog.isCustomPasswordMode(), customMode);
    auto* admin = child<QRadioButton>(&dialog, "radioButtonComputerAdministrator");
    auto* custom = child<QRadioButton>(&dialog, "radioButtonOrskModeAccess");
    QCOMPARE(admin->isEnabled(), adminAllowed);
    QCOMPARE(custom->isEnabled(), customAllowed);
    QCOMPARE(admin->isChecked(), adminChecked);
    QCOMPARE(custom->isChecked(), customChecked);
    // The domain, login and administrator password fields follow the administrator radio's enabled
    // state; the custom password field follows the custom radio.
    for (const char* name : {"editDomain", "editLogin", "editAdministratorPassword"})
        QCOMPARE(edit(&dialog, name)->isEnabled(), adminAllowed);
    QCOMPARE(edit(&dialog, "editOrskPassword")->isEnabled(), customAllowed);

    // The choice itself never blocks OK.
    Recorder recorder;
    connect(&dialog, &EnterPasswordDialog::dialogEvent, &recorder, &Recorder::onEnterPassword);
    QVERIFY(shown(&dialog));
    // Return goes to the dialog itself, not a field. In every row, even with neither choice
    // allowed and empty fields, it reports the OK code 0.
    QTest::keyClick(&dialog, Qt::Key_Return);
    QCOMPARE(recorder.codes, QList<int>{0});
}

// The dialog owns one payload at a time and frees it exactly once.
void GuiInputDialogsTest::userDataOwnership()
{
    // The counter is static, so it is reset here before counting.
    Payload::destroyed = 0;
    auto dialog = std::make_unique<EnterPasswordDialog>();
    QVERIFY(!dialog->getUserData());

    auto first = std::make_unique<Payload>();
    Payload* a = first.get();
    dialog->setUserData(std::move(first));
    // Moving a unique_ptr leaves the source null, so the dialog now holds the only owner.
    QVERIFY(!first);
    QCOMPARE(dialog->getUserData(), a);

    auto second = std::make_unique<Payload>();
    Payload* b = second.get();
    dialog->setUserData(std::move(second));
    // Handing in a second payload destroys the first one: one payload is held at a time.
    QCOMPARE(Payload::destroyed, 1);
    QCOMPARE(dialog->getUserData(), b);

    // The held payload handed in again stays, and only once owned.
    dialog->setUserData(std::unique_ptr<IEnterPasswordDialog::IUserData>(b));
    QCOMPARE(Payload::destroyed, 1);
    QCOMPARE(dialog->getUserData(), b);

    dialog.reset();
    QCOMPARE(Payload::destroyed, 2);

    // Through the facade: deleting the dialog frees what it holds.
    IEnterPasswordDialog* viaGui = m_gui->getEnterPasswordDialogInstance();
    viaGui->setUserData(std::make_unique<Payload>());
    QVERIFY(m_gui->deleteEnterPasswordDialogInstance());
    // The payload count is checked only after the deferred deletions have run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(Payload::destroyed, 3);
}

void GuiInputDialogsTest::passwordDialogIsApplicationModal()
{
    OrskPasswordDialog orsk;
    // Non-modal is requested before show, yet the dialog still ends up application modal after it
    // is shown.
    orsk.setModal(false);
    orsk.show();
    QCOMPARE(orsk.windowModality(), Qt::ApplicationModal);
    QVERIFY(orsk.windowFlags() & Qt::WindowStaysOnTopHint);

    EnterPasswordDialog enter;
    // Checked without showing: this dialog is application modal from construction.
    QCOMPARE(enter.windowModality(), Qt::ApplicationModal);
    AuthorizationDialog login;
    // The login dialog is only window modal, though it also stays on top.
    QCOMPARE(login.windowModality(), Qt::WindowModal);
    QVERIFY(login.windowFlags() & Qt::WindowStaysOnTopHint);
}

// Supplies main and the application object the widget tests need. The moc include below is
// required because the Q_OBJECT classes live in this .cpp file.
QTEST_MAIN(GuiInputDialogsTest)
#include "guiinputdialogstest.moc"
