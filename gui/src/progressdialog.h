#pragma once

#include "basedialog.h"
#include "iprogressdialog.h"
#include "messagedialogform.h"

#include <QStringList>

class QTimer;

// Progress window: an animated picture with the percentage inside it, a
// message and Cancel. Return does nothing; the inner OK button is disabled.
class ProgressDialog : public BaseDialog, public virtual IProgressDialog
{
    Q_OBJECT

public:
    explicit ProgressDialog(QString message, QWidget* parent = nullptr);
    ~ProgressDialog() override;

    QString getText() override;
    void setText(const QString& text) override;
    void setProgress(quint32 done, quint32 total) override;
    int getProgress() override;
    void startWaiter(float seconds) override;
    void hidePercent() override;

signals:
    void progressChanged();
    void cancelDownload();
    void sigWaiterComplete();
    void dialogEvent(IProgressDialog* pSender, IProgressDialog::TEvent eventType);

private slots:
    void showProgress();
    void slCancel();
    void slClose();
    void updateProgressAnimation();
    void slWaiterTimer();
    void accept() override;
    void reject() override;

private:
    MessageDialogForm m_ui;
    int m_percent = 0;
    QStringList m_framePaths;
    QTimer* m_animationTimer = nullptr;
    QTimer* m_waiterTimer = nullptr;
};
