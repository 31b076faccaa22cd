/*
 * Builds the password prompt and reports Continue or Close to the caller through dialogEvent; the
 * password itself is read back with getPassword. Each edit of the field runs two slots: one
 * enables Continue only while the field holds text, the other swaps a placeholder picture in the
 * field's style sheet. Continue, Return, Cancel and Escape all end in dialogEvent, and none of
 * them hides the window, so closing it is the receiver's job.
 */
#include "orskpassworddialog.h"

#include "formwidgets.h"

#include <QDebug>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace FormWidgets;

// The parent is ignored so the prompt is top-level; it also stays on top and is modal, so the rest
// of the application waits for an answer.
OrskPasswordDialog::OrskPasswordDialog(QWidget* parent)
    : BaseDialog(nullptr)
{
    Q_UNUSED(parent) // always a top-level window
    setupUi();
    retranslateUi();

    initWindow();
    setCaption(lblAppName, lblType, tr("Enter password"));
    // The field starts empty and textChanged has not fired yet, so Continue has to be disabled by
    // hand here.
    btnContinue->setEnabled(false);

    connect(edPassword, &QLineEdit::textChanged, this, &OrskPasswordDialog::doEnableOk);
    connect(edPassword, &QLineEdit::textChanged, this, &OrskPasswordDialog::doShowPasswordIcon);
    connect(btnContinue, &QPushButton::clicked, this, &OrskPasswordDialog::slContinue);
    connect(btnCancel, &QPushButton::clicked, this, &OrskPasswordDialog::slClose);

    // Done before the first show, since changing the window flags of a visible window hides it.
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    setModal(true);
}

OrskPasswordDialog::~OrskPasswordDialog()
{
    qDebug() << "OrskPasswordDialog::~OrskPasswordDialog()";
}

void OrskPasswordDialog::setupUi()
{
    setObjectName(QStringLiteral("OrskPasswordDialog"));
    resize(492, 382);

    // Created first so every later widget paints above the backdrop; preContent covers the top 84
    // pixels of content as a header band.
    background = label(this, "background", QRect(0, 0, 492, 382));
    content = label(this, "content", QRect(10, 40, 472, 292));
    preContent = label(this, "preContent", QRect(10, 40, 472, 84));
    lblAppName = label(this, "lblAppName", QRect(130, 12, 181, 20));
    lblAppName->setFont(arial(11, true));
    logo = picture(this, "logo", QRect(30, 58, 47, 48), QStringLiteral(":/images/orsk_logo_47x48.png"));
    logo->setAlignment(Qt::AlignCenter);
    lblVeltanLogo = picture(this, "lblVeltanLogo", QRect(10, 12, 113, 17),
                            QStringLiteral(":/images/veltan_caption.png"));
    btnContinue = button(this, "btnContinue", QRect(176, 262, 140, 40));
    btnContinue->setFont(arial(10, true));
    label_2 = label(this, "label_2", QRect(95, 54, 370, 24));
    label_2->setFont(arial(12, true));
    lblTodo = label(this, "lblTodo", QRect(95, 78, 370, 40));
    lblTodo->setFont(arial(9));
    lblTodo->setAlignment(Qt::AlignCenter);
    lblTodo->setWordWrap(true);
    label1 = label(this, "label1", QRect(30, 146, 432, 24));
    label1->setFont(arial(9));
    btnCancel = button(this, "btnCancel", QRect(382, 342, 100, 30));
    btnCancel->setFont(arial(9));
    lblUserPass = label(this, "lblUserPass", QRect(20, 192, 110, 30));
    lblUserPass->setFont(arial(9));
    lblUserPass->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    edPassword = lineEdit(this, "edPassword", QRect(140, 192, 320, 30));
    edPassword->setEchoMode(QLineEdit::Password);
    lblType = label(this, "lblType", QRect(320, 11, 150, 21));
    lblType->setFont(arial(11));

    // The tab chain begins at the password field and skips the labels and caption controls.
    setTabOrder(edPassword, btnContinue);
    setTabOrder(btnContinue, btnCancel);
}

void OrskPasswordDialog::retranslateUi()
{
    setWindowTitle(tr("Veltan Dunvey Login"));
    btnContinue->setText(tr("Continue"));
    label_2->setText(tr("Authorization Required"));
    lblTodo->setText(tr("You need to enter Orsk Custom Password\nin order to continue"));
    label1->setText(tr("Please enter Orsk Custom Password"));
    btnCancel->setText(tr("Cancel"));
    lblUserPass->setText(tr("Password:"));
    lblType->setText(tr("Enter password"));
}

QString OrskPasswordDialog::getPassword()
{
    return edPassword->text();
}

void OrskPasswordDialog::setPassword(const QString& password)
{
    edPassword->setText(password);
}

void OrskPasswordDialog::show()
{
    // Modality is reapplied before each base show, so the prompt opens application-modal even if
    // it was changed while hidden, and activateWindow then gives it keyboard focus.
    setModal(true);
    BaseDialog::show();
    activateWindow();
}

void OrskPasswordDialog::doEnableOk()
{
    btnContinue->setEnabled(!edPassword->text().isEmpty());
}

void OrskPasswordDialog::doShowPasswordIcon()
{
    // An empty field shows the password picture at its left as a hint; once anything is typed the
    // picture is removed so it does not cover the text.
    if (edPassword->text().isEmpty())
        edPassword->setStyleSheet(QStringLiteral("image: url(:/images/password.png); image-position: left;"));
    else
        edPassword->setStyleSheet(QStringLiteral("image: none;"));
}

void OrskPasswordDialog::accept()
{
    // Return goes through the same empty-field check as the Continue button.
    slContinue();
}

void OrskPasswordDialog::reject()
{
    // Escape reports the same EVENT_CLOSE as Cancel.
    emit dialogEvent(this, EVENT_CLOSE);
}

void OrskPasswordDialog::slClose()
{
    emit dialogEvent(this, EVENT_CLOSE);
}

void OrskPasswordDialog::slContinue()
{
    // Repeats the button's enable rule for the Return path, where a disabled button does not stop
    // the call.
    if (!edPassword->text().isEmpty())
        emit dialogEvent(this, EVENT_CONTINUE);
}
