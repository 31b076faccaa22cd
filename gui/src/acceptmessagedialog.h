#pragma once

#include "basedialog.h"
#include "iacceptmessagedialog.h"
#include "messagedialogform.h"

// Success message: a picture, the message, OK and Cancel; stays above
// other windows. Closing the window counts as OK.
class AcceptMessageDialog : public BaseDialog, public virtual IAcceptMessageDialog
{
    Q_OBJECT

public:
    explicit AcceptMessageDialog(QString message, QWidget* parent = nullptr);
    ~AcceptMessageDialog() override;

    QString getText() override;
    void setText(const QString& text) override;

signals:
    void dialogEvent(IAcceptMessageDialog* pSender, IAcceptMessageDialog::TEvent eventType);

private slots:
    void slClose();
    void slInnerButtonClick();
    void accept() override;
    void reject() override;

private:
    MessageDialogForm m_ui;
};
