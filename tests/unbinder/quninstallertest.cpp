/*
 * Tests the QorUninstaller class and the caUninstall and isEnrolled functions exported by
 * libunbinder.so. Each test first writes enrollment settings (url, token, keep-alive mode and
 * password) into its own temporary install folder through DatabaseManager. It then either drives
 * QorUninstaller directly, with a FakeGui and an injected administrator check, or calls the
 * exported C functions. Timers fire inside modal loops to answer the dialogs, so the tests run
 * unattended. init must run before each test so the registry root and program-data folder point
 * into a fresh temporary directory.
 */
#include "databasemanager.h"
#include "fakegui.h"
#include "isettings.h"
#include "quninstaller.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <dlfcn.h>
#include <memory>

using Orm::DatabaseManager;

namespace {

// Settings to write before a test. Mode and password default to 1 and "Secret-1", so rows built as
// {url, token, mode} all store the password the password tests type.
struct Stored
{
    QString url;
    QString token;
    int mode = 1;
    QString password = QStringLiteral("Secret-1");
};

// Reloads the global settings after opening the database, then writes through Utils::settings().
// The inner block destroys the manager before closeDefaultConnection runs, so no connection stays
// open for the code under test.
void storeSettings(const QString &folder, const Stored &values)
{
    {
        DatabaseManager manager(folder);
        manager.open();
        Utils::reloadSettings();
        Utils::ISettings *settings = Utils::settings();
        settings->setUrl(values.url);
        settings->setToken(values.token);
        settings->setKeepAliveMethod(values.mode);
        settings->setKeepAliveSettings(values.password);
    }
    DatabaseManager::closeDefaultConnection();
}

// The exported functions take const wchar_t *, so callers pass c_str() within the same expression,
// while the temporary std::wstring still lives.
std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

// Answers the next modal message box and keeps its text.
void answerMessageBox(QString *text)
{
    // Polls every 10 ms because the box only appears once the code under test has entered its
    // modal loop. It keeps polling until a box is found, copies the box's text into *text (which
    // must outlive that moment) and closes the box with done(0), so the blocked call can return.
    QTimer *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, text] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            *text = box->text();
            box->done(0);
            timer->deleteLater();
        }
    });
    timer->start(10);
}

// Returns null when no widget matches, or when every widget with that name is hidden.
QWidget *visibleTopLevel(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->objectName() == name && widget->isVisible())
            return widget;
    return nullptr;
}

} // namespace

class QorUninstallerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void decision_data();
    void decision();
    void passwordFlow();
    void closingRefuses();
    void exports();
    void missingGuiRefusesAndHostLives();
    void realDialogEndToEnd();

private:
    // Replaced in each init, so each test starts with empty registry, program-data and install
    // folders.
    std::unique_ptr<QTemporaryDir> m_temp;
    QString m_install;
    using CaUninstall = int (*)(const wchar_t *);
    using IsEnrolled = bool (*)(const wchar_t *);
    // Resolved once in initTestCase. As the exports test expects, caUninstall returns 0 to let the
    // uninstall go on and 5 to refuse.
    CaUninstall m_caUninstall = nullptr;
    IsEnrolled m_isEnrolled = nullptr;
};

void QorUninstallerTest::initTestCase()
{
    // AGENT_BIN_DIR is a string literal joined to the file name. RTLD_NOW resolves every symbol at
    // load time, so an unresolved dependency fails here, with dlerror's text.
    void *library = dlopen(AGENT_BIN_DIR "/libunbinder.so", RTLD_NOW);
    QVERIFY2(library, dlerror());
    m_caUninstall = reinterpret_cast<CaUninstall>(dlsym(library, "caUninstall"));
    m_isEnrolled = reinterpret_cast<IsEnrolled>(dlsym(library, "isEnrolled"));
    QVERIFY(m_caUninstall && m_isEnrolled);
}

void QorUninstallerTest::init()
{
    m_temp.reset(new QTemporaryDir);
    QVERIFY(m_temp->isValid());
    // Set before each test, so each test reads and writes its own registry root inside the
    // temporary directory.
    qputenv("AGENT_REGISTRY_ROOT", QFile::encodeName(m_temp->filePath(QStringLiteral("registry"))));
    DatabaseManager::setProgramDataFolder(m_temp->filePath(QStringLiteral("programdata")));
    m_install = m_temp->filePath(QStringLiteral("install"));
}

void QorUninstallerTest::cleanup()
{
    // Closes any default connection the code under test left open, so the next test's
    // storeSettings starts without one.
    DatabaseManager::closeDefaultConnection();
}

// The columns are: stored url, token and mode; whether the caller is an administrator; the
// expected result; and whether the password is asked for. By the rows, a missing url or token
// gives 0 with no question. Mode 0 lets administrators through and refuses everyone else without
// asking. Mode 2 lets administrators through and asks everyone else. Mode 1 and unknown modes ask
// everyone.
void QorUninstallerTest::decision_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("admin");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("asked");

    const QString url = QStringLiteral("https://srv.example.test");
    QTest::newRow("not enrolled: no url") << "" << "t" << 1 << false << 0 << false;
    QTest::newRow("not enrolled: no token") << url << "" << 1 << false << 0 << false;
    QTest::newRow("administrator right, administrator") << url << "t" << 0 << true << 0 << false;
    QTest::newRow("administrator right, anyone else") << url << "t" << 0 << false << 5 << false;
    QTest::newRow("both, administrator") << url << "t" << 2 << true << 0 << false;
    QTest::newRow("both, anyone else is asked") << url << "t" << 2 << false << 5 << true;
    QTest::newRow("agent password, administrator is asked") << url << "t" << 1 << true << 5 << true;
    QTest::newRow("unknown mode is asked") << url << "t" << 7 << false << 5 << true;
}

void QorUninstallerTest::decision()
{
    QFETCH(QString, url);
    QFETCH(QString, token);
    QFETCH(int, mode);
    QFETCH(bool, admin);
    QFETCH(int, result);
    QFETCH(bool, asked);
    storeSettings(m_install, {url, token, mode});
    FakeGui gui;
    int loads = 0;
    QorUninstaller uninstaller(nullptr, m_install);
    // Counting the loader's calls shows that the GUI plugin is loaded exactly when a question is
    // asked, and never otherwise.
    uninstaller.setGuiLoader([&](const QString &) { ++loads; return &gui; });
    uninstaller.setAdministratorCheck([admin] { return admin; });
    // check() decides without an event loop. While the password is being asked for, result() stays
    // 5.
    uninstaller.check();
    QCOMPARE(uninstaller.result(), result);
    QCOMPARE(uninstaller.isAsking(), asked);
    QCOMPARE(loads, asked ? 1 : 0);
    QCOMPARE(gui.password != nullptr && gui.password->shown, asked);
}

void QorUninstallerTest::passwordFlow()
{
    storeSettings(m_install, {QStringLiteral("https://srv.example.test"), QStringLiteral("t"), 1});
    FakeGui gui;
    {
        QorUninstaller uninstaller(nullptr, m_install);
        uninstaller.setGuiLoader([&](const QString &) { return &gui; });
        uninstaller.check();
        QVERIFY(gui.password);

        // an empty entry changes nothing
        gui.password->answer(IOrskPasswordDialog::EVENT_CONTINUE, QString());
        QVERIFY(!gui.error);
        QCOMPARE(uninstaller.result(), 5);

        // exact comparison: letter case counts
        gui.password->answer(IOrskPasswordDialog::EVENT_CONTINUE, QStringLiteral("secret-1"));
        QVERIFY(gui.error);
        QCOMPARE(gui.error->text, QStringLiteral("Sorry, password is not correct!"));
        QVERIFY(gui.error->modal && gui.error->shown);
        QVERIFY(gui.password && gui.password->shown);
        QCOMPARE(uninstaller.result(), 5);
        // Accepting the error dialog must clear gui.error again, before the next attempt.
        emit gui.error->dialogEvent(gui.error, IErrorMessageDialog::EVENT_ACCEPT);
        QVERIFY(!gui.error);

        // the right password, once the loop runs
        QTimer::singleShot(0, [&gui] { gui.password->answer(IOrskPasswordDialog::EVENT_CONTINUE, "Secret-1"); });
        QCOMPARE(uninstaller.exec(), 0);
        // no dialog of ours outlives the call
        QVERIFY(!gui.password);
    }
    // Checked after the uninstaller's scope has ended, so the single deletion is counted across
    // both exec() and destruction.
    QCOMPARE(gui.passwordDeleted, 1);
}

void QorUninstallerTest::closingRefuses()
{
    storeSettings(m_install, {QStringLiteral("https://srv.example.test"), QStringLiteral("t"), 1});
    FakeGui gui;
    QorUninstaller uninstaller(nullptr, m_install);
    uninstaller.setGuiLoader([&](const QString &) { return &gui; });
    uninstaller.check();
    // Closing the password dialog counts as a refusal: exec() returns 5 and the dialog is deleted
    // exactly once.
    QTimer::singleShot(0, [&gui] { gui.password->answer(IOrskPasswordDialog::EVENT_CLOSE); });
    QCOMPARE(uninstaller.exec(), 5);
    QVERIFY(!gui.password);
    QCOMPARE(gui.passwordDeleted, 1);
}

void QorUninstallerTest::exports()
{
    const QString other = m_temp->filePath(QStringLiteral("other"));
    storeSettings(m_install, {QStringLiteral("https://srv.example.test"), QStringLiteral("t"), 1});
    storeSettings(other, {QStringLiteral("https://srv.example.test"), QString(), 1});
    // each folder answers for itself, in either order
    QVERIFY(m_isEnrolled(wide(m_install).c_str()));
    QVERIFY(!m_isEnrolled(wide(other).c_str()));
    QVERIFY(m_isEnrolled(wide(m_install).c_str()));
    QCOMPARE(m_caUninstall(wide(other).c_str()), 0);

    // missing, empty or relative folders fail closed, touching nothing
    QVERIFY(!m_isEnrolled(nullptr));
    QVERIFY(!m_isEnrolled(L""));
    QVERIFY(!m_isEnrolled(L"relative/install"));
    QCOMPARE(m_caUninstall(nullptr), 5);
    QCOMPARE(m_caUninstall(L""), 5);
    QCOMPARE(m_caUninstall(L"install"), 5);
    // The refused relative path must not have been created under the current directory.
    QVERIFY(!QFileInfo::exists(QDir::current().filePath(QStringLiteral("install"))));
}

void QorUninstallerTest::missingGuiRefusesAndHostLives()
{
    storeSettings(m_install, {QStringLiteral("https://srv.example.test"), QStringLiteral("t"), 1});
    QString text;
    // Armed before the call, because caUninstall blocks in the message box's modal loop until the
    // timer answers it.
    answerMessageBox(&text);
    QCOMPARE(m_caUninstall(wide(m_install).c_str()), 5);
    QCOMPARE(text, QStringLiteral("Gui plugin: %1 not found.").arg(m_install + QStringLiteral("/Gui.so")));
}

void QorUninstallerTest::realDialogEndToEnd()
{
    storeSettings(m_install, {QStringLiteral("https://srv.example.test"), QStringLiteral("t"), 1});
    // Placed where caUninstall looks for the plugin, install/Gui.so, as the missing-GUI test's
    // message shows.
    QVERIFY(QFile::copy(AGENT_BIN_DIR "/Gui.so", m_install + QStringLiteral("/Gui.so")));

    QStringList steps;
    QTimer *driver = new QTimer;
    // Ticks are ignored until the dialog and its edPassword and btnContinue children exist. The
    // first such tick enters the wrong-case "SECRET-1" and clicks. The next records whether the
    // error dialog is visible, closes it, enters the right password and stops the driver. steps
    // keeps that order for the final comparison.
    connect(driver, &QTimer::timeout, [&steps, driver] {
        QWidget *dialog = visibleTopLevel(QStringLiteral("OrskPasswordDialog"));
        if (!dialog)
            return;
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("edPassword"));
        auto *button = dialog->findChild<QPushButton *>(QStringLiteral("btnContinue"));
        if (!edit || !button)
            return;
        if (steps.isEmpty()) {
            edit->setText(QStringLiteral("SECRET-1"));
            button->click();
            steps << QStringLiteral("wrong");
        } else if (steps.size() == 1) {
            QWidget *error = visibleTopLevel(QStringLiteral("ErrorMessageDialog"));
            steps << (error ? QStringLiteral("error shown") : QStringLiteral("no error"));
            if (error)
                error->close();
            edit->setText(QStringLiteral("Secret-1"));
            button->click();
            driver->deleteLater();
        }
    });
    driver->start(20);

    QCOMPARE(m_caUninstall(wide(m_install).c_str()), 0);
    QCOMPARE(steps, (QStringList{"wrong", "error shown"}));
    QVERIFY(!visibleTopLevel(QStringLiteral("OrskPasswordDialog")));
}

QTEST_MAIN(QorUninstallerTest)
#include "quninstallertest.moc"
