/*
 * Builds the credentials form at fixed positions, keeps its two radio choices and their fields in
 * step with the management-rights value, and turns every button press, accept and reject into a
 * dialogEvent signal instead of closing the window. The constructor builds the widgets (setupUi),
 * sets their texts (retranslateUi), lets BaseDialog dress the window and caption, then runs
 * updateControls. Every setter that changes the rights or the mode ends in updateControls, which
 * enables, disables, checks or unchecks the buttons and fields to match. The dialog owns the
 * caller's pending payload until it is replaced.
 */
#include "enterpassworddialog.h"

#include "formwidgets.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

using namespace FormWidgets;

namespace {

// Values of managementRights: administrator login only, custom password only, or both; any other
// value enables neither choice and unchecks both, as updateControls reads it.
constexpr int kRightsAdministrator = 0;
constexpr int kRightsCustom = 1;
constexpr int kRightsBoth = 2;

// Both radio buttons get the dialog as parent, so with the default auto-exclusivity they form one
// group where checking one unchecks the other.
QRadioButton* radio(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* widget = new QRadioButton(parent);
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    widget->setFont(arial(9, true));
    return widget;
}

// Captions are right-aligned so their text ends just before the edit box: a caption spans x
// 40..160 and its edit box starts at 170.
QLabel* fieldLabel(QWidget* parent, const char* name, const QRect& geometry)
{
    QLabel* widget = label(parent, name, geometry);
    widget->setFont(arial(9));
    widget->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    return widget;
}

// An auto-exclusive radio button refuses to be unchecked while it is the
// checked one of its group; lift the rule for the moment of unchecking.
void uncheck(QRadioButton* button)
{
    // Already unchecked: nothing to do, and the exclusivity flag is left as it is.
    if (!button->isChecked())
        return;
    const bool exclusive = button->autoExclusive();
    button->setAutoExclusive(false);
    button->setChecked(false);
    // Restore the previous flag, so the button rejoins its group's exclusivity afterwards.
    button->setAutoExclusive(exclusive);
}

} // namespace

// BaseDialog starts without a parent; the parent is set afterwards with the current window flags
// passed along, so the dialog stays a top-level window instead of becoming a child widget.
EnterPasswordDialog::EnterPasswordDialog(QWidget* parent)
    : BaseDialog(nullptr)
{
    if (parent)
        setParent(parent, windowFlags());
    setupUi();
    retranslateUi();

    initWindow();
    // setCaption needs lblAppName and lblType, so it must come after setupUi.
    setCaption(lblAppName, lblType, tr("Enter password"));

    // Start from both choices allowed: the first pass enables everything, the administrator button
    // is then checked, and the second pass keeps it, so the administrator login is the initial
    // mode.
    managementRights = kRightsBoth;
    updateControls();
    radioButtonComputerAdministrator->setChecked(true);
    updateControls();

    // The buttons only report; the dialog stays open until the receiver of dialogEvent decides
    // what to do.
    connect(buttonOk, &QPushButton::clicked, this, &EnterPasswordDialog::onOkClicked);
    connect(buttonCancel, &QPushButton::clicked, this, &EnterPasswordDialog::onCancelClicked);

    setModal(true);
}

EnterPasswordDialog::~EnterPasswordDialog() = default;

void EnterPasswordDialog::setupUi()
{
    setObjectName(QStringLiteral("EnterPasswordDialog"));
    // Design size 562x432; every geometry below is in these units, and the ratio scales the whole
    // form.
    resize(562, 432);

    // Siblings created later are drawn above earlier ones, so the background and content panels
    // come first.
    background = label(this, "background", QRect(0, 0, 562, 432));
    content = label(this, "content", QRect(10, 40, 542, 342));
    preContent = label(this, "preContent", QRect(10, 40, 542, 74));
    labelTitle = label(this, "labelTitle", QRect(95, 52, 440, 24));
    labelTitle->setFont(arial(12, true));
    orskLogo = picture(this, "orskLogo", QRect(30, 53, 47, 48), QStringLiteral(":/images/orsk_logo_47x48.png"));
    orskLogo->setAlignment(Qt::AlignCenter);
    lblVeltanLogo = picture(this, "lblVeltanLogo", QRect(10, 12, 113, 17),
                            QStringLiteral(":/images/veltan_caption.png"));
    lblAppName = label(this, "lblAppName", QRect(130, 12, 191, 20));
    lblAppName->setFont(arial(11, true));
    labelDescription = label(this, "labelDescription", QRect(95, 76, 440, 30));
    labelDescription->setFont(arial(9));
    labelDescription->setWordWrap(true);
    buttonCancel = button(this, "buttonCancel", QRect(452, 392, 100, 30));
    buttonCancel->setFont(arial(9));
    radioButtonComputerAdministrator = radio(this, "radioButtonComputerAdministrator", QRect(30, 124, 515, 22));
    radioButtonOrskModeAccess = radio(this, "radioButtonOrskModeAccess", QRect(30, 286, 515, 22));
    labelDomain = fieldLabel(this, "labelDomain", QRect(40, 156, 120, 28));
    editDomain = lineEdit(this, "editDomain", QRect(170, 156, 360, 28));
    labelLogin = fieldLabel(this, "labelLogin", QRect(40, 192, 120, 28));
    editLogin = lineEdit(this, "editLogin", QRect(170, 192, 360, 28));
    editAdministratorPassword = lineEdit(this, "editAdministratorPassword", QRect(170, 228, 360, 28));
    editAdministratorPassword->setEchoMode(QLineEdit::Password);
    labelPasswordAdministrator = fieldLabel(this, "labelPasswordAdministrator", QRect(40, 228, 120, 28));
    editOrskPassword = lineEdit(this, "editOrskPassword", QRect(170, 318, 360, 28));
    editOrskPassword->setEchoMode(QLineEdit::Password);
    labelPasswordOrsk = fieldLabel(this, "labelPasswordOrsk", QRect(40, 318, 120, 28));
    buttonOk = button(this, "buttonOk", QRect(347, 392, 100, 30));
    buttonOk->setFont(arial(9));
    lblType = label(this, "lblType", QRect(340, 11, 160, 21));
    lblType->setFont(arial(11));

    // First field first: without an order the last-created button would
    // take the focus.
    setTabOrder(radioButtonComputerAdministrator, editDomain);
    setTabOrder(editDomain, editLogin);
    setTabOrder(editLogin, editAdministratorPassword);
    setTabOrder(editAdministratorPassword, radioButtonOrskModeAccess);
    setTabOrder(radioButtonOrskModeAccess, editOrskPassword);
    setTabOrder(editOrskPassword, buttonOk);
    setTabOrder(buttonOk, buttonCancel);
}

// Every visible text goes through tr, so the translation catalogue installed by the plug-in
// applies.
void EnterPasswordDialog::retranslateUi()
{
    setWindowTitle(tr("Dialog"));
    labelTitle->setText(tr("Authorization Required"));
    labelDescription->setText(tr("Please enter your credentials in order to continue"));
    buttonCancel->setText(tr("Cancel"));
    radioButtonComputerAdministrator->setText(
        tr("Computer Administrator (A Windows account with administrative privileges)"));
    radioButtonOrskModeAccess->setText(tr("Orsk Custom Password"));
    labelDomain->setText(tr("Domain:"));
    labelLogin->setText(tr("Login:"));
    labelPasswordAdministrator->setText(tr("Password:"));
    labelPasswordOrsk->setText(tr("Password:"));
    buttonOk->setText(tr("OK"));
    lblType->setText(tr("Enter password"));
}

// Derives two flags from managementRights: 0 allows the administrator choice, 1 the custom one, 2
// both. A choice that is not allowed is disabled with its fields and unchecked. With rights 1 the
// custom button is also checked, so a choice stays selected; with rights 0 the administrator
// button is only enabled, not checked.
void EnterPasswordDialog::updateControls()
{
    const bool administrator =
        managementRights == kRightsAdministrator || managementRights == kRightsBoth;
    const bool custom = managementRights == kRightsCustom || managementRights == kRightsBoth;

    radioButtonComputerAdministrator->setEnabled(administrator);
    if (!administrator)
        uncheck(radioButtonComputerAdministrator);
    editDomain->setEnabled(administrator);
    editLogin->setEnabled(administrator);
    editAdministratorPassword->setEnabled(administrator);

    radioButtonOrskModeAccess->setEnabled(custom);
    if (!custom)
        uncheck(radioButtonOrskModeAccess);
    else if (!administrator)
        radioButtonOrskModeAccess->setChecked(true);
    editOrskPassword->setEnabled(custom);
}

int EnterPasswordDialog::getManagementRights()
{
    return managementRights;
}

// Any int is stored as given; updateControls treats values other than 0, 1 and 2 as allowing
// neither choice.
void EnterPasswordDialog::setManagementRights(int rights)
{
    managementRights = rights;
    updateControls();
}

// updateControls runs first so a disallowed choice is unchecked before reading; the result is true
// whenever the administrator button is not checked, including when neither button is.
bool EnterPasswordDialog::isCustomPasswordMode()
{
    updateControls();
    return !radioButtonComputerAdministrator->isChecked();
}

// Checking one button unchecks the other through exclusivity; updateControls then removes a choice
// the rights forbid, e.g. custom mode asked for with rights 0 leaves both buttons unchecked.
void EnterPasswordDialog::setCustomPasswordMode(bool custom)
{
    if (custom)
        radioButtonOrskModeAccess->setChecked(true);
    else
        radioButtonComputerAdministrator->setChecked(true);
    updateControls();
}

// Plain pass-throughs to the edit boxes; text is read even from a disabled field.
QString EnterPasswordDialog::getDomain() { return editDomain->text(); }
void EnterPasswordDialog::setDomain(const QString& domain) { editDomain->setText(domain); }
QString EnterPasswordDialog::getLogin() { return editLogin->text(); }
void EnterPasswordDialog::setLogin(const QString& login) { editLogin->setText(login); }
QString EnterPasswordDialog::getAdministratorPassword() { return editAdministratorPassword->text(); }
void EnterPasswordDialog::setAdministratorPassword(const QString& password) { editAdministratorPassword->setText(password); }
QString EnterPasswordDialog::getCustomPassword() { return editOrskPassword->text(); }
void EnterPasswordDialog::setCustomPassword(const QString& password) { editOrskPassword->setText(password); }

// The dialog keeps ownership; the pointer is null when nothing is held and stays valid until the
// next setUserData or the dialog's destruction.
IEnterPasswordDialog::IUserData* EnterPasswordDialog::getUserData()
{
    return userData.get();
}

void EnterPasswordDialog::setUserData(std::unique_ptr<IUserData> data)
{
    // The payload already held comes back in a second owner: keep one.
    if (data && data.get() == userData.get()) {
        (void)data.release();
        return;
    }
    // Otherwise the old payload is destroyed and replaced; passing null simply drops it.
    userData = std::move(data);
}

// Reports only; hiding the dialog is left to the signal's receiver.
void EnterPasswordDialog::onOkClicked()
{
    emit dialogEvent(this, EVENT_OK);
}

void EnterPasswordDialog::onCancelClicked()
{
    emit dialogEvent(this, EVENT_CANCEL);
}

void EnterPasswordDialog::onCloseClicked()
{
    emit dialogEvent(this, EVENT_CLOSE);
}

// Return or Enter ends here through BaseDialog and reports OK like the button, without closing the
// dialog.
void EnterPasswordDialog::accept()
{
    emit dialogEvent(this, EVENT_OK);
}

// A close request is reported like a close, not taken as a silent hide:
// the caller gets its menu entry back and decides.
void EnterPasswordDialog::reject()
{
    onCloseClicked();
}
