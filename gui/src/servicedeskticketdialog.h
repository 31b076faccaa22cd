/*
 * Declares the ticket form behind the IServiceDeskTicketDialog interface. The getters and setters
 * read and fill the widgets, while done() and reject() route the standard dialog endings through
 * the form's own checks. dialogEvent carries each submit or close to the receiver, with the dialog
 * as sender.
 */
#pragma once

#include "basedialog.h"
#include "iservicedeskticketdialog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLabelEx;
class QLineEdit;
class QPushButton;
class QTextEdit;

// The service-desk ticket form. Submit is enabled only for a complete
// form; closing an edited form asks before its contents are given up.
class ServiceDeskTicketDialog : public BaseDialog, public virtual IServiceDeskTicketDialog
{
    Q_OBJECT

public:
    explicit ServiceDeskTicketDialog(QWidget* parent = nullptr);
    ~ServiceDeskTicketDialog() override;

    QString getSubject() override;
    void setSubject(const QString& subject) override;
    int getDepartmentIndex() override;
    QString getDepartmentText() override;
    void setDepartmentText(const QString& text) override;
    void setDepartments(const QStringList& departments) override;
    int getPriorityIndex() override;
    QString getPriorityText() override;
    void setPriorityText(const QString& text) override;
    void setPriorities(const QStringList& priorities) override;
    QString getIssueDetails() override;
    void setIssueDetails(const QString& details) override;
    bool isIncludeDeviceData() override;
    void setIncludeDeviceData(bool include) override;
    int getSubjectMaxLength() override;
    void setSubjectMaxLength(int length) override;
    int getDetailsMaxLength() override;
    void setDetailsMaxLength(int length) override;

    // Accepting (result 1) is carried out only for a valid form.
    void done(int result) override;

signals:
    // Sent with EVENT_SUBMIT or EVENT_CLOSE; sending it does not hide the dialog.
    void dialogEvent(IServiceDeskTicketDialog* pSender, IServiceDeskTicketDialog::TEvent eventType);

protected:
    // Handles the cancel key; every other key goes to BaseDialog.
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void slSubmit();
    void slClose();
    void slIssueDetailsTextChanged();
    // A slot so that field signals can run it; done() uses its result.
    bool validate();
    void reject() override;

private:
    void setupUi();
    void retranslateUi();

    // Set by any validation while the form is visible and cleared only by choosing Discard; while
    // it is set, closing asks first.
    bool changed = false;
    // Limit for the details in UTF-16 units, where 0 means none.
    int detailsMaxLength = 0;

    QLabel* background = nullptr;
    QLabel* content = nullptr;
    QPushButton* btnClose = nullptr;
    QLabel* lblVeltanLogo = nullptr;
    QLabel* lblAppName = nullptr;
    QLabel* lblType = nullptr;
    QLabel* lbTitle = nullptr;
    QLabel* lbSubject = nullptr;
    QLineEdit* edSubject = nullptr;
    QLabel* lbDepartment = nullptr;
    QComboBox* cbDepartment = nullptr;
    QLabel* lbPriorityLevel = nullptr;
    QComboBox* cbPriorityLevel = nullptr;
    QLabel* lbIssueDetails = nullptr;
    QTextEdit* txIssueDetails = nullptr;
    QCheckBox* ckIncludeDeviceData = nullptr;
    QLabelEx* lbIncludeDeviceDataText = nullptr;
    QLabel* lbAdditionalMetricsNoteText = nullptr;
    QPushButton* bnSubmit = nullptr;
    QPushButton* bnCancel = nullptr;
};
