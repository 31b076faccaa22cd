#pragma once

#include "basedialog.h"
#include "ierrormessagedialog.h"
#include "messagedialogform.h"

// Error message: a picture, the message and Cancel; stays above other
// windows. Its "Try Again" button is part of the form but hidden, so a
// retry is asked for with Return or Enter.
class ErrorMessageDialog : public BaseDialog, public virtual IErrorMessageDialog
{
    Q_OBJECT

public:
    explicit ErrorMessageDialog(QString message, QWidget* parent = nullptr);
    ~ErrorMessageDialog() override;

    QString getText() override;
    void setText(const QString& text) override;

signals:
    void dialogEvent(IErrorMessageDialog* pSender, IErrorMessageDialog::TEvent eventType);

private slots:
    void slClose();
    void slInnerButtonClick();
    void accept() override;
    void reject() override;

private:
    MessageDialogForm m_ui;
};
