#pragma once

#include "guiinterface.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QDialog;

// The dialog plug-in: one live instance of each dialog at most, created on
// request with the common style sheet and the display ratio, never shown
// by the plug-in itself. The dialogs have no parent; the registry does not
// own them, they go only through the delete operations.
class Gui : public QObject, public GuiInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID GuiInterface_iid FILE "gui.json")
    Q_INTERFACES(GuiInterface)

public:
    explicit Gui(QObject* parent = nullptr);
    ~Gui() override;

    void setRatio(float ratio) override;
    float getRatio() const override;

    IAboutDialog* getAboutDialogInstance() override;
    bool deleteAboutDialogInstance() override;
    bool attachAboutDialogEventHandler(const QObject* receiver, const char* slot) override;

    IActivationDialog* getActivationDialogInstance() override;
    bool deleteActivationDialogInstance() override;
    bool attachActivationDialogEventHandler(const QObject* receiver, const char* slot) override;

    IAcceptMessageDialog* getAcceptMessageDialogInstance() override;
    bool deleteAcceptMessageDialogInstance() override;
    bool attachAcceptMessageDialogEventHandler(const QObject* receiver, const char* slot) override;

    IErrorMessageDialog* getErrorMessageDialogInstance() override;
    bool deleteErrorMessageDialogInstance() override;
    bool attachErrorMessageDialogEventHandler(const QObject* receiver, const char* slot) override;

    IProgressDialog* getProgressDialogInstance() override;
    bool deleteProgressDialogInstance() override;
    bool attachProgressDialogEventHandler(const QObject* receiver, const char* slot) override;

    IAuthorizationDialog* getAuthorizationDialogInstance() override;
    bool deleteAuthorizationDialogInstance() override;
    bool attachAuthorizationDialogEventHandler(const QObject* receiver, const char* slot) override;

    IOrskPasswordDialog* getOrskPasswordDialogInstance() override;
    bool deleteOrskPasswordDialogInstance() override;
    bool attachOrskPasswordDialogEventHandler(const QObject* receiver, const char* slot) override;

    IOptionDialog* getOptionDialogInstance() override;
    bool deleteOptionDialogInstance() override;
    bool attachOptionDialogEventHandler(const QObject* receiver, const char* slot) override;

    IRebootDialog* getRebootDialogInstance() override;
    bool deleteRebootDialogInstance() override;
    bool attachRebootDialogEventHandler(const QObject* receiver, const char* slot) override;

    IEnterPasswordDialog* getEnterPasswordDialogInstance() override;
    bool deleteEnterPasswordDialogInstance() override;
    bool attachEnterPasswordDialogEventHandler(const QObject* receiver, const char* slot) override;

    IServiceDeskTicketDialog* getServiceDeskTicketDialogInstance() override;
    bool deleteServiceDeskTicketDialogInstance() override;
    bool attachServiceDeskTicketDialogEventHandler(const QObject* receiver, const char* slot) override;

    IRemoteConnectionDialog* getRemoteConnectionDialogInstance() override;
    bool deleteRemoteConnectionDialogInstance() override;
    bool attachRemoteConnectionDialogEventHandler(const QObject* receiver, const char* slot) override;

private:
    // The live instance of dialog class D, created (styled, scaled, hidden)
    // when absent.
    template <class D> D* instance();
    // The live instance of dialog class D, or null.
    template <class D> D* existing() const;
    template <class D> bool remove();
    template <class D> bool attach(const char* signal, const QObject* receiver, const char* slot);

    void assignStyleSheet(QDialog* dialog);
    void assignTranslations();

    // Class name -> live instance. Guarded, so a dialog destroyed behind
    // the registry's back is created anew instead of being used.
    QHash<QString, QPointer<QObject>> m_dialogs;
    std::unique_ptr<QString> m_styleSheet;
    float m_ratio = 1.0f;
};
