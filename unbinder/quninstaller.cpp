/*
 * Decides whether an uninstall may proceed, asking for the agent password through a dialog plug-in
 * only when the settings require it. The constructor loads the folder's settings and caches the
 * password; check() either settles m_result at once or shows the dialog and sets m_asking; exec()
 * then runs a local event loop until a dialog slot calls finish(). Dialogs come from the loaded
 * GuiInterface, and releaseDialogs() deletes them on exec() and on destruction.
 */
#include "quninstaller.h"

#include "accounts.h"
#include "databasemanager.h"
#include "guiinterface.h"
#include "guilibraryname.h"
#include "isettings.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPluginLoader>
#include <QScreen>

// By default the static loadGui finds the plug-in and the accounts layer answers the administrator
// question; the setters replace either.
QorUninstaller::QorUninstaller(QObject *parent, const QString &dir)
    : QObject(parent)
    , m_dir(dir)
    , m_guiLoader(&QorUninstaller::loadGui)
    , m_adminCheck([] { return Platform::Accounts::currentUserIsAdministrator(); })
{
    {
        // The manager exists only inside this block; the reload that follows makes later reads
        // come from dir's database rather than from an earlier load.
        Orm::DatabaseManager manager(dir);
        manager.open();
    }
    Utils::reloadSettings();
    Utils::ISettings *settings = Utils::settings();
    // Read now: the connection closes when the call ends.
    m_password = settings->getKeepAliveSettings();
}

QorUninstaller::~QorUninstaller()
{
    releaseDialogs();
}

void QorUninstaller::check()
{
    Utils::ISettings *settings = Utils::settings();
    const QString url = settings->getUrl();
    // The token is read only when a URL is set.
    const QString token = url.isEmpty() ? QString() : settings->getToken();
    if (url.isEmpty() || token.isEmpty()) {
        m_result = ResultAllowed;
        return;
    }
    const int mode = settings->getKeepAliveMethod();
    if (mode == 0 || mode == 2) {
        // A null administrator check counts as "not an administrator".
        if (m_adminCheck && m_adminCheck()) {
            m_result = ResultAllowed;
            return;
        }
        if (mode == 0) {
            qInfo("Uninstall refused: the calling process is not an administrator");
            m_result = ResultNotConfirmed;
            return;
        }
    }

    // The password dialog needs widgets, so a QCoreApplication or a QGuiApplication alone refuses
    // here.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        qWarning("The agent password cannot be asked without a widget application");
        m_result = ResultNotConfirmed;
        return;
    }
    m_gui = m_guiLoader ? m_guiLoader(m_dir) : nullptr;
    if (!m_gui) {
        m_result = ResultNotConfirmed;
        return;
    }
    IOrskPasswordDialog *dialog = m_gui->getOrskPasswordDialogInstance();
    if (!dialog) {
        m_result = ResultNotConfirmed;
        return;
    }
    m_gui->attachOrskPasswordDialogEventHandler(
        this, SLOT(slDialogUninstallConfirmationFinished(IOrskPasswordDialog*,IOrskPasswordDialog::TEvent)));
    dialog->show();
    // Set only once the dialog is up; every early return above leaves it false, so exec() returns
    // at once.
    m_asking = true;
}

int QorUninstaller::exec()
{
    // Without a prior check() this returns the initial ResultNotConfirmed (5).
    if (m_result != ResultAllowed && m_asking)
        m_loop.exec();
    releaseDialogs();
    return m_result;
}

int QorUninstaller::checkPassword(const QString &entry) const
{
    // An empty entry never matches, even when the stored password is empty.
    if (entry.isEmpty())
        return PasswordEmpty;
    // Exact and case-sensitive, in time independent of where they differ.
    const int length = qMax(entry.size(), m_password.size());
    // Unequal lengths start the difference at 1, so "ab" against "abc" is wrong even when padding
    // would hide it; for "abc" against "abd", 'c' ^ 'd' = 7 makes it wrong.
    ushort difference = entry.size() == m_password.size() ? 0 : 1;
    for (int i = 0; i < length; ++i) {
        const ushort a = i < entry.size() ? entry.at(i).unicode() : 0;
        const ushort b = i < m_password.size() ? m_password.at(i).unicode() : 0;
        difference |= ushort(a ^ b);
    }
    return difference == 0 ? PasswordMatch : PasswordWrong;
}

void QorUninstaller::finish(int result)
{
    // The only place m_asking is cleared and exec()'s loop is ended.
    m_result = result;
    m_asking = false;
    m_loop.exit(0);
}

void QorUninstaller::slDialogUninstallConfirmationFinished(IOrskPasswordDialog *pDialog,
                                                           IOrskPasswordDialog::TEvent event)
{
    if (event == IOrskPasswordDialog::EVENT_CLOSE) {
        if (m_gui)
            m_gui->deleteOrskPasswordDialogInstance();
        finish(ResultNotConfirmed);
        return;
    }
    // Any other event is ignored and the dialog stays open.
    if (event != IOrskPasswordDialog::EVENT_CONTINUE || !pDialog)
        return;
    const int check = checkPassword(pDialog->getPassword());
    if (check == PasswordMatch) {
        finish(ResultAllowed);
    } else if (check == PasswordWrong && m_gui) {
        IErrorMessageDialog *error = m_gui->getErrorMessageDialogInstance();
        if (!error)
            return;
        m_gui->attachErrorMessageDialogEventHandler(
            this, SLOT(slErrorMessageDialogFinished(IErrorMessageDialog*,IErrorMessageDialog::TEvent)));
        error->setText(tr("Sorry, password is not correct!"));
        error->setModal(true);
        error->show();
    }
}

void QorUninstaller::slErrorMessageDialogFinished(IErrorMessageDialog *, IErrorMessageDialog::TEvent)
{
    if (m_gui)
        m_gui->deleteErrorMessageDialogInstance();
}

// Called from exec() and the destructor; the posted-event flush carries out pending deferred
// deletions now, before the application can go away.
void QorUninstaller::releaseDialogs()
{
    if (!m_gui)
        return;
    // No dialog of ours outlives the call (nor the application it made).
    m_gui->deleteErrorMessageDialogInstance();
    m_gui->deleteOrskPasswordDialogInstance();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void QorUninstaller::failGuiLoad(const QString &text)
{
    qDebug().noquote() << text;
    // The modal box blocks until the user presses OK.
    QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
    box.setModal(true);
    box.exec();
}

GuiInterface *QorUninstaller::loadGui(const QString &dir)
{
    // Only the installation folder: never a library from the working folder.
    const QString path = QDir(dir).absolutePath() + QDir::separator() + guiLibraryName(QStringLiteral("Gui"));
    if (!QFileInfo::exists(path)) {
        failGuiLoad(tr("Gui plugin: %1 not found.").arg(path));
        return nullptr;
    }
    // The plug-in stays loaded after this loader goes out of scope, since destroying a
    // QPluginLoader does not unload it.
    QPluginLoader loader(path);
    QObject *instance = loader.instance();
    if (!instance) {
        failGuiLoad(loader.errorString());
        return nullptr;
    }
    GuiInterface *gui = qobject_cast<GuiInterface *>(instance);
    if (!gui) {
        failGuiLoad(tr("Loaded plugin: %1 is not instance of GuiInterface.").arg(path));
        return nullptr;
    }
    const QScreen *screen = QGuiApplication::primaryScreen();
    // 96 dpi gives 1.0 and 144 dpi gives 1.5; with no screen the ratio is 1.0.
    gui->setRatio(screen ? float(screen->logicalDotsPerInchX() / 96.0) : 1.0f);
    return gui;
}
