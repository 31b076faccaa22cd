/*
 * Implements the dialog plug-in: each public get, delete and attach trio forwards to one of three
 * templates keyed by the dialog's Qt class name. instance creates a parentless dialog on first
 * request, styles it with the style sheet read once from the bundle, scales it by the current
 * ratio and registers it under a guarded pointer. remove takes the entry out and schedules
 * deletion; attach connects a receiver to the dialogEvent signal of an existing dialog.
 * Translations are loaded into one process-wide translator whenever a Gui is constructed.
 */
#include "gui.h"

#include "aboutdialog.h"
#include "acceptmessagedialog.h"
#include "activationdialog.h"
#include "authorizationdialog.h"
#include "enterpassworddialog.h"
#include "errormessagedialog.h"
#include "optiondialog.h"
#include "orskpassworddialog.h"
#include "progressdialog.h"
#include "rebootdialog.h"
#include "remoteconnectiondialog.h"
#include "servicedeskticketdialog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QLocale>
#include <QTranslator>

#include <cmath>
#include <type_traits>

namespace {

// One translator for the process, shared by every Gui object.
QTranslator* s_translator = nullptr;

// Keyed by the meta-object class name, so each dialog class has one registry slot.
template <class D> QString registryKey()
{
    return QString::fromLatin1(D::staticMetaObject.className());
}

} // namespace

// Translations are installed before this object can create any dialog, so the tr calls in dialog
// constructors find them.
Gui::Gui(QObject* parent)
    : QObject(parent)
{
    assignTranslations();
}

// Dialogs still registered stay alive: they belong to whoever shows them.
Gui::~Gui() = default;

void Gui::setRatio(float ratio)
{
    // Every later dialog is scaled by the ratio: zero, a negative number or
    // NaN would make them invisible.
    if (!std::isfinite(ratio) || ratio <= 0.0f) {
        qWarning() << "Invalid display ratio" << ratio << "- using 1.0";
        ratio = 1.0f;
    }
    m_ratio = ratio;
}

float Gui::getRatio() const
{
    return m_ratio;
}

// Both an unknown key (a default QPointer) and a destroyed dialog (a cleared QPointer) yield null.
// static_cast holds because a key is only stored by instance for the same D.
template <class D> D* Gui::existing() const
{
    const QPointer<QObject> dialog = m_dialogs.value(registryKey<D>());
    return static_cast<D*>(dialog.data());
}

// Style and ratio are applied before the dialog is registered and handed out, so callers never see
// an unstyled dialog.
template <class D> D* Gui::instance()
{
    if (D* dialog = existing<D>())
        return dialog;
    D* dialog = nullptr;
    // Chosen at compile time: a dialog constructible from a message and a parent, such as
    // ErrorMessageDialog, gets an empty message; the others get just a null parent.
    if constexpr (std::is_constructible_v<D, QString, QWidget*>)
        dialog = new D(QString(), nullptr);
    else
        dialog = new D(nullptr);
    assignStyleSheet(dialog);
    // Only the ratio current now is applied; a later setRatio leaves dialogs already created at
    // their scale.
    dialog->applyRatio(getRatio());
    // insert replaces a stale entry whose dialog was destroyed elsewhere.
    m_dialogs.insert(registryKey<D>(), dialog);
    return dialog;
}

// take drops the entry even when its pointer is already null; that case reports false, like an
// absent key.
template <class D> bool Gui::remove()
{
    const QPointer<QObject> dialog = m_dialogs.take(registryKey<D>());
    if (!dialog)
        return false;
    // Deletion is deferred to the event loop, so a call from a handler of this dialog's own
    // dialogEvent does not destroy the sender mid-emission.
    dialog->deleteLater();
    return true;
}

template <class D>
bool Gui::attach(const char* signal, const QObject* receiver, const char* slot)
{
    // Never creates the dialog: attaching before the first get returns false.
    D* dialog = existing<D>();
    if (!dialog)
        return false;
    // With UniqueConnection a second attach of the same receiver and slot adds no second delivery;
    // connect then returns an invalid connection, so the result is false.
    return bool(QObject::connect(dialog, signal, receiver, slot, Qt::UniqueConnection));
}

void Gui::assignStyleSheet(QDialog* dialog)
{
    // Read once on first use and shared by every dialog; a file that fails to open leaves an empty
    // sheet that is still cached and not retried.
    if (!m_styleSheet) {
        m_styleSheet = std::make_unique<QString>();
        QFile file(QStringLiteral(":/styles/appStyleSheet.qss"));
        if (file.open(QIODevice::ReadOnly))
            *m_styleSheet = QString::fromUtf8(file.readAll());
    }
    dialog->setStyleSheet(*m_styleSheet);
}

void Gui::assignTranslations()
{
    // Created once and never deleted, so the installed translator outlives every Gui object.
    if (!s_translator)
        s_translator = new QTranslator();
    // The system locale name, such as de_DE, is appended to the catalogue base name;
    // QTranslator::load also tries the .qm suffix and shorter locale fallbacks.
    const QString catalogue =
        QStringLiteral(":/translations/BRELGuiTranslations_") + QLocale::system().name();
    // On failure nothing is installed and the dialogs keep their untranslated texts.
    if (s_translator->load(catalogue))
        QCoreApplication::installTranslator(s_translator);
    else
        qDebug() << "FAIL TO LOAD GUI TRANSLATIONS";
}

// Error, success and progress dialogs.

IAcceptMessageDialog* Gui::getAcceptMessageDialogInstance()
{
    // A second call returns the same object until it is deleted or destroyed.
    return instance<AcceptMessageDialog>();
}

bool Gui::deleteAcceptMessageDialogInstance()
{
    return remove<AcceptMessageDialog>();
}

bool Gui::attachAcceptMessageDialogEventHandler(const QObject* receiver, const char* slot)
{
    // The SIGNAL text must name the dialog's signal exactly, and slot must come from the SLOT
    // macro with a compatible signature; otherwise connect fails and false is returned.
    return attach<AcceptMessageDialog>(
        SIGNAL(dialogEvent(IAcceptMessageDialog*,IAcceptMessageDialog::TEvent)), receiver, slot);
}

IErrorMessageDialog* Gui::getErrorMessageDialogInstance()
{
    return instance<ErrorMessageDialog>();
}

bool Gui::deleteErrorMessageDialogInstance()
{
    return remove<ErrorMessageDialog>();
}

bool Gui::attachErrorMessageDialogEventHandler(const QObject* receiver, const char* slot)
{
    return attach<ErrorMessageDialog>(
        SIGNAL(dialogEvent(IErrorMessageDialog*,IErrorMessageDialog::TEvent)), receiver, slot);
}

IProgressDialog* Gui::getProgressDialogInstance()
{
    return instance<ProgressDialog>();
}

bool Gui::deleteProgressDialogInstance()
{
    return remove<ProgressDialog>();
}

bool Gui::attachProgressDialogEventHandler(const QObject* receiver, const char* slot)
{
    return attach<ProgressDialog>(
        SIGNAL(dialogEvent(IProgressDialog*,IProgressDialog::TEvent)), receiver, slot);
}

// Enrolment, login, options and password dialogs.

IActivationDialog* Gui::getActivationDialogInstance()
{
    return instance<ActivationDialog>();
}

bool Gui::deleteActivationDialogInstance()
{
    return remove<ActivationDialog>();
}

bool Gui::attachActivationDialogEventHandler(const QObject* receiver, const char* slot)
{
    return attach<ActivationDialog>(
        SIGNAL(dialogEvent(IActivationDialog*,IActivationDialog::TEvent)), receiver, slot);
}

IAuthorizationDialog* Gui::getAuthorizationDialogInstance()
{
    return instance<AuthorizationDialog>();
}

bool Gui::deleteAuthorizationDialogInstance()
{
    return remove<AuthorizationDialog>();
}

bool Gui::attachAuthorizationDialogEventHandler(const QObject* receiver, const char* slot)
{
    return attach<AuthorizationDialog>(
        SIGNAL(dialogEvent(IAuthorizationDialog*,IAuthorizationDialog::TEvent)), receiver, slot);
}

IOptionDialog* Gui::getOptionDialogInstance()
{
    return instance<OptionDialog>();
}

bool Gui::deleteOptionDialogInstance()
{
    return remove<OptionDialog>();
}

bool Gui::attachOptionDialogEventHandler(const QObject* receiver, const char* slot)
{
    return attach<OptionDialog>(
        SIGNAL(dialogEvent(IOptionDialog*,IOptionDialog::TEvent)), receiver, slot);
}

IOrskPasswordDialog* Gui::getOrskPasswordDialogInstance()
{
    return instance<OrskPasswordDialog>();
}

bool Gui::deleteOrskPasswordDialogInstance()
{
    return remove<OrskPasswordDialog>();
}

bool Gui::attachOrskPasswordDialogEventHandler(const QObject* receiver, const char* slot)
{
    return attach<OrskPasswordDialog>(
        SIGNAL(dialogEvent(IOrskPasswordDialog*,IOrskPasswordDialog::TEvent)), receiver, slot);
}

IEnterPasswordDialog* Gui::getEnterPasswordDialogInstance()
{
    return instance<EnterPasswordDialog>();
}

bool Gui::deleteEnterPasswordDialogInstance()
{
    return remove<EnterPasswordDialog>();
}

bool Gui::attachEnterPasswordDialogEventHandler(const QObject* receiver, const char* slot)
{
    return attach<EnterPasswordDialog>(
        SIGNAL(dialogEvent(IEnterPasswordDialog*,IEnterPasswordDialog::TEvent)), receiver, slot);
}

// About box, reboot prompt, service-desk ticket and remote-session window.

IAboutDialog* Gui::getAboutDialogInstance()
{
    return instance<AboutDialog>();
}

bool Gui::deleteAboutDialogInstance()
{
    return remove<AboutDialog>();
}

bool Gui::attachAboutDialogEventHandler(const QObject* receiver, const char* slot)
{
    return attach<AboutDialog>(
        SIGNAL(dialogEvent(IAboutDialog*,IAboutDialog::TEvent)), receiver, slot);
}

IRebootDialog* Gui::getRebootDialogInstance()
{
    return instance<RebootDialog>();
}

bool Gui::deleteRebootDialogInstance()
{
    return remove<RebootDialog>();
}

bool Gui::attachRebootDialogEventHandler(const QObject* receiver, const char* slot)
{
    return attach<RebootDialog>(
        SIGNAL(dialogEvent(IRebootDialog*,IRebootDialog::TEvent)), receiver, slot);
}

IServiceDeskTicketDialog* Gui::getServiceDeskTicketDialogInstance()
{
    return instance<ServiceDeskTicketDialog>();
}

bool Gui::deleteServiceDeskTicketDialogInstance()
{
    return remove<ServiceDeskTicketDialog>();
}

bool Gui::attachServiceDeskTicketDialogEventHandler(const QObject* receiver, const char* slot)
{
    return attach<ServiceDeskTicketDialog>(
        SIGNAL(dialogEvent(IServiceDeskTicketDialog*,IServiceDeskTicketDialog::TEvent)), receiver, slot);
}

IRemoteConnectionDialog* Gui::getRemoteConnectionDialogInstance()
{
    return instance<RemoteConnectionDialog>();
}

bool Gui::deleteRemoteConnectionDialogInstance()
{
    return remove<RemoteConnectionDialog>();
}

bool Gui::attachRemoteConnectionDialogEventHandler(const QObject* receiver, const char* slot)
{
    return attach<RemoteConnectionDialog>(
        SIGNAL(dialogEvent(IRemoteConnectionDialog*,IRemoteConnectionDialog::TEvent)), receiver, slot);
}
