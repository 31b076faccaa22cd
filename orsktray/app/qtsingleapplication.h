#pragma once

#include <QApplication>
#include <QString>

class MessageWidgetWin;

namespace SharedTools {

// An application of which each user runs one instance; later starts hand a
// word to it (MessageWidgetWin).
class QtSingleApplication : public QApplication
{
    Q_OBJECT
public:
    QtSingleApplication(const QString &appId, int &argc, char **argv);
    ~QtSingleApplication() override;

    bool isRunning() const;  // another instance owned the lock first
    QString id() const { return m_appId; }

signals:
    void messageReceived(QString message);
    void fileOpenRequest(QString file);

public slots:
    bool sendMessage(QString message, int timeout = 5000);
    void activateWindow();

protected:
    bool event(QEvent *event) override;

private:
    MessageWidgetWin *m_window = nullptr;
    QString m_appId;
    QWidget *m_activationWindow = nullptr;
};

// Declared for the program's shape; the single-instance protocol does not
// use it.
class QtLocalPeer : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void messageReceived(QString message);
protected slots:
    void receiveConnection() {}
};

} // namespace SharedTools
