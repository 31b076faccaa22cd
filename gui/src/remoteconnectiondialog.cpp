#include "remoteconnectiondialog.h"

#include "formwidgets.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTime>
#include <QTimer>

using namespace FormWidgets;

namespace {

constexpr int kTickMs = 1000;
constexpr qint64 kDayMs = 86400000;

// The duration to the nearest second: 0.5 s already shows as 00:00:01.
qint64 roundedToSecond(qint64 milliseconds)
{
    return (milliseconds + kTickMs / 2) / kTickMs * kTickMs;
}

// From the elapsed time to the next moment the rounded value changes, the
// next half second; never 0, so a tick that comes exactly on time is
// followed by the next one a second later.
int msToNextChange(qint64 milliseconds)
{
    return int(kTickMs - (milliseconds + kTickMs / 2) % kTickMs);
}

} // namespace

RemoteConnectionDialog::RemoteConnectionDialog(QWidget* parent)
    : BaseDialog(nullptr)
{
    if (parent)
        setParent(parent, windowFlags());
    setupUi();
    retranslateUi();
    QMetaObject::connectSlotsByName(this);

    initWindow();
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    btnCloseWindow->hide();

    // One shot at a time, each armed with the time to the next change of
    // the shown value (show() and every tick do it). Precise: the coarse
    // default may fire up to 5 % early and drifts, so the shown value would
    // lag the real duration by up to a second.
    timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("sessionTimer"));
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &RemoteConnectionDialog::slUpdateTime);
}

RemoteConnectionDialog::~RemoteConnectionDialog() = default;

void RemoteConnectionDialog::setupUi()
{
    setObjectName(QStringLiteral("RemoteConnectionDialog"));
    resize(552, 148);

    backgrountRemoteConnection = FormWidgets::label(this, "backgrountRemoteConnection", QRect(-2, -2, 556, 152));
    contentRemoteConnection = FormWidgets::label(this, "contentRemoteConnection", QRect(0, 108, 552, 40));
    label = picture(this, "label", QRect(12, 10, 113, 17), QStringLiteral(":/images/logo_status_window.png"));
    timeElapsed = FormWidgets::label(this, "timeElapsed", QRect(400, 56, 140, 34));
    timeElapsed->setFont(arial(18, true));
    timeElapsed->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    timeElapsed->setTextFormat(Qt::PlainText);
    lblAllRightsReserved = FormWidgets::label(this, "lblAllRightsReserved", QRect(380, 36, 160, 20));
    lblAllRightsReserved->setFont(arial(9));
    lblAllRightsReserved->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    username = FormWidgets::label(this, "username", QRect(66, 40, 320, 32));
    QFont nameFont = arial(16);
    nameFont.setWeight(QFont::DemiBold);
    username->setFont(nameFont);
    username->setTextFormat(Qt::PlainText);
    label_2 = picture(this, "label_2", QRect(22, 44, 32, 32), QStringLiteral(":/images/icon_status_window.png"));
    label_3 = FormWidgets::label(this, "label_3", QRect(66, 74, 320, 20));
    label_3->setFont(arial(9));
    btnCloseSession = FormWidgets::label(this, "btnCloseSession", QRect(352, 116, 188, 24));
    btnCloseSession->setFont(arial(10, true));
    btnCloseSession->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    btnCloseSession->setTextFormat(Qt::RichText);
    btnCloseSession->setOpenExternalLinks(false);
    btnCloseSession->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    btnCloseWindow = picture(this, "btnCloseWindow", QRect(522, 6, 24, 24),
                             QStringLiteral(":/images/close_status_window.png"));
    btnCloseWindow->setCursor(Qt::PointingHandCursor);
}

void RemoteConnectionDialog::retranslateUi()
{
    setWindowTitle(tr("Veltan Remote Control"));
    timeElapsed->setText(QStringLiteral("00:00:00"));
    lblAllRightsReserved->setText(tr("Session duration:"));
    username->setText(tr("Username"));
    label_3->setText(tr("Remote Connection Established"));
    btnCloseSession->setText(QStringLiteral("<a href=\"#end-session\">%1</a>").arg(tr("End session").toHtmlEscaped()));
}

qint64 RemoteConnectionDialog::getSessionTime() { return sessionTime; }
void RemoteConnectionDialog::setSessionTime(qint64 time) { sessionTime = time; }
QString RemoteConnectionDialog::getUserName() { return username->text(); }
void RemoteConnectionDialog::setUserName(const QString& name) { username->setText(name); }

QString RemoteConnectionDialog::formatSessionDuration(qint64 milliseconds)
{
    const qint64 elapsed = qMax<qint64>(0, milliseconds);
    const qint64 days = elapsed / kDayMs;
    const QString time = QTime::fromMSecsSinceStartOfDay(int(elapsed - days * kDayMs)).toString(QStringLiteral("HH:mm:ss"));
    return days != 0 ? QString::number(days) + QLatin1Char('.') + time : time;
}

// The work area's own corner, so a task bar on the left or at the top is
// kept clear as well.
void RemoteConnectionDialog::show()
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.x() + area.width() - width(), area.y() + area.height() - height());
    }
    timeElapsed->setText(formatSessionDuration(0));
    showNormal();
    activateWindow();
    raise();
    BaseDialog::show();

    // The start first, then the timer: every tick then finds at least the
    // time it was armed for.
    startTime.start();
    timer->start(msToNextChange(0));
}

void RemoteConnectionDialog::slUpdateTime()
{
    const qint64 elapsed = startTime.elapsed();
    timeElapsed->setText(formatSessionDuration(roundedToSecond(elapsed)));
    timer->start(msToNextChange(elapsed));
}

void RemoteConnectionDialog::endSession()
{
    timer->stop();
    timeElapsed->setText(formatSessionDuration(0));
    emit dialogEvent(this, EVENT_CLOSE_SESSION);
}

void RemoteConnectionDialog::on_btnCloseSession_linkActivated(QString link)
{
    Q_UNUSED(link)
    endSession();
}

void RemoteConnectionDialog::on_btnCloseWindow_linkActivated(QString link)
{
    Q_UNUSED(link)
    endSession();
}

// The window is the user's sign that someone is connected: it goes only
// when the session does, never with a stray key or close request.
void RemoteConnectionDialog::accept() {}
void RemoteConnectionDialog::reject() {}
