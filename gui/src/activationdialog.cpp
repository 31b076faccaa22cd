/*
 * Collects the enrolment host, port and token, typed or taken from a copied link, and reports each
 * button and window request as a dialogEvent without closing itself. The constructor builds the
 * widgets, centres the sized window through initWindow and wires the fields to doEnableOk, which
 * allows Enroll once a token is present. The receiver then reads getServerUrl, which rebuilds an
 * https URL from host and port, and getToken.
 */
#include "activationdialog.h"

#include "formwidgets.h"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegExp>
#include <QShortcut>
#include <QUrl>

using namespace FormWidgets;

namespace {

// Port used when a URL, set through setServerUrl or pasted, carries none.
constexpr int kDefaultPort = 443;
// Length of the token at the end of an enrolment link's path.
constexpr int kTokenLength = 32;
// Path that getServerUrl puts after host and port.
const char kServerPath[] = "/command/windows/";

} // namespace

ActivationDialog::ActivationDialog(QWidget* parent)
    : BaseDialog(nullptr)
{
    // Reparented with the current flags so the dialog keeps its frameless window flags rather than
    // becoming a child widget.
    if (parent)
        setParent(parent, windowFlags());
    setupUi();
    retranslateUi();
    btnActivateNow->setDefault(true);
    // Runs after setupUi has resized the window to 512 by 495, so the centring uses the real size;
    // it also sets the window flags anew.
    initWindow();

    // Starts disabled; doEnableOk turns it on when the token field gets text.
    btnActivateNow->setEnabled(false);
    setCaption(lblAppName, lblType, tr("Enroll"));

    connect(btnActivateNow, &QPushButton::clicked, this, &ActivationDialog::slActivate);
    connect(btnClose, &QPushButton::clicked, this, &ActivationDialog::slClose);
    connect(btnCancel, &QPushButton::clicked, this, &ActivationDialog::slClose);
    connect(edHost, &QLineEdit::textChanged, this, &ActivationDialog::doEnableOk);
    connect(edToken, &QLineEdit::textChanged, this, &ActivationDialog::doEnableOk);

    auto* paste = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V), this);
    // Fires while this dialog is the active window, whichever child has focus.
    paste->setContext(Qt::WindowShortcut);
    connect(paste, &QShortcut::activated, this, &ActivationDialog::slPasteEnrollDataFromClipboard);
}

ActivationDialog::~ActivationDialog() = default;

void ActivationDialog::setupUi()
{
    setObjectName(QStringLiteral("ActivationDialog"));
    setLayoutDirection(Qt::LeftToRight);
    resize(512, 495);

    background = FormWidgets::label(this, "background", QRect(0, 0, 512, 495));
    content = FormWidgets::label(this, "content", QRect(10, 40, 492, 405));
    preContent = FormWidgets::label(this, "preContent", QRect(10, 40, 492, 84));
    btnClose = closeButton(this, QRect(451, 1, 40, 24));
    lblAppName = FormWidgets::label(this, "lblAppName", QRect(130, 12, 191, 20));
    lblAppName->setFont(arial(11, true));
    lblToDo = FormWidgets::label(this, "lblToDo", QRect(30, 136, 452, 54));
    lblToDo->setFont(arial(9));
    lblToDo->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    lblToDo->setWordWrap(true);
    lblVeltanLogo = picture(this, "lblVeltanLogo", QRect(10, 12, 113, 17),
                            QStringLiteral(":/images/veltan_caption.png"));
    iconLorrim = picture(this, "iconLorrim", QRect(30, 58, 47, 48),
                         QStringLiteral(":/images/orsk_logo_47x48.png"));
    iconLorrim->setAlignment(Qt::AlignCenter);
    label = FormWidgets::label(this, "label", QRect(95, 54, 390, 24));
    label->setFont(arial(12, true));
    lblPreContentText = FormWidgets::label(this, "lblPreContentText", QRect(95, 78, 390, 38));
    lblPreContentText->setFont(arial(9));
    lblPreContentText->setWordWrap(true);
    lblPreContentText->setStyleSheet(QStringLiteral("QLabel { color: black; }"));
    btnCancel = button(this, "btnCancel", QRect(402, 455, 100, 30));
    btnCancel->setFont(arial(9));
    edHost = lineEdit(this, "edHost", QRect(140, 256, 340, 30));
    btnActivateNow = button(this, "btnActivateNow", QRect(186, 390, 140, 40));
    btnActivateNow->setFont(arial(10, true));
    // lblUsername is the "Host:" caption and lblUsername_2 the "Port:" caption, as retranslateUi
    // sets them.
    lblUsername = FormWidgets::label(this, "lblUsername", QRect(20, 256, 110, 30));
    lblUsername->setFont(arial(9));
    lblUsername->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    edToken = lineEdit(this, "edToken", QRect(140, 336, 340, 30));
    lblUserPass = FormWidgets::label(this, "lblUserPass", QRect(20, 336, 110, 30));
    lblUserPass->setFont(arial(9));
    lblUserPass->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    lblUsername_2 = FormWidgets::label(this, "lblUsername_2", QRect(20, 296, 110, 30));
    lblUsername_2->setFont(arial(9));
    lblUsername_2->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    lblTodo_2 = FormWidgets::label(this, "lblTodo_2", QRect(30, 196, 452, 46));
    lblTodo_2->setFont(arial(9, true));
    lblTodo_2->setAlignment(Qt::AlignCenter);
    lblTodo_2->setWordWrap(true);
    edPort = lineEdit(this, "edPort", QRect(140, 296, 100, 30));
    lblType = FormWidgets::label(this, "lblType", QRect(300, 11, 145, 21));
    lblType->setFont(arial(11));

    // Keyboard order follows the screen: host, port, token, then Enroll and Cancel.
    setTabOrder(edHost, edPort);
    setTabOrder(edPort, edToken);
    setTabOrder(edToken, btnActivateNow);
    setTabOrder(btnActivateNow, btnCancel);
}

void ActivationDialog::retranslateUi()
{
    setWindowTitle(tr("Veltan Dunvey Activation"));
    lblToDo->setText(tr("You need to enroll Veltan Dunvey by providing host, port and token from "
                        "Device Enrollment email and pressing \"Enroll\" button."));
    label->setText(tr("Enrollment Required"));
    lblPreContentText->setText(tr("Veltan Dunvey needs to be enrolled\nin order to manage this device"));
    btnCancel->setText(tr("Cancel"));
    btnActivateNow->setText(tr("Enroll"));
    lblUsername->setText(tr("Host:"));
    lblUserPass->setText(tr("Token:"));
    lblUsername_2->setText(tr("Port:"));
    lblTodo_2->setText(tr("Please set up host, port and token from Device Enrollment email."));
    lblType->setText(tr("Enroll"));
}

QString ActivationDialog::getServerUrl()
{
    QUrl url = QUrl::fromUserInput(edHost->text().trimmed());
    if (url.scheme().toLower() != QLatin1String("http") || url.host().isEmpty() || !url.path().isEmpty())
        return QString();
    url.setScheme(QStringLiteral("https"));

    bool ok = false;
    const int port = edPort->text().toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return QString();
    url.setPort(port);
    url.setPath(QLatin1String(kServerPath));
    return url.toString();
}

void ActivationDialog::setServerUrl(const QString& url)
{
    // Fills host and port only; a URL without a port shows 443, and the path is dropped because
    // getServerUrl adds its own.
    const QUrl parsed(url, QUrl::TolerantMode);
    edHost->setText(parsed.host(QUrl::FullyDecoded));
    edPort->setText(QString::number(parsed.port(kDefaultPort)));
}

QString ActivationDialog::getToken()
{
    // Surrounding white space is trimmed; a field of spaces alone reads back empty.
    return edToken->text().trimmed();
}

void ActivationDialog::setToken(const QString& token)
{
    edToken->setText(token);
}

void ActivationDialog::toggleStep()
{
    qDebug() << "ActivationDialog::toggleStep()";
}

void ActivationDialog::doEnableOk()
{
    // Only the token is tested; host and port are checked later, when getServerUrl turns them into
    // a URL.
    btnActivateNow->setEnabled(!edToken->text().isEmpty());
}

void ActivationDialog::goToRegistration()
{
    emit dialogEvent(this, EVENT_REGISTRATION);
}

// Return and Enter reach here through BaseDialog::keyPressEvent and report enrolment like the
// Enroll button.
void ActivationDialog::accept()
{
    emit dialogEvent(this, EVENT_ENROLL);
}

// A window close request, routed here by QDialog, only reports EVENT_CLOSE; the window stays open
// unless the receiver hides it.
void ActivationDialog::reject()
{
    emit dialogEvent(this, EVENT_CLOSE);
}

void ActivationDialog::slClose()
{
    emit dialogEvent(this, EVENT_CLOSE);
}

void ActivationDialog::slActivate()
{
    emit dialogEvent(this, EVENT_ENROLL);
}

// An enrolment link ends in the 32-character token, for example
// "https://host:8443/enroll/<token>"; words and punctuation around it are
// left out. Anything else leaves the fields as they are.
void ActivationDialog::slPasteEnrollDataFromClipboard()
{
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    // The match starts at the first "https:" and, because \S* is greedy, ends after the last 32
    // letters or digits in that unbroken run of non-space characters.
    QRegExp link(QStringLiteral("(https:\\S*[A-Za-z0-9]{32})"), Qt::CaseSensitive, QRegExp::RegExp);
    if (link.indexIn(clipboard->text()) < 0)
        return;

    const QUrl url(link.cap(1), QUrl::TolerantMode);
    if (url.scheme() != QLatin1String("https"))
        return;
    const QString host = url.host(QUrl::FullyDecoded);
    const int port = url.port(kDefaultPort);
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.length() <= kTokenLength)
        return;

    // All three fields change together, and setting the token fires doEnableOk.
    edHost->setText(host);
    edPort->setText(QString::number(port));
    edToken->setText(path.right(kTokenLength));
}
