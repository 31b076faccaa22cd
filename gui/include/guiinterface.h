#pragma once

#include <QObject>
#include <QtPlugin>

class IAboutDialog;
class IActivationDialog;
class IAcceptMessageDialog;
class IErrorMessageDialog;
class IProgressDialog;
class IAuthorizationDialog;
class IOrskPasswordDialog;
class IOptionDialog;
class IRebootDialog;
class IEnterPasswordDialog;
class IServiceDeskTicketDialog;
class IRemoteConnectionDialog;

// Facade of the dialog plug-in. It keeps at most one live instance of each
// dialog, creates it on first request (styled and scaled, not shown),
// connects the caller's slot to the dialog's dialogEvent signal and deletes
// the instance on request.
//
// attach<X>DialogEventHandler takes a slot in Qt's string form, for example
// SLOT(slDone(IProgressDialog*,IProgressDialog::TEvent)); it returns false
// when the dialog has no live instance or the same connection exists.
//
// The order of the operations is the layout callers are compiled against:
// append, never reorder.
class GuiInterface
{
public:
    virtual ~GuiInterface() {}

    virtual void setRatio(float ratio) = 0;
    virtual float getRatio() const = 0;

    virtual IAboutDialog* getAboutDialogInstance() = 0;
    virtual bool deleteAboutDialogInstance() = 0;
    virtual bool attachAboutDialogEventHandler(const QObject* receiver, const char* slot) = 0;

    virtual IActivationDialog* getActivationDialogInstance() = 0;
    virtual bool deleteActivationDialogInstance() = 0;
    virtual bool attachActivationDialogEventHandler(const QObject* receiver, const char* slot) = 0;

    virtual IAcceptMessageDialog* getAcceptMessageDialogInstance() = 0;
    virtual bool deleteAcceptMessageDialogInstance() = 0;
    virtual bool attachAcceptMessageDialogEventHandler(const QObject* receiver, const char* slot) = 0;

    virtual IErrorMessageDialog* getErrorMessageDialogInstance() = 0;
    virtual bool deleteErrorMessageDialogInstance() = 0;
    virtual bool attachErrorMessageDialogEventHandler(const QObject* receiver, const char* slot) = 0;

    virtual IProgressDialog* getProgressDialogInstance() = 0;
    virtual bool deleteProgressDialogInstance() = 0;
    virtual bool attachProgressDialogEventHandler(const QObject* receiver, const char* slot) = 0;

    virtual IAuthorizationDialog* getAuthorizationDialogInstance() = 0;
    virtual bool deleteAuthorizationDialogInstance() = 0;
    virtual bool attachAuthorizationDialogEventHandler(const QObject* receiver, const char* slot) = 0;

    virtual IOrskPasswordDialog* getOrskPasswordDialogInstance() = 0;
    virtual bool deleteOrskPasswordDialogInstance() = 0;
    virtual bool attachOrskPasswordDialogEventHandler(const QObject* receiver, const char* slot) = 0;

    virtual IOptionDialog* getOptionDialogInstance() = 0;
    virtual bool deleteOptionDialogInstance() = 0;
    virtual bool attachOptionDialogEventHandler(const QObject* receiver, const char* slot) = 0;

    virtual IRebootDialog* getRebootDialogInstance() = 0;
    virtual bool deleteRebootDialogInstance() = 0;
    virtual bool attachRebootDialogEventHandler(const QObject* receiver, const char* slot) = 0;

    virtual IEnterPasswordDialog* getEnterPasswordDialogInstance() = 0;
    virtual bool deleteEnterPasswordDialogInstance() = 0;
    virtual bool attachEnterPasswordDialogEventHandler(const QObject* receiver, const char* slot) = 0;

    virtual IServiceDeskTicketDialog* getServiceDeskTicketDialogInstance() = 0;
    virtual bool deleteServiceDeskTicketDialogInstance() = 0;
    virtual bool attachServiceDeskTicketDialogEventHandler(const QObject* receiver, const char* slot) = 0;

    virtual IRemoteConnectionDialog* getRemoteConnectionDialogInstance() = 0;
    virtual bool deleteRemoteConnectionDialogInstance() = 0;
    virtual bool attachRemoteConnectionDialogEventHandler(const QObject* receiver, const char* slot) = 0;
};

#define GuiInterface_iid "com.veltan.BREL.Plugin.GuiInterface"

Q_DECLARE_INTERFACE(GuiInterface, GuiInterface_iid)
