#include "gui.h"

#include "acceptmessagedialog.h"
#include "errormessagedialog.h"
#include "progressdialog.h"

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

template <class D> QString registryKey()
{
    return QString::fromLatin1(D::staticMetaObject.className());
}

} // namespace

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

template <class D> D* Gui::existing() const
{
    const QPointer<QObject> dialog = m_dialogs.value(registryKey<D>());
    return static_cast<D*>(dialog.data());
}

template <class D> D* Gui::instance()
{
    if (D* dialog = existing<D>())
        return dialog;
    D* dialog = nullptr;
    if constexpr (std::is_constructible_v<D, QString, QWidget*>)
        dialog = new D(QString(), nullptr);
    else
        dialog = new D(nullptr);
    assignStyleSheet(dialog);
    dialog->applyRatio(getRatio());
    m_dialogs.insert(registryKey<D>(), dialog);
    return dialog;
}

template <class D> bool Gui::remove()
{
    const QPointer<QObject> dialog = m_dialogs.take(registryKey<D>());
    if (!dialog)
        return false;
    dialog->deleteLater();
    return true;
}

template <class D>
bool Gui::attach(const char* signal, const QObject* receiver, const char* slot)
{
    D* dialog = existing<D>();
    if (!dialog)
        return false;
    return bool(QObject::connect(dialog, signal, receiver, slot, Qt::UniqueConnection));
}

void Gui::assignStyleSheet(QDialog* dialog)
{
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
    if (!s_translator)
        s_translator = new QTranslator();
    const QString catalogue =
        QStringLiteral(":/translations/BRELGuiTranslations_") + QLocale::system().name();
    if (s_translator->load(catalogue))
        QCoreApplication::installTranslator(s_translator);
    else
        qDebug() << "FAIL TO LOAD GUI TRANSLATIONS";
}

// Error, success and progress dialogs.

IAcceptMessageDialog* Gui::getAcceptMessageDialogInstance()
{
    return instance<AcceptMessageDialog>();
}

bool Gui::deleteAcceptMessageDialogInstance()
{
    return remove<AcceptMessageDialog>();
}

bool Gui::attachAcceptMessageDialogEventHandler(const QObject* receiver, const char* slot)
{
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

// Dialogs this build does not carry yet: no instance, nothing to delete or
// attach.

IAboutDialog* Gui::getAboutDialogInstance() { return nullptr; }
bool Gui::deleteAboutDialogInstance() { return false; }
bool Gui::attachAboutDialogEventHandler(const QObject*, const char*) { return false; }

IActivationDialog* Gui::getActivationDialogInstance() { return nullptr; }
bool Gui::deleteActivationDialogInstance() { return false; }
bool Gui::attachActivationDialogEventHandler(const QObject*, const char*) { return false; }

IAuthorizationDialog* Gui::getAuthorizationDialogInstance() { return nullptr; }
bool Gui::deleteAuthorizationDialogInstance() { return false; }
bool Gui::attachAuthorizationDialogEventHandler(const QObject*, const char*) { return false; }

IOrskPasswordDialog* Gui::getOrskPasswordDialogInstance() { return nullptr; }
bool Gui::deleteOrskPasswordDialogInstance() { return false; }
bool Gui::attachOrskPasswordDialogEventHandler(const QObject*, const char*) { return false; }

IOptionDialog* Gui::getOptionDialogInstance() { return nullptr; }
bool Gui::deleteOptionDialogInstance() { return false; }
bool Gui::attachOptionDialogEventHandler(const QObject*, const char*) { return false; }

IRebootDialog* Gui::getRebootDialogInstance() { return nullptr; }
bool Gui::deleteRebootDialogInstance() { return false; }
bool Gui::attachRebootDialogEventHandler(const QObject*, const char*) { return false; }

IEnterPasswordDialog* Gui::getEnterPasswordDialogInstance() { return nullptr; }
bool Gui::deleteEnterPasswordDialogInstance() { return false; }
bool Gui::attachEnterPasswordDialogEventHandler(const QObject*, const char*) { return false; }

IServiceDeskTicketDialog* Gui::getServiceDeskTicketDialogInstance() { return nullptr; }
bool Gui::deleteServiceDeskTicketDialogInstance() { return false; }
bool Gui::attachServiceDeskTicketDialogEventHandler(const QObject*, const char*) { return false; }

IRemoteConnectionDialog* Gui::getRemoteConnectionDialogInstance() { return nullptr; }
bool Gui::deleteRemoteConnectionDialogInstance() { return false; }
bool Gui::attachRemoteConnectionDialogEventHandler(const QObject*, const char*) { return false; }
