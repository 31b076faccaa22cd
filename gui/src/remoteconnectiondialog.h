#pragma once

#include "basedialog.h"
#include "iremoteconnectiondialog.h"

#include <QElapsedTimer>

class QLabel;
class QTimer;

// Shown while a remote operator is connected: the operator's name, the
// session's duration counted from the last show, and "End session". It
// stays up while the session runs: Return, Enter and close requests do not
// take it away; the receiver hides or deletes it when the session ends.
class RemoteConnectionDialog : public BaseDialog, public virtual IRemoteConnectionDialog
{
    Q_OBJECT

public:
    explicit RemoteConnectionDialog(QWidget* parent = nullptr);
    ~RemoteConnectionDialog() override;

    qint64 getSessionTime() override;
    void setSessionTime(qint64 time) override;
    QString getUserName() override;
    void setUserName(const QString& name) override;

    // At the bottom right of the primary screen's work area, restored,
    // activated, raised and shown; the duration counts from zero and shows
    // the elapsed time to the nearest second.
    void show() override;

    // "HH:mm:ss", preceded by the days and "." from one day on; a negative
    // time (a clock set back) shows as zero.
    static QString formatSessionDuration(qint64 milliseconds);

signals:
    void dialogEvent(IRemoteConnectionDialog* pSender, IRemoteConnectionDialog::TEvent eventType);

private slots:
    void slUpdateTime();
    void on_btnCloseSession_linkActivated(QString link);
    void on_btnCloseWindow_linkActivated(QString link);
    void accept() override;
    void reject() override;

private:
    void setupUi();
    void retranslateUi();
    void endSession();

    QTimer* timer = nullptr;
    // The moment of the last show, on the monotonic clock: a change of the
    // wall clock during a session moves nothing. Invalid before the first.
    QElapsedTimer startTime;
    qint64 sessionTime = 0;

    QLabel* backgrountRemoteConnection = nullptr;
    QLabel* contentRemoteConnection = nullptr;
    QLabel* label = nullptr;
    QLabel* timeElapsed = nullptr;
    QLabel* lblAllRightsReserved = nullptr;
    QLabel* username = nullptr;
    QLabel* label_2 = nullptr;
    QLabel* label_3 = nullptr;
    QLabel* btnCloseSession = nullptr;
    QLabel* btnCloseWindow = nullptr;
};
