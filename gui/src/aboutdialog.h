#pragma once

#include "basedialog.h"
#include "iaboutdialog.h"

class QLabel;
class QPushButton;
class QWidget;

// The about box. OK, the close button, Return and a close request report
// a close and leave hiding to the receiver. The values shown come from the
// agent service and are shown as plain text.
class AboutDialog : public BaseDialog, public virtual IAboutDialog
{
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

    QString getUpdateText() override;
    void setUpdateText(const QString& text) override;
    QString getVersion() override;
    void setVersion(const QString& version) override;
    QString getCopyright() override;
    void setCopyright(const QString& text) override;
    QString getServer() override;
    void setServer(const QString& server) override;
    QString getLastCommunicationTime() override;
    void setLastCommunicationTime(QString time) override;

    // Restored, activated, raised and shown.
    void show() override;

signals:
    void dialogEvent(IAboutDialog* pSender, IAboutDialog::TEvent eventType);

private slots:
    void slLinkClick();
    void slButtonUpdateClick();
    void slClose();
    void accept() override;
    void reject() override;

private:
    void setupUi();
    void retranslateUi();

    QLabel* background = nullptr;
    QPushButton* btnClose = nullptr;
    QLabel* content = nullptr;
    QLabel* lblAppName = nullptr;
    QLabel* label = nullptr;
    QLabel* lblLogo = nullptr;
    QLabel* lblVeltanImage = nullptr;
    QPushButton* btnOk = nullptr;
    QLabel* lblCopyright = nullptr;
    QLabel* lblAllRightsReserved = nullptr;
    QPushButton* btnUpdateNow = nullptr;
    QWidget* rowsWidget = nullptr;
    QLabel* lblVersion = nullptr;
    QLabel* lblVersionNumber = nullptr;
    QLabel* lblAllRightsReserved_2 = nullptr;
    QLabel* lblLastVersion = nullptr;
    QLabel* lblWebSite = nullptr;
    QLabel* lblWebSiteLink = nullptr;
    QLabel* label_2 = nullptr;
    QLabel* label_3 = nullptr;
    QLabel* pylo_server = nullptr;
    QLabel* last_communication_time = nullptr;
    QLabel* lblType = nullptr;
};
