/*
 * Test doubles for the GUI facade and the two dialogs the uninstaller uses, recording what it does
 * to them instead of drawing anything. FakeGui creates the password and error dialogs lazily on
 * first request and owns them; the delete methods count deletions, and the attach methods connect
 * the caller's slot to a dialog's dialogEvent signal only if that dialog already exists. A test
 * calls FakePasswordDialog::answer to play the user's input, which sets the password and then
 * emits the signal to any attached slot. Every other dialog getter returns null and its delete and
 * attach methods return false.
 */
#pragma once

#include "guiinterface.h"
#include "ierrormessagedialog.h"
#include "iorskpassworddialog.h"

#include <QObject>
#include <QStringList>

// Dialogs and a dialog facade that record what the uninstaller does with
// them and let a test report the user's answers.
class FakePasswordDialog : public QObject, public IOrskPasswordDialog
{
    Q_OBJECT
public:
    void setModal(const bool &) override {}
    void show() override { shown = true; }
    void hide() override { shown = false; }
    void done(int) override {}
    // Returns at once without a modal loop, so code under test never blocks on it.
    int exec() override { return 0; }
    void applyRatio(float) override {}
    QString getPassword() override { return password; }
    void setPassword(const QString &value) override { password = value; }

    // The entry is stored before emitting so a slot that calls getPassword during the signal
    // already sees it; omitting entry clears the password.
    void answer(IOrskPasswordDialog::TEvent event, const QString &entry = QString())
    {
        password = entry;
        emit dialogEvent(this, event);
    }

    // Set by show and cleared by hide, so a test can check visibility after each step.
    bool shown = false;
    QString password;

signals:
    void dialogEvent(IOrskPasswordDialog *pSender, IOrskPasswordDialog::TEvent eventType);
};

class FakeErrorDialog : public QObject, public IErrorMessageDialog
{
    Q_OBJECT
public:
    // Records the value so a test can check whether the error dialog was made modal.
    void setModal(const bool &value) override { modal = value; }
    void show() override { shown = true; }
    void hide() override { shown = false; }
    void done(int) override {}
    int exec() override { return 0; }
    void applyRatio(float) override {}
    QString getText() override { return text; }
    void setText(const QString &value) override { text = value; }

    bool shown = false;
    bool modal = false;
    QString text;

signals:
    // The fake itself has no method that emits this signal.
    void dialogEvent(IErrorMessageDialog *pSender, IErrorMessageDialog::TEvent eventType);
};

class FakeGui : public GuiInterface
{
public:
    // Deletes whichever dialogs are still alive; the delete methods null the pointers, so nothing
    // is freed twice.
    ~FakeGui() override
    {
        delete password;
        delete error;
    }

    void setRatio(float) override {}
    // A fixed ratio of 1 keeps scaling arithmetic in the code under test neutral.
    float getRatio() const override { return 1.0f; }

    IAboutDialog *getAboutDialogInstance() override { return nullptr; }
    bool deleteAboutDialogInstance() override { return false; }
    bool attachAboutDialogEventHandler(const QObject *, const char *) override { return false; }
    IActivationDialog *getActivationDialogInstance() override { return nullptr; }
    bool deleteActivationDialogInstance() override { return false; }
    bool attachActivationDialogEventHandler(const QObject *, const char *) override { return false; }
    IAcceptMessageDialog *getAcceptMessageDialogInstance() override { return nullptr; }
    bool deleteAcceptMessageDialogInstance() override { return false; }
    bool attachAcceptMessageDialogEventHandler(const QObject *, const char *) override { return false; }

    IErrorMessageDialog *getErrorMessageDialogInstance() override
    {
        // Created on first request and returned unchanged on later calls until deleted.
        if (!error)
            error = new FakeErrorDialog;
        return error;
    }
    bool deleteErrorMessageDialogInstance() override
    {
        if (!error)
            return false;
        delete error;
        error = nullptr;
        // Counts successful deletions only; deleting when no dialog exists returns false and
        // leaves the count unchanged.
        ++errorDeleted;
        return true;
    }
    bool attachErrorMessageDialogEventHandler(const QObject *receiver, const char *slot) override
    {
        // Fails when the dialog has not been requested yet; the old-style signature text must
        // match the signal declaration exactly, or connect returns false at runtime.
        return error && QObject::connect(error, SIGNAL(dialogEvent(IErrorMessageDialog*,IErrorMessageDialog::TEvent)),
                                         receiver, slot);
    }

    IProgressDialog *getProgressDialogInstance() override { return nullptr; }
    bool deleteProgressDialogInstance() override { return false; }
    bool attachProgressDialogEventHandler(const QObject *, const char *) override { return false; }
    IAuthorizationDialog *getAuthorizationDialogInstance() override { return nullptr; }
    bool deleteAuthorizationDialogInstance() override { return false; }
    bool attachAuthorizationDialogEventHandler(const QObject *, const char *) override { return false; }

    IOrskPasswordDialog *getOrskPasswordDialogInstance() override
    {
        if (!password)
            password = new FakePasswordDialog;
        return password;
    }
    bool deleteOrskPasswordDialogInstance() override
    {
        // Same rules as the error dialog: false and no count when nothing exists.
        if (!password)
            return false;
        delete password;
        password = nullptr;
        ++passwordDeleted;
        return true;
    }
    bool attachOrskPasswordDialogEventHandler(const QObject *receiver, const char *slot) override
    {
        // Requires getOrskPasswordDialogInstance first, otherwise the slot is never connected and
        // answer reaches no one.
        return password
               && QObject::connect(password, SIGNAL(dialogEvent(IOrskPasswordDialog*,IOrskPasswordDialog::TEvent)),
                                   receiver, slot);
    }

    IOptionDialog *getOptionDialogInstance() override { return nullptr; }
    bool deleteOptionDialogInstance() override { return false; }
    bool attachOptionDialogEventHandler(const QObject *, const char *) override { return false; }
    IRebootDialog *getRebootDialogInstance() override { return nullptr; }
    bool deleteRebootDialogInstance() override { return false; }
    bool attachRebootDialogEventHandler(const QObject *, const char *) override { return false; }
    IEnterPasswordDialog *getEnterPasswordDialogInstance() override { return nullptr; }
    bool deleteEnterPasswordDialogInstance() override { return false; }
    bool attachEnterPasswordDialogEventHandler(const QObject *, const char *) override { return false; }
    IServiceDeskTicketDialog *getServiceDeskTicketDialogInstance() override { return nullptr; }
    bool deleteServiceDeskTicketDialogInstance() override { return false; }
    bool attachServiceDeskTicketDialogEventHandler(const QObject *, const char *) override { return false; }
    IRemoteConnectionDialog *getRemoteConnectionDialogInstance() override { return nullptr; }
    bool deleteRemoteConnectionDialogInstance() override { return false; }
    bool attachRemoteConnectionDialogEventHandler(const QObject *, const char *) override { return false; }

    FakePasswordDialog *password = nullptr;
    FakeErrorDialog *error = nullptr;
    // Deletion counters let a test check that the uninstaller released each dialog exactly as
    // often as expected.
    int passwordDeleted = 0;
    int errorDeleted = 0;
};
