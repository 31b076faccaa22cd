/*
 * Builds a success message window from the shared message form and turns its buttons and window
 * requests into dialogEvent reports, leaving hiding and deletion to the receiver.
 */
#include "acceptmessagedialog.h"

#include <QLabel>
#include <QPushButton>

AcceptMessageDialog::AcceptMessageDialog(QString message, QWidget* parent)
    : BaseDialog(nullptr)
{
    Q_UNUSED(parent) // always a top-level window

    setObjectName(QStringLiteral("AcceptMessageDialog"));
    MessageDialogForm::Options options;
    options.appNameWidth = 271;
    options.innerButtonY = 370;
    options.iconPath = QStringLiteral(":/images/ok.png");
    m_ui.setupUi(this, options);
    setWindowTitle(tr("Veltan Dunvey Message"));
    m_ui.lblMessage->setText(tr("Success"));
    m_ui.btnMessageInnerButton->setText(tr("OK"));
    m_ui.btnCancel->setText(tr("Cancel"));
    initWindow();

    // Replaces the "Success" placeholder set above, so the constructor's message is the one shown.
    m_ui.lblMessage->setText(message);
    // Fills only the application name; no type label is passed.
    setCaption(m_ui.lblAppName, nullptr, QString());

    m_ui.btnMessageInnerButton->setEnabled(true);

    connect(m_ui.btnMessageInnerButton, &QPushButton::clicked, this, &AcceptMessageDialog::slInnerButtonClick);
    connect(m_ui.btnCancel, &QPushButton::clicked, this, &AcceptMessageDialog::slClose);
    connect(m_ui.btnClose, &QPushButton::clicked, this, &AcceptMessageDialog::slClose);

    // Must follow initWindow, which sets the window flags anew and would drop this hint.
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
}

AcceptMessageDialog::~AcceptMessageDialog() = default;

QString AcceptMessageDialog::getText()
{
    return m_ui.lblMessage->text();
}

void AcceptMessageDialog::setText(const QString& text)
{
    m_ui.lblMessage->setText(text);
}

void AcceptMessageDialog::slClose()
{
    emit dialogEvent(this, EVENT_CLOSE);
}

void AcceptMessageDialog::slInnerButtonClick()
{
    emit dialogEvent(this, EVENT_ACCEPT);
}

void AcceptMessageDialog::accept()
{
    emit dialogEvent(this, EVENT_ACCEPT);
}

// A window close request, which QDialog routes here, reports acceptance like OK; Cancel and the
// close button report EVENT_CLOSE.
void AcceptMessageDialog::reject()
{
    emit dialogEvent(this, EVENT_ACCEPT);
}
