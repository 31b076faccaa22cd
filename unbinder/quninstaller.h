#pragma once

#include "ierrormessagedialog.h"
#include "iorskpassworddialog.h"

#include <QEventLoop>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class GuiInterface;

// Decides whether an uninstall may go ahead: without enrolment it may; with
// the management right "local administrator" an administrator may; with
// "both" an administrator may and anyone else is asked for the agent
// password; with "agent password" (or an unknown mode) everyone is asked.
// The dialog plug-in is loaded from the installation folder only when a
// password must be asked.
class QorUninstaller : public QObject
{
    Q_OBJECT

public:
    enum Result { ResultAllowed = 0, ResultNotConfirmed = 5 };
    enum PasswordCheck { PasswordMatch = 0, PasswordWrong = 1, PasswordEmpty = 4 };

    using GuiLoader = std::function<GuiInterface *(const QString &dir)>;
    using AdminCheck = std::function<bool()>;

    // Opens the settings database of dir and reads the settings afresh.
    QorUninstaller(QObject *parent, const QString &dir);
    ~QorUninstaller() override;

    // Replace how the dialog plug-in is loaded and how administrators are
    // recognised (tests).
    void setGuiLoader(GuiLoader loader) { m_guiLoader = std::move(loader); }
    void setAdministratorCheck(AdminCheck check) { m_adminCheck = std::move(check); }

    // Decides, and shows the password dialog when a password must be asked.
    void check();
    // Runs until the user has decided when a dialog is up; returns result().
    int exec();
    int result() const { return m_result; }
    bool isAsking() const { return m_asking; }
    bool guiLoaded() const { return m_gui != nullptr; }

    int checkPassword(const QString &entry) const;

    // Loads "Gui" from dir (nothing else) and scales it to the screen; on
    // failure shows why and returns null.
    static GuiInterface *loadGui(const QString &dir);

private slots:
    void slDialogUninstallConfirmationFinished(IOrskPasswordDialog *pDialog, IOrskPasswordDialog::TEvent event);
    void slErrorMessageDialogFinished(IErrorMessageDialog *pDialog, IErrorMessageDialog::TEvent event);

private:
    static void failGuiLoad(const QString &text);
    void finish(int result);
    void releaseDialogs();

    QString m_dir;
    GuiInterface *m_gui = nullptr;
    int m_result = ResultNotConfirmed;
    bool m_asking = false;
    QString m_password;
    GuiLoader m_guiLoader;
    AdminCheck m_adminCheck;
    QEventLoop m_loop;
};
