/*
 * Builds the options window by hand, keeps Save enabled only while optionsValid() holds, and turns
 * each user action into a dialogEvent for the caller. The constructor runs setupUi before
 * retranslateUi, since texts need the widgets, then wires buttons to slots that emit EVENT_SAVE,
 * EVENT_CLOSE or EVENT_DEACTIVATE. Settings pass through the IOptionDialog accessors, which go
 * straight to widget state, so the dialog stores nothing of its own and the caller decides what a
 * save or close means.
 */
#include "optiondialog.h"

#include "formwidgets.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>

using namespace FormWidgets;

namespace {

// Keeps the default family and sets only the size and a weight that matches the bold flag.
QFont pointFont(int pointSize, bool bold = false)
{
    QFont font;
    font.setPointSize(pointSize);
    font.setBold(bold);
    font.setWeight(bold ? 75 : 50);
    return font;
}

QCheckBox* checkBox(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* box = new QCheckBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(geometry);
    box->setFont(arial(9));
    return box;
}

QLabel* fieldLabel(QWidget* parent, const char* name, const QRect& geometry)
{
    QLabel* widget = label(parent, name, geometry);
    widget->setFont(arial(9));
    widget->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    return widget;
}

// The 21-pixel minimum height matches the port spin box's minimum, so the host and port row stays
// level.
QLineEdit* field(QWidget* parent, const char* name, const QRect& geometry)
{
    QLineEdit* edit = lineEdit(parent, name, geometry);
    edit->setMinimumHeight(21);
    edit->setFont(pointFont(8));
    return edit;
}

} // namespace

// The parent is dropped and BaseDialog gets nullptr, so the options window is not owned by, or
// placed over, the widget passed in.
OptionDialog::OptionDialog(QWidget* parent)
    : BaseDialog(nullptr)
{
    Q_UNUSED(parent) // always a top-level window
    setupUi();
    retranslateUi();
    initWindow();

    // The deactivate button starts hidden, and setDeactivateVisible keeps it that way.
    btnDeactivateLorrim->hide();
    setCaption(lblAppName, lblType, QStringLiteral("Options"));

    // Cancel and the caption close button share slClose, so the caller sees the same EVENT_CLOSE
    // for both, as it does for Escape through reject().
    connect(btnCancel, &QPushButton::clicked, this, &OptionDialog::slClose);
    connect(btnClose, &QPushButton::clicked, this, &OptionDialog::slClose);
    connect(btnSave, &QPushButton::clicked, this, &OptionDialog::slSave);
    connect(btnDeactivateLorrim, &QPushButton::clicked, this, &OptionDialog::slDeactivateAccount);
    // Only the four inputs that optionsValid reads are wired to revalidate; the password and port
    // fields have no effect on Save.
    connect(proxyGroupBox, &QGroupBox::toggled, this, &OptionDialog::doValidateOptions);
    connect(edtAdress, &QLineEdit::textChanged, this, &OptionDialog::doValidateOptions);
    connect(proxyAuthGroupBox, &QGroupBox::toggled, this, &OptionDialog::doValidateOptions);
    connect(edtProxyLogin, &QLineEdit::textChanged, this, &OptionDialog::doValidateOptions);

    // One check at startup sets Save's state: with the proxy box unchecked by setupUi the result
    // is true, so Save starts enabled.
    doValidateOptions();
}

OptionDialog::~OptionDialog() = default;

void OptionDialog::setupUi()
{
    setObjectName(QStringLiteral("OptionDialog"));
    resize(542, 392);
    // A fixed size policy and no size grip keep the pixel layout below from being stretched.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setSizeGripEnabled(false);
    setModal(false);

    btnClose = closeButton(this, QRect(480, 1, 40, 26));
    content = label(this, "content", QRect(10, 42, 521, 301));
    // Created after content and btnClose, so it would paint over them until the restacking at the
    // end of setupUi.
    background = label(this, "background", QRect(0, 0, 541, 391));
    lblAppName = label(this, "lblAppName", QRect(130, 13, 211, 18));
    lblAppName->setFont(arial(11, true));
    lblVeltanLogo = picture(this, "lblVeltanLogo", QRect(10, 12, 113, 17),
                            QStringLiteral(":/images/veltan_caption.png"));

    btnSave = button(this, "btnSave", QRect(290, 352, 118, 31));
    btnSave->setFont(arial(9));
    btnSave->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
    btnCancel = button(this, "btnCancel", QRect(410, 352, 121, 31));
    btnCancel->setFont(arial(9));
    btnCancel->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
    btnCancel->setCheckable(false);

    proxyGroupBox = new QGroupBox(this);
    proxyGroupBox->setObjectName(QStringLiteral("proxyGroupBox"));
    proxyGroupBox->setGeometry(QRect(20, 120, 499, 208));
    proxyGroupBox->setFont(pointFont(9, true));
    // A checkable QGroupBox disables its children while unchecked, so host, port and the whole
    // authentication box are greyed out until the proxy is turned on.
    proxyGroupBox->setCheckable(true);
    proxyGroupBox->setChecked(false);

    lblProxyAdress = fieldLabel(proxyGroupBox, "lblProxyAdress", QRect(10, 30, 271, 20));
    edtAdress = field(proxyGroupBox, "edtAdress", QRect(10, 50, 391, 24));
    edtAdress->setInputMask(QString());
    // These are hints to input methods only; any text, including host names, can still be typed.
    edtAdress->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhPreferNumbers);
    lblProxyPort = fieldLabel(proxyGroupBox, "lblProxyPort", QRect(420, 30, 71, 20));
    spnbxPort = new QSpinBox(proxyGroupBox);
    spnbxPort->setObjectName(QStringLiteral("spnbxPort"));
    spnbxPort->setGeometry(QRect(420, 50, 70, 24));
    spnbxPort->setMinimumSize(70, 21);
    QFont portFont; // default size, but not the group's bold
    portFont.setBold(false);
    portFont.setWeight(50);
    spnbxPort->setFont(portFont);
    // With this range getProxyPort's cast to quint16 cannot lose bits, and setProxyPort(0) ends up
    // as 1 because QSpinBox clamps to its minimum.
    spnbxPort->setRange(1, 65535);
    spnbxPort->setValue(1);

    // Nested in the proxy box, so unchecking the outer box disables it too, while its own checked
    // state is kept and still read by isUseProxyAuthorization and optionsValid.
    proxyAuthGroupBox = new QGroupBox(proxyGroupBox);
    proxyAuthGroupBox->setObjectName(QStringLiteral("proxyAuthGroupBox"));
    proxyAuthGroupBox->setGeometry(QRect(0, 100, 501, 111));
    proxyAuthGroupBox->setFont(pointFont(9));
    proxyAuthGroupBox->setCheckable(true);
    proxyAuthGroupBox->setChecked(false);
    edtProxyLogin = field(proxyAuthGroupBox, "edtProxyLogin", QRect(10, 51, 231, 24));
    lblProxyLogin = fieldLabel(proxyAuthGroupBox, "lblProxyLogin", QRect(10, 30, 161, 20));
    lblProxyPassword = fieldLabel(proxyAuthGroupBox, "lblProxyPassword", QRect(260, 30, 161, 21));
    edtProxyPassword = field(proxyAuthGroupBox, "edtProxyPassword", QRect(260, 51, 231, 24));
    edtProxyPassword->setEchoMode(QLineEdit::Password);

    chkShowIcon = checkBox(this, "chkShowIcon", QRect(20, 50, 499, 19));
    chkAutoUpdate = checkBox(this, "chkAutoUpdate", QRect(20, 70, 499, 19));

    // The deactivate button sits at the left of this 281-pixel strip; the expanding spacer takes
    // the rest, and the button keeps at least 145 pixels.
    horizontalLayoutWidget = new QWidget(this);
    horizontalLayoutWidget->setObjectName(QStringLiteral("horizontalLayoutWidget"));
    horizontalLayoutWidget->setGeometry(QRect(10, 352, 281, 31));
    horizontalLayout = new QHBoxLayout(horizontalLayoutWidget);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    btnDeactivateLorrim = new QPushButton(horizontalLayoutWidget);
    btnDeactivateLorrim->setObjectName(QStringLiteral("btnDeactivateLorrim"));
    btnDeactivateLorrim->setAutoDefault(false);
    btnDeactivateLorrim->setMinimumWidth(145);
    btnDeactivateLorrim->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Expanding);
    btnDeactivateLorrim->setFont(arial(9));
    horizontalLayout->addWidget(btnDeactivateLorrim);
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);

    lblType = label(this, "lblType", QRect(338, 11, 111, 21));
    lblType->setFont(arial(11));
    lblType->setMidLineWidth(10);

    // Bottom to top: the frame first, the caption, the buttons, the fields.
    background->lower();
    content->stackUnder(btnClose);
    background->stackUnder(content);

    // The chain runs down the form and ends on Save then Cancel; the close and deactivate buttons
    // are left out of it.
    setTabOrder(chkShowIcon, chkAutoUpdate);
    setTabOrder(chkAutoUpdate, proxyGroupBox);
    setTabOrder(proxyGroupBox, edtAdress);
    setTabOrder(edtAdress, spnbxPort);
    setTabOrder(spnbxPort, proxyAuthGroupBox);
    setTabOrder(proxyAuthGroupBox, edtProxyLogin);
    setTabOrder(edtProxyLogin, edtProxyPassword);
    setTabOrder(edtProxyPassword, btnSave);
    setTabOrder(btnSave, btnCancel);
}

void OptionDialog::retranslateUi()
{
    setWindowTitle(tr("VELTAN Dunvey: Options"));
    btnSave->setText(tr("Save"));
    btnCancel->setText(tr("Cancel"));
    proxyGroupBox->setTitle(tr("Proxy settings"));
    lblProxyAdress->setText(tr("Host:"));
    lblProxyPort->setText(tr("Port:"));
    proxyAuthGroupBox->setTitle(tr("Authentication"));
    lblProxyLogin->setText(tr("Login:"));
    lblProxyPassword->setText(tr("Password:"));
    chkShowIcon->setText(tr("Show tray icon on the taskbar"));
    chkAutoUpdate->setText(tr("Automatically download and install program updates"));
    btnDeactivateLorrim->setText(tr("Deactivate ORSK Agent..."));
    lblType->setText(tr("Options"));
}

// Each accessor reads or writes one widget directly; setters that change a checked state or a line
// edit's text fire the same signals as user input, and so revalidate Save.
bool OptionDialog::isShowTrayIcon() { return chkShowIcon->isChecked(); }
void OptionDialog::setShowTrayIcon(const bool& show) { chkShowIcon->setChecked(show); }
bool OptionDialog::isAutoUpdate() { return chkAutoUpdate->isChecked(); }
void OptionDialog::setAutoUpdate(const bool& enabled) { chkAutoUpdate->setChecked(enabled); }
void OptionDialog::setAutoUpdateHidden(const bool& hidden) { chkAutoUpdate->setHidden(hidden); }
bool OptionDialog::isUseProxy() { return proxyGroupBox->isChecked(); }
void OptionDialog::setUseProxy(const bool& use) { proxyGroupBox->setChecked(use); }
QString OptionDialog::getProxyHost() { return edtAdress->text(); }
void OptionDialog::setProxyHost(const QString& host) { edtAdress->setText(host); }
// The spin box range of 1 to 65535 guarantees the value fits.
quint16 OptionDialog::getProxyPort() { return quint16(spnbxPort->value()); }
void OptionDialog::setProxyPort(const quint16& port) { spnbxPort->setValue(port); }
bool OptionDialog::isUseProxyAuthorization() { return proxyAuthGroupBox->isChecked(); }
void OptionDialog::setUseProxyAuthorization(const bool& use) { proxyAuthGroupBox->setChecked(use); }
QString OptionDialog::getProxyUser() { return edtProxyLogin->text(); }
void OptionDialog::setProxyUser(const QString& user) { edtProxyLogin->setText(user); }
QString OptionDialog::getProxyPassword() { return edtProxyPassword->text(); }
void OptionDialog::setProxyPassword(const QString& password) { edtProxyPassword->setText(password); }

// The tray has no deactivation flow, so the button stays hidden whatever
// the caller asks.
void OptionDialog::setDeactivateVisible(const bool& visible)
{
    Q_UNUSED(visible)
    btnDeactivateLorrim->hide();
}

void OptionDialog::slDeactivateAccount()
{
    emit dialogEvent(this, EVENT_DEACTIVATE);
}

void OptionDialog::slSave()
{
    emit dialogEvent(this, EVENT_SAVE);
}

void OptionDialog::slClose()
{
    emit dialogEvent(this, EVENT_CLOSE);
}

// Blanks count as filled; the password and the port take no part.
bool OptionDialog::optionsValid() const
{
    // Example: proxy on, host "proxy", authentication on and login empty gives false; with
    // authentication off the same form gives true.
    if (!proxyGroupBox->isChecked())
        return true;
    if (edtAdress->text().isEmpty())
        return false;
    if (proxyAuthGroupBox->isChecked() && edtProxyLogin->text().isEmpty())
        return false;
    return true;
}

void OptionDialog::doValidateOptions()
{
    // Called once from the constructor and again on every signal wired to it there.
    btnSave->setEnabled(optionsValid());
}

// Return and Enter save only what Save itself would: a proxy without a
// host (or with authentication and no login) never reaches the caller.
void OptionDialog::accept()
{
    // When the check fails the key press is ignored and the window stays open.
    if (optionsValid())
        emit dialogEvent(this, EVENT_SAVE);
}

void OptionDialog::reject()
{
    // Escape and window close requests report the same EVENT_CLOSE as Cancel; the base reject() is
    // not called, so the window stays up until the caller acts.
    emit dialogEvent(this, EVENT_CLOSE);
}
