/*
 * Declares the credentials dialog, which realises IEnterPasswordDialog on top of BaseDialog.
 * Setters fill the fields and getters read them, the rights and mode setters keep the two choices
 * consistent, and user actions come out only as dialogEvent. accept and reject are overridden as
 * private slots, so keyboard and close requests go through the same signal instead of closing the
 * window.
 */
#pragma once

#include "basedialog.h"
#include "ienterpassworddialog.h"

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// Credentials before a protected change: an administrator login or the
// agent's custom password, as the management rights allow. Reports only;
// the receiver verifies. Holds the caller's pending payload meanwhile.
class EnterPasswordDialog : public BaseDialog, public virtual IEnterPasswordDialog
{
    Q_OBJECT

public:
    // Even with a parent the dialog remains a separate top-level window.
    explicit EnterPasswordDialog(QWidget* parent = nullptr);
    ~EnterPasswordDialog() override;

    int getManagementRights() override;
    void setManagementRights(int rights) override;
    bool isCustomPasswordMode() override;
    void setCustomPasswordMode(bool custom) override;
    QString getDomain() override;
    void setDomain(const QString& domain) override;
    QString getLogin() override;
    void setLogin(const QString& login) override;
    QString getAdministratorPassword() override;
    void setAdministratorPassword(const QString& password) override;
    QString getCustomPassword() override;
    void setCustomPassword(const QString& password) override;
    // Borrowed pointer; ownership stays with the dialog.
    IUserData* getUserData() override;
    // Takes ownership; handing back the very pointer already held is tolerated and changes
    // nothing.
    void setUserData(std::unique_ptr<IUserData> data) override;

signals:
    // The sender is passed so one receiver can serve several dialogs; this dialog emits EVENT_OK,
    // EVENT_CANCEL or EVENT_CLOSE.
    void dialogEvent(IEnterPasswordDialog* pSender, IEnterPasswordDialog::TEvent eventType);

private slots:
    void onOkClicked();
    void onCancelClicked();
    void onCloseClicked();
    void accept() override;
    void reject() override;

private:
    void setupUi();
    void retranslateUi();
    void updateControls();

    // 2 means both choices allowed, the same value as kRightsBoth in the source file.
    int managementRights = 2;
    std::unique_ptr<IUserData> userData;

    // Non-owning: every widget is a child of the dialog and is deleted with it.
    QLabel* background = nullptr;
    QLabel* content = nullptr;
    QLabel* preContent = nullptr;
    QLabel* labelTitle = nullptr;
    QLabel* orskLogo = nullptr;
    QLabel* lblVeltanLogo = nullptr;
    QLabel* lblAppName = nullptr;
    QLabel* labelDescription = nullptr;
    QPushButton* buttonCancel = nullptr;
    QRadioButton* radioButtonComputerAdministrator = nullptr;
    QRadioButton* radioButtonOrskModeAccess = nullptr;
    QLabel* labelDomain = nullptr;
    QLineEdit* editDomain = nullptr;
    QLabel* labelLogin = nullptr;
    QLineEdit* editLogin = nullptr;
    QLineEdit* editAdministratorPassword = nullptr;
    QLabel* labelPasswordAdministrator = nullptr;
    QLineEdit* editOrskPassword = nullptr;
    QLabel* labelPasswordOrsk = nullptr;
    QPushButton* buttonOk = nullptr;
    QLabel* lblType = nullptr;
};
