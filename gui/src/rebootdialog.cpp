#include "rebootdialog.h"

#include "formwidgets.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTextEdit>

using namespace FormWidgets;

namespace {

constexpr int kIntervalCount = 4;

} // namespace

RebootDialog::RebootDialog(QWidget* parent)
    : BaseDialog(nullptr)
{
    if (parent)
        setParent(parent, windowFlags());
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    setupUi();
    retranslateUi();

    connect(rebootNowButton, &QPushButton::clicked, this, &RebootDialog::rebootNow);
    connect(postponeButton, &QPushButton::clicked, this, &RebootDialog::postponeReboot);
}

RebootDialog::~RebootDialog() = default;

void RebootDialog::setupUi()
{
    setObjectName(QStringLiteral("RebootDialog"));
    resize(482, 231);
    const QLocale english(QLocale::English, QLocale::UnitedStates);

    background = FormWidgets::label(this, "background", QRect(0, 0, 482, 231));
    content = FormWidgets::label(this, "content", QRect(10, 40, 462, 181));
    // The bottom row leaves "Remind me in" room for one line in every
    // language the catalogue carries (fonts keep their size at any ratio,
    // so the unscaled form is the tightest).
    rebootNowButton = button(this, "rebootNowButton", QRect(22, 176, 118, 34));
    rebootNowButton->setFont(arial(9));
    rebootNowButton->setLocale(english);
    postponeButton = button(this, "postponeButton", QRect(146, 176, 100, 34));
    postponeButton->setFont(arial(9));
    postponeButton->setLocale(english);
    timeoutComboBox = new QComboBox(this);
    timeoutComboBox->setObjectName(QStringLiteral("timeoutComboBox"));
    timeoutComboBox->setGeometry(QRect(364, 180, 96, 26));
    timeoutComboBox->setFont(arial(9));
    timeoutComboBox->setLocale(english);
    remindMeInLabel = FormWidgets::label(this, "remindMeInLabel", QRect(250, 180, 108, 26));
    remindMeInLabel->setFont(arial(9));
    remindMeInLabel->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    remindMeInLabel->setBuddy(timeoutComboBox);
    lblAppName = FormWidgets::label(this, "lblAppName", QRect(130, 12, 201, 20));
    lblAppName->setFont(arial(11, true));
    label = picture(this, "label", QRect(10, 12, 113, 17), QStringLiteral(":/images/veltan_caption.png"));
    rebootReasonLabel = new QTextEdit(this);
    rebootReasonLabel->setObjectName(QStringLiteral("rebootReasonLabel"));
    rebootReasonLabel->setGeometry(QRect(22, 52, 438, 114));
    rebootReasonLabel->setFont(arial(9));
    rebootReasonLabel->setReadOnly(true);
    rebootReasonLabel->setFocusPolicy(Qt::NoFocus);
    rebootReasonLabel->setAcceptDrops(false);
    rebootReasonLabel->setUndoRedoEnabled(false);
    rebootReasonLabel->setLineWrapMode(QTextEdit::WidgetWidth);
    rebootReasonLabel->setAcceptRichText(false);

    // "Reboot now" never takes Return by itself and is the last stop.
    rebootNowButton->setAutoDefault(false);
    setTabOrder(postponeButton, timeoutComboBox);
    setTabOrder(timeoutComboBox, rebootNowButton);
}

void RebootDialog::retranslateUi()
{
    setWindowTitle(tr("Veltan Dunvey Reboot"));
    rebootNowButton->setText(tr("Reboot now"));
    postponeButton->setText(tr("Postpone"));
    timeoutComboBox->clear();
    timeoutComboBox->addItem(tr("10 minutes"));
    timeoutComboBox->addItem(tr("30 minutes"));
    timeoutComboBox->addItem(tr("1 hour"));
    timeoutComboBox->addItem(tr("4 hours"));
    timeoutComboBox->setCurrentIndex(0);
    remindMeInLabel->setText(tr("Remind me in"));
}

QString RebootDialog::getReason()
{
    return rebootReasonLabel->toPlainText();
}

// The reason comes from outside (the service, the command line): shown as
// it is written, never as markup that could load or disguise anything.
void RebootDialog::setReason(const QString& reason)
{
    rebootReasonLabel->setPlainText(reason);
}

int RebootDialog::getRemindInterval()
{
    const int index = timeoutComboBox->currentIndex();
    return index >= 1 && index < kIntervalCount ? index : 0;
}

void RebootDialog::setRemindInterval(int interval)
{
    timeoutComboBox->setCurrentIndex(interval >= 1 && interval < kIntervalCount ? interval : 0);
}

void RebootDialog::show()
{
    BaseDialog::show();
    activateWindow();
    postponeButton->setFocus(Qt::OtherFocusReason);
}

void RebootDialog::rebootNow()
{
    emit dialogEvent(this, EVENT_REBOOT_NOW);
}

void RebootDialog::postponeReboot()
{
    emit dialogEvent(this, EVENT_POSTPONE);
}

void RebootDialog::closed()
{
    emit dialogEvent(this, EVENT_CLOSED);
}

void RebootDialog::closeEvent(QCloseEvent* event)
{
    emit dialogEvent(this, EVENT_CLOSED);
    event->accept();
}

// Return and Enter close the prompt like any other close (reported, so the
// caller reminds again) instead of hiding it silently.
void RebootDialog::accept()
{
    close();
}
