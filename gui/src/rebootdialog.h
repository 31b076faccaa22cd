#pragma once

#include "basedialog.h"
#include "irebootdialog.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTextEdit;

// The reboot prompt. Every close of the window, Return and Enter included,
// is reported as closed (the caller postpones); the keyboard focus starts
// on "Postpone", so a stray key cannot restart the machine.
class RebootDialog : public BaseDialog, public virtual IRebootDialog
{
    Q_OBJECT

public:
    explicit RebootDialog(QWidget* parent = nullptr);
    ~RebootDialog() override;

    QString getReason() override;
    void setReason(const QString& reason) override;
    int getRemindInterval() override;
    void setRemindInterval(int interval) override;

    // Shown and activated, the focus on "Postpone".
    void show() override;

signals:
    void dialogEvent(IRebootDialog* pSender, IRebootDialog::TEvent event);

public slots:
    void rebootNow();
    void postponeReboot();
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void accept() override;

private:
    void setupUi();
    void retranslateUi();

    QLabel* background = nullptr;
    QLabel* content = nullptr;
    QPushButton* rebootNowButton = nullptr;
    QPushButton* postponeButton = nullptr;
    QComboBox* timeoutComboBox = nullptr;
    QLabel* remindMeInLabel = nullptr;
    QLabel* lblAppName = nullptr;
    QLabel* label = nullptr;
    QTextEdit* rebootReasonLabel = nullptr;
};
