/*
 * Declares the options window, which implements IOptionDialog on top of BaseDialog and reports
 * user actions only through dialogEvent. The accessor overrides read and write widget state
 * directly, while the private slots turn clicks and key presses into EVENT_SAVE, EVENT_CLOSE or
 * EVENT_DEACTIVATE. optionsValid is the one check shared by doValidateOptions, which enables Save,
 * and accept, which handles Return.
 */
#pragma once

#include "basedialog.h"
#include "ioptiondialog.h"

class QCheckBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpacerItem;
class QSpinBox;
class QWidget;

// The options window. Save is enabled only while the proxy settings are
// complete (a host, and a login when authentication is on); Return and
// Enter follow the same rule.
class OptionDialog : public BaseDialog, public virtual IOptionDialog
{
    Q_OBJECT

public:
    explicit OptionDialog(QWidget* parent = nullptr);
    ~OptionDialog() override;

    bool isShowTrayIcon() override;
    void setShowTrayIcon(const bool& show) override;
    bool isAutoUpdate() override;
    void setAutoUpdate(const bool& enabled) override;
    void setAutoUpdateHidden(const bool& hidden) override;
    bool isUseProxy() override;
    void setUseProxy(const bool& use) override;
    QString getProxyHost() override;
    void setProxyHost(const QString& host) override;
    quint16 getProxyPort() override;
    void setProxyPort(const quint16& port) override;
    bool isUseProxyAuthorization() override;
    void setUseProxyAuthorization(const bool& use) override;
    QString getProxyUser() override;
    void setProxyUser(const QString& user) override;
    QString getProxyPassword() override;
    void setProxyPassword(const QString& password) override;
    void setDeactivateVisible(const bool& visible) override;

signals:
    // The only way the dialog reports Save, Close or Deactivate; the receiver tells dialogs apart
    // by pSender and acts on eventType.
    void dialogEvent(IOptionDialog* pSender, IOptionDialog::TEvent eventType);

private slots:
    void slDeactivateAccount();
    void slSave();
    void slClose();
    void doValidateOptions();
    // Overridden as private slots so that Return and Escape go through validation and the event
    // report instead of closing the dialog.
    void accept() override;
    void reject() override;

private:
    void setupUi();
    void retranslateUi();
    // Const and free of side effects, so both the Save-enabling slot and accept can call it.
    bool optionsValid() const;

    QPushButton* btnClose = nullptr;
    QLabel* content = nullptr;
    QLabel* background = nullptr;
    QLabel* lblAppName = nullptr;
    QLabel* lblVeltanLogo = nullptr;
    QPushButton* btnSave = nullptr;
    QPushButton* btnCancel = nullptr;
    QGroupBox* proxyGroupBox = nullptr;
    QLabel* lblProxyAdress = nullptr;
    QLineEdit* edtAdress = nullptr;
    QLabel* lblProxyPort = nullptr;
    QSpinBox* spnbxPort = nullptr;
    QGroupBox* proxyAuthGroupBox = nullptr;
    QLineEdit* edtProxyLogin = nullptr;
    QLabel* lblProxyLogin = nullptr;
    QLabel* lblProxyPassword = nullptr;
    QLineEdit* edtProxyPassword = nullptr;
    QCheckBox* chkShowIcon = nullptr;
    QCheckBox* chkAutoUpdate = nullptr;
    QWidget* horizontalLayoutWidget = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QPushButton* btnDeactivateLorrim = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QLabel* lblType = nullptr;
};
