/*
 * Runs the progress window on the shared MessageDialogForm: a 200 ms timer cycles 24 pictures in
 * the icon, while setProgress turns done/total into a percentage for the label drawn over it.
 * setProgress stores the value and emits progressChanged only on a change, and showProgress,
 * connected to that signal, redraws the label. startWaiter drives the same path from a second
 * timer, stepping a fake progress from 0 to 100 by tens before emitting sigWaiterComplete.
 */
#include "progressdialog.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <climits>

namespace {

constexpr int kFrameCount = 24;
constexpr int kAnimationIntervalMs = 200;
// Name of a dynamic property on the waiter timer that holds the next fake percentage, so no member
// is needed for it.
const char kWaiterValueProperty[] = "waiter_current_value";

// One frame counter for the process: a new progress window continues the
// animation where the previous one stopped.
int s_animationFrame = 0;

} // namespace

// The base gets nullptr, so the window is top-level whatever parent is passed; the waiter timer
// exists from the start but runs only after startWaiter.
ProgressDialog::ProgressDialog(QString message, QWidget* parent)
    : BaseDialog(nullptr)
    , m_waiterTimer(new QTimer(this))
{
    Q_UNUSED(parent) // always a top-level window

    setObjectName(QStringLiteral("ProgressDialog"));
    MessageDialogForm::Options options;
    options.appNameWidth = 281;
    options.innerButtonY = 370;
    options.iconPath = QStringLiteral(":/images/progress bar/1.png");
    options.withProgressLabel = true;
    m_ui.setupUi(this, options);
    setWindowTitle(tr("Veltan Dunvey Message"));
    m_ui.lblMessage->setText(tr("Message"));
    m_ui.btnMessageInnerButton->setText(tr("OK"));
    m_ui.btnCancel->setText(tr("Cancel"));
    initWindow();
    setCaption(m_ui.lblAppName, nullptr, QString());

    // The inner OK stays disabled; even if enabled, its click reaches accept(), which does
    // nothing.
    m_ui.btnMessageInnerButton->setEnabled(false);
    connect(m_ui.btnMessageInnerButton, &QPushButton::clicked, this, &ProgressDialog::accept);
    connect(m_ui.btnCancel, &QPushButton::clicked, this, &ProgressDialog::slCancel);
    connect(m_ui.btnClose, &QPushButton::clicked, this, &ProgressDialog::slCancel);
    // setProgress only stores the value, and the label follows through this signal.
    connect(this, &ProgressDialog::progressChanged, this, &ProgressDialog::showProgress);

    m_ui.lblMessage->setText(message);
    // Builds the 24 frame paths once, numbered 1 to 24 and indexed 0 to 23 by the shared frame
    // counter.
    for (int i = 1; i <= kFrameCount; ++i)
        m_framePaths << QStringLiteral(":/images/progress bar/%1.png").arg(i);

    m_animationTimer = new QTimer(this);
    connect(m_animationTimer, &QTimer::timeout, this, &ProgressDialog::updateProgressAnimation);
    m_animationTimer->start(kAnimationIntervalMs);

    connect(m_waiterTimer, &QTimer::timeout, this, &ProgressDialog::slWaiterTimer);
}

ProgressDialog::~ProgressDialog() = default;

QString ProgressDialog::getText()
{
    return m_ui.lblMessage->text();
}

void ProgressDialog::setText(const QString& text)
{
    m_ui.lblMessage->setText(text);
}

void ProgressDialog::setProgress(quint32 done, quint32 total)
{
    // A zero total is ignored and leaves the shown percentage unchanged.
    if (total == 0)
        return;
    // In 64 bits, so that no total (1 to 99 included) divides by zero and
    // no product overflows; not capped at 100.
    const quint64 percent = quint64(done) * 100u / total;
    // Example: done 3, total 8 gives 300 / 8 = 37; done 300, total 100 gives 300, shown as is;
    // anything above INT_MAX is clamped so it fits m_percent.
    const int value = int(std::min<quint64>(percent, quint64(INT_MAX)));
    // Unchanged values emit nothing, so repeated calls with the same ratio do not redraw.
    if (value == m_percent)
        return;
    m_percent = value;
    emit progressChanged();
}

int ProgressDialog::getProgress()
{
    return m_percent;
}

void ProgressDialog::startWaiter(float seconds)
{
    m_waiterTimer->setProperty(kWaiterValueProperty, 0);
    // The interval is seconds × 100 ms and the fake progress takes eleven ticks (0, 10, …, 100),
    // so startWaiter(2.0) completes after about 2.2 s; calling it again restarts from 0.
    m_waiterTimer->start(int(seconds * 100.0f));
}

void ProgressDialog::hidePercent()
{
    m_ui.lblProgress->hide();
}

void ProgressDialog::showProgress()
{
    m_ui.lblProgress->setText(QStringLiteral("%1%").arg(m_percent));
}

void ProgressDialog::slCancel()
{
    emit dialogEvent(this, EVENT_CANCEL);
}

void ProgressDialog::slClose()
{
    emit dialogEvent(this, EVENT_CLOSE);
}

void ProgressDialog::updateProgressAnimation()
{
    // Wraps the process-wide counter after the 24th frame, so several progress windows share one
    // sequence.
    if (s_animationFrame > kFrameCount - 1)
        s_animationFrame = 0;
    m_ui.messageIcon->setPixmap(QPixmap(m_framePaths.at(s_animationFrame)));
    ++s_animationFrame;
}

void ProgressDialog::slWaiterTimer()
{
    // The counter lives on the sending timer, so the slot does nothing when it is called directly
    // rather than by a timer.
    auto* timer = qobject_cast<QTimer*>(sender());
    if (!timer)
        return;
    const int value = timer->property(kWaiterValueProperty).toInt();
    setProgress(quint32(value), 100);
    // At 100 the next step would pass 100, so the timer stops there and the completion signal is
    // emitted once.
    if (value + 10 > 100) {
        timer->stop();
        emit sigWaiterComplete();
    } else {
        timer->setProperty(kWaiterValueProperty, value + 10);
    }
}

// Empty, so neither Return nor the inner button's click closes or reports anything.
void ProgressDialog::accept()
{
}

void ProgressDialog::reject()
{
    // Escape is reported as EVENT_CLOSE, while Cancel and the close button report EVENT_CANCEL, so
    // the receiver can tell them apart.
    slClose();
}
