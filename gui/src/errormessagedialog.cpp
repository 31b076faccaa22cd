/*
 * Builds the error dialog from the shared message form, shows the given message, and turns Cancel,
 * the close button, Return or Enter, and reject into dialogEvent signals instead of closing
 * itself. The inner button is wired but hidden, so while it stays hidden only accept reports
 * EVENT_ACCEPT.
 */
#include "errormessagedialog.h"

#include <QLabel>
#include <QPushButton>

ErrorMessageDialog::ErrorMessageDialog(QString message, QWidget* parent)
    : BaseDialog(nullptr)
{
    Q_UNUSED(parent) // always a top-level window

    setObjectName(QStringLiteral("ErrorMessageDialog"));
    MessageDialogForm::Options options;
    options.appNameWidth = 241;
    options.innerButtonY = 380;
    options.iconPath = QStringLiteral(":/images/error.png");
    m_ui.setupUi(this, options);
    setWindowTitle(tr("Veltan Dunvey Message"));
    // Placeholder text; the real message replaces it once the caption is set.
    m_ui.lblMessage->setText(tr("Error"));
    m_ui.btnMessageInnerButton->setText(tr("Try Again"));
    m_ui.btnCancel->setText(tr("Cancel"));
    initWindow();

    setCaption(m_ui.lblAppName, nullptr, QString());
    m_ui.lblMessage->setText(message);

    m_ui.btnMessageInnerButton->hide();

    connect(m_ui.btnMessageInnerButton, &QPushButton::clicked, this, &ErrorMessageDialog::slInnerButtonClick);
    connect(m_ui.btnCancel, &QPushButton::clicked, this, &ErrorMessageDialog::slClose);
    connect(m_ui.btnClose, &QPushButton::clicked, this, &ErrorMessageDialog::slClose);

    // setWindowFlags hides the widget, so it comes last and the caller shows the dialog
    // afterwards; the flags already set are kept and stay-on-top is added.
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
}

ErrorMessageDialog::~ErrorMessageDialog() = default;

QString ErrorMessageDialog::getText()
{
    return m_ui.lblMessage->text();
}

void ErrorMessageDialog::setText(const QString& text)
{
    m_ui.lblMessage->setText(text);
}

void ErrorMessageDialog::slClose()
{
    emit dialogEvent(this, EVENT_CLOSE);
}

void ErrorMessageDialog::slInnerButtonClick()
{
    emit dialogEvent(this, EVENT_ACCEPT);
}

// Return or Enter asks for a retry, as the hidden Try Again button would.
void ErrorMessageDialog::accept()
{
    emit dialogEvent(this, EVENT_ACCEPT);
}

void ErrorMessageDialog::reject()
{
    emit dialogEvent(this, EVENT_CLOSE);
}
