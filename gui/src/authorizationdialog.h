/*
 * Declares the login dialog: accessors for the user name and password, one dialogEvent signal for
 * each outcome, and private slots for button state, field icons, and keyboard and window requests.
 */
#pragma once

#include "basedialog.h"
#include "iauthorizationdialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

// Login of the online account: user name and password. Login needs a
// password; the "forgot" link is only reported.
class AuthorizationDialog : public BaseDialog, public virtual IAuthorizationDialog
{
    Q_OBJECT

public:
    explicit AuthorizationDialog(QWidget* parent = nullptr);
    ~AuthorizationDialog() override;

    QString getLogin() override;
    void setLogin(const QString& login) override;
    QString getPassword() override;
    void setPassword(const QString& password) override;

signals:
    // Carries the login, close and web-link reports; none of the dialog's slots hides the window
    // itself.
    void dialogEvent(IAuthorizationDialog* pSender, IAuthorizationDialog::TEvent eventType);

private slots:
    void doEnableOk();
    void goToWeb();
    void doShowEmailIcon();
    void doShowPasswordIcon();
    void accept() override;
    void reject() override;
    void slClose();
    void slLogin();

private:
    void setupUi();
    void retranslateUi();

    QLabel* background = nullptr;
    QLabel* content = nullptr;
    QLabel* preContent = nullptr;
    QLabel* lblAppName = nullptr;
    QLabel* logo = nullptr;
    QPushButton* btnClose = nullptr;
    QLabel* lblWebLink = nullptr;
    QLabel* lblVeltanLogo = nullptr;
    QPushButton* btnLogin = nullptr;
    QLabel* label_2 = nullptr;
    QLabel* lblTodo = nullptr;
    QLabel* label1 = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* lblUserPass = nullptr;
    QLabel* lblUsername = nullptr;
    // Masked input; whether it is empty controls the Login button.
    QLineEdit* edPassword = nullptr;
    // getLogin and setLogin read and write this field.
    QLineEdit* edEmail = nullptr;
    QLabel* lblType = nullptr;
};
