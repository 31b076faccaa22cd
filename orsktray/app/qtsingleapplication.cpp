/*
 * Wraps QApplication around a MessageWidgetWin, whose isClient answer serves as isRunning and
 * whose received words are re-emitted as messageReceived. Messages go out through it, and
 * file-open events become fileOpenRequest signals.
 */
#include "qtsingleapplication.h"

#include "messagewidgetwin.h"

#include <QDebug>
#include <QFileOpenEvent>
#include <QWidget>

namespace SharedTools {

QtSingleApplication::QtSingleApplication(const QString &appId, int &argc, char **argv)
    : QApplication(argc, argv), m_appId(appId)
{
    m_window = new MessageWidgetWin(appId, this);
    connect(m_window, &MessageWidgetWin::messageReceived, this, &QtSingleApplication::messageReceived);
}

QtSingleApplication::~QtSingleApplication() = default;

bool QtSingleApplication::isRunning() const
{
    return m_window->isClient();
}

// The caller's timeout is ignored: 0 is always passed on, so how long the send waits is up to
// MessageWidgetWin.
bool QtSingleApplication::sendMessage(QString message, int timeout)
{
    Q_UNUSED(timeout);
    qDebug() << "Test 1: " << message;
    return m_window->sendMessage(message, 0);
}

// Nothing happens while no activation window is held. Otherwise only the minimized bit is cleared,
// keeping maximized or full-screen, before raising and focusing it.
void QtSingleApplication::activateWindow()
{
    if (!m_activationWindow)
        return;
    m_activationWindow->setWindowState(m_activationWindow->windowState() & ~Qt::WindowMinimized);
    m_activationWindow->raise();
    m_activationWindow->activateWindow();
}

// Returning true marks FileOpen handled, so the base class never sees it.
bool QtSingleApplication::event(QEvent *event)
{
    if (event->type() == QEvent::FileOpen) {
        emit fileOpenRequest(static_cast<QFileOpenEvent *>(event)->file());
        return true;
    }
    return QApplication::event(event);
}

} // namespace SharedTools
