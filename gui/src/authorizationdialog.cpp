/*
 * Asks for the online account's user name and password and reports login, close and the
 * forgotten-password link through dialogEvent, without closing itself. Text changes in the two
 * fields drive the Login button's state and the placeholder icons. Login, Return and Enter all
 * pass through slLogin, which demands a password, and the receiver reads getLogin and getPassword
 * afterwards.
 */
#include "authorizationdialog.h"

#include "formwidgets.h"
#include "productconstants.h"

#include <QDebug>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace FormWidgets;

namespace {

// Style for an input field: the named picture at the left while the field is empty, no picture
// once it holds text.
QString fieldIconStyle(const QLineEdit* edit, const char* image)
{
    if (edit->text().isEmpty())
        return QStringLiteral("image: url(:/images/%1); image-position: left;").arg(QLatin1String(image));
    return QStringLiteral("image: none;");
}

} // namespace

AuthorizationDialog::AuthorizationDialog(QWidget* parent)
    : BaseDialog(nullptr)
{
    // Reparented with the current flags so the dialog stays a frameless window instead of turning
    // into a child widget.
    if (parent)
        setParent(parent, windowFlags());
    setupUi();
    retranslateUi();

    // Called after setupUi has sized the window, so the centring uses 471 by 441.
    initWindow();
    setCaption(lblAppName, lblType, tr("Login"));
    btnLogin->setEnabled(false);

    connect(edEmail, &QLineEdit::textChanged, this, &AuthorizationDialog::doEnableOk);
    connect(edPassword, &QLineEdit::textChanged, this, &AuthorizationDialog::doEnableOk);
    connect(edEmail, &QLineEdit::textChanged, this, &AuthorizationDialog::doShowEmailIcon);
    connect(edPassword, &QLineEdit::textChanged, this, &AuthorizationDialog::doShowPasswordIcon);
    connect(btnLogin, &QPushButton::clicked, this, &AuthorizationDialog::slLogin);
    connect(btnCancel, &QPushButton::clicked, this, &AuthorizationDialog::slClose);
    connect(btnClose, &QPushButton::clicked, this, &AuthorizationDialog::slClose);
    connect(lblWebLink, &QLabel::linkActivated, this, &AuthorizationDialog::goToWeb);

    // Must follow initWindow, which sets the window flags anew and would drop this hint.
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
}

AuthorizationDialog::~AuthorizationDialog()
{
    qDebug() << "AuthorizationDialog::~AuthorizationDialog()";
}

void AuthorizationDialog::setupUi()
{
    setObjectName(QStringLiteral("AuthorizationDialog"));
    resize(471, 441);
    // Blocks input to the parent window and its ancestors while shown.
    setWindowModality(Qt::WindowModal);

    background = label(this, "background", QRect(0, 0, 471, 441));
    content = label(this, "content", QRect(10, 40, 451, 351));
    preContent = label(this, "preContent", QRect(10, 40, 451, 84));
    lblAppName = label(this, "lblAppName", QRect(130, 12, 181, 20));
    lblAppName->setFont(arial(11, true));
    logo = picture(this, "logo", QRect(30, 58, 47, 48), QStringLiteral(":/images/orsk_logo_47x48.png"));
    logo->setAlignment(Qt::AlignCenter);
    btnClose = closeButton(this, QRect(410, 1, 40, 24));
    // Rich text with external links off: a click emits linkActivated, which goToWeb turns into
    // EVENT_WEB_LINK, so opening the page is up to the receiver.
    lblWebLink = label(this, "lblWebLink", QRect(30, 276, 411, 22));
    lblWebLink->setFont(arial(9));
    lblWebLink->setAlignment(Qt::AlignCenter);
    lblWebLink->setTextFormat(Qt::RichText);
    lblWebLink->setOpenExternalLinks(false);
    lblWebLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    lblVeltanLogo = picture(this, "lblVeltanLogo", QRect(10, 12, 113, 17),
                            QStringLiteral(":/images/veltan_caption.png"));
    btnLogin = button(this, "btnLogin", QRect(165, 320, 140, 40));
    btnLogin->setFont(arial(10, true));
    label_2 = label(this, "label_2", QRect(95, 54, 350, 24));
    label_2->setFont(arial(12, true));
    lblTodo = label(this, "lblTodo", QRect(95, 78, 350, 40));
    lblTodo->setFont(arial(9));
    lblTodo->setAlignment(Qt::AlignCenter);
    lblTodo->setWordWrap(true);
    label1 = label(this, "label1", QRect(30, 140, 411, 24));
    label1->setFont(arial(9));
    btnCancel = button(this, "btnCancel", QRect(361, 401, 100, 30));
    btnCancel->setFont(arial(9));
    lblUserPass = label(this, "lblUserPass", QRect(20, 226, 110, 30));
    lblUserPass->setFont(arial(9));
    lblUserPass->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    lblUsername = label(this, "lblUsername", QRect(20, 182, 110, 30));
    lblUsername->setFont(arial(9));
    lblUsername->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    // Characters are masked; getPassword still returns the plain text.
    edPassword = lineEdit(this, "edPassword", QRect(140, 226, 300, 30));
    edPassword->setEchoMode(QLineEdit::Password);
    edEmail = lineEdit(this, "edEmail", QRect(140, 182, 300, 30));
    lblType = label(this, "lblType", QRect(320, 11, 90, 21));
    lblType->setFont(arial(11));

    setTabOrder(edEmail, edPassword);
    setTabOrder(edPassword, btnLogin);
    setTabOrder(btnLogin, btnCancel);
}

void AuthorizationDialog::retranslateUi()
{
    setWindowTitle(tr("Veltan Dunvey Login"));
    // The translated link text is HTML-escaped because the label renders rich text, so characters
    // such as & or < show as typed; the target is Product::kConsoleUrl followed by "/#act=Remind".
    lblWebLink->setText(QStringLiteral("<a href=\"%1/#act=Remind\">%2</a>")
                            .arg(QLatin1String(Product::kConsoleUrl),
                                 tr("Forgot username or password?").toHtmlEscaped()));
    btnLogin->setText(tr("Login"));
    label_2->setText(tr("Authorization Required"));
    lblTodo->setText(tr("You need to login with your Veltan Dunvey online account in order to continue"));
    label1->setText(tr("Please login with your Veltan Dunvey"));
    btnCancel->setText(tr("Cancel"));
    lblUserPass->setText(tr("Password:"));
    lblUsername->setText(tr("Username:"));
    lblType->setText(tr("Login"));
}

QString AuthorizationDialog::getLogin()
{
    // Returned as typed, not trimmed; an empty name is allowed.
    return edEmail->text();
}

void AuthorizationDialog::setLogin(const QString& login)
{
    edEmail->setText(login);
}

QString AuthorizationDialog::getPassword()
{
    return edPassword->text();
}

void AuthorizationDialog::setPassword(const QString& password)
{
    edPassword->setText(password);
}

void AuthorizationDialog::doEnableOk()
{
    // The password alone decides; an empty user name still allows Login.
    btnLogin->setEnabled(!edPassword->text().isEmpty());
}

void AuthorizationDialog::goToWeb()
{
    emit dialogEvent(this, EVENT_WEB_LINK);
}

void AuthorizationDialog::doShowEmailIcon()
{
    // Runs on each text change, so the icon disappears with the first character and returns when
    // the field is cleared.
    edEmail->setStyleSheet(fieldIconStyle(edEmail, "username.png"));
}

void AuthorizationDialog::doShowPasswordIcon()
{
    edPassword->setStyleSheet(fieldIconStyle(edPassword, "password.png"));
}

void AuthorizationDialog::accept()
{
    // Return and Enter reach here through BaseDialog::keyPressEvent; going through slLogin applies
    // the same password rule as the button.
    slLogin();
}

void AuthorizationDialog::reject()
{
    // Close requests routed here by QDialog report EVENT_CLOSE; the window stays open until the
    // receiver hides it.
    emit dialogEvent(this, EVENT_CLOSE);
}

void AuthorizationDialog::slClose()
{
    emit dialogEvent(this, EVENT_CLOSE);
}

void AuthorizationDialog::slLogin()
{
    // With an empty password nothing is reported at all.
    if (!edPassword->text().isEmpty())
        emit dialogEvent(this, EVENT_LOGIN);
}
