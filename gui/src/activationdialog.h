/*
 * Declares the enrolment dialog: typed accessors for host, port and token, one dialogEvent signal
 * for every outcome, and private slots that turn buttons, keys, field changes and the paste
 * shortcut into that signal.
 */
#pragma once

#include "basedialog.h"
#include "iactivationdialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

// Enrolment: host, port and token, typed or pasted from a copied enrolment
// link with Ctrl+Shift+V. Only reports; the receiver checks what it reads.
class ActivationDialog : public BaseDialog, public virtual IActivationDialog
{
    Q_OBJECT

public:
    explicit ActivationDialog(QWidget* parent = nullptr);
    ~ActivationDialog() override;

    QString getServerUrl() override;
    void setServerUrl(const QString& url) override;
    QString getToken() override;
    void setToken(const QString& token) override;

signals:
    // The only output; none of the dialog's slots hides or closes the window.
    void dialogEvent(IActivationDialog* pSender, IActivationDialog::TEvent eventType);

private slots:
    void toggleStep();
    void doEnableOk();
    void goToRegistration();
    void accept() override;
    void reject() override;
    void slClose();
    void slActivate();
    void slPasteEnrollDataFromClipboard();

private:
    void setupUi();
    void retranslateUi();

    QLabel* background = nullptr;
    QLabel* content = nullptr;
    QLabel* preContent = nullptr;
    QPushButton* btnClose = nullptr;
    QLabel* lblAppName = nullptr;
    QLabel* lblToDo = nullptr;
    QLabel* lblVeltanLogo = nullptr;
    QLabel* iconLorrim = nullptr;
    QLabel* label = nullptr;
    QLabel* lblPreContentText = nullptr;
    QPushButton* btnCancel = nullptr;
    QLineEdit* edHost = nullptr;
    QPushButton* btnActivateNow = nullptr;
    // Shows "Host:", while lblUsername_2 shows "Port:" and lblUserPass "Token:".
    QLabel* lblUsername = nullptr;
    QLineEdit* edToken = nullptr;
    QLabel* lblUserPass = nullptr;
    QLabel* lblUsername_2 = nullptr;
    QLabel* lblTodo_2 = nullptr;
    // Holds the port as text; getServerUrl accepts only 1 to 65535.
    QLineEdit* edPort = nullptr;
    QLabel* lblType = nullptr;
};
