/*
 * Declares the password prompt: BaseDialog supplies the window, IOrskPasswordDialog the accessors
 * the caller uses, and dialogEvent the only report of Continue or Close. The button and key slots
 * are private, so outside code drives the prompt only through show, getPassword and setPassword.
 */
#pragma once

#include "basedialog.h"
#include "iorskpassworddialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

// Asks for the agent's custom password before a protected action (an
// uninstall). Continue needs a password; checking it is the receiver's.
class OrskPasswordDialog : public BaseDialog, public virtual IOrskPasswordDialog
{
    Q_OBJECT

public:
    explicit OrskPasswordDialog(QWidget* parent = nullptr);
    ~OrskPasswordDialog() override;

    QString getPassword() override;
    void setPassword(const QString& password) override;

    // Application-modal, shown and activated.
    void show() override;

signals:
    // pSender lets one receiver serve several prompts; eventType is EVENT_CONTINUE or EVENT_CLOSE
    // in the code shown.
    void dialogEvent(IOrskPasswordDialog* pSender, IOrskPasswordDialog::TEvent eventType);

private slots:
    void doEnableOk();
    void doShowPasswordIcon();
    void accept() override;
    void reject() override;
    void slClose();
    void slContinue();

private:
    void setupUi();
    void retranslateUi();

    QLabel* background = nullptr;
    QLabel* content = nullptr;
    QLabel* preContent = nullptr;
    QLabel* lblAppName = nullptr;
    QLabel* logo = nullptr;
    QLabel* lblVeltanLogo = nullptr;
    QPushButton* btnContinue = nullptr;
    QLabel* label_2 = nullptr;
    QLabel* lblTodo = nullptr;
    QLabel* label1 = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* lblUserPass = nullptr;
    QLineEdit* edPassword = nullptr;
    QLabel* lblType = nullptr;
};
