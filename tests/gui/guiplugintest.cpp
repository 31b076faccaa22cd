// The dialog plug-in as its callers see it: the module loaded from the
// programs' folder through its interface identifier, the facade's create,
// get, attach and delete for every dialog it carries, the display ratio,
// the style sheet and the resource bundle, and the Russian catalogue
// switching the texts (in a child process, as the locale is read once).

#include "guiinterface.h"
#include "guilibraryname.h"
#include "iaboutdialog.h"
#include "iacceptmessagedialog.h"
#include "iactivationdialog.h"
#include "iauthorizationdialog.h"
#include "ienterpassworddialog.h"
#include "ierrormessagedialog.h"
#include "ioptiondialog.h"
#include "iorskpassworddialog.h"
#include "iprogressdialog.h"
#include "irebootdialog.h"
#include "iremoteconnectiondialog.h"
#include "iservicedeskticketdialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPluginLoader>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <cstdio>
#include <functional>

using TextMap = QMap<QString, QStringList>;
Q_DECLARE_METATYPE(TextMap)

namespace {

// Collects the event code of every signal it receives, whatever the dialog kind, so a test can
// count deliveries through codes.
class Recorder : public QObject
{
    Q_OBJECT

public:
    QList<int> codes;

public slots:
    void onError(IErrorMessageDialog*, IErrorMessageDialog::TEvent event) { codes << int(event); }
    void onAccept(IAcceptMessageDialog*, IAcceptMessageDialog::TEvent event) { codes << int(event); }
    void onProgress(IProgressDialog*, IProgressDialog::TEvent event) { codes << int(event); }
    void onAbout(IAboutDialog*, IAboutDialog::TEvent event) { codes << int(event); }
    void onActivation(IActivationDialog*, IActivationDialog::TEvent event) { codes << int(event); }
    void onAuthorization(IAuthorizationDialog*, IAuthorizationDialog::TEvent event) { codes << int(event); }
    void onOrskPassword(IOrskPasswordDialog*, IOrskPasswordDialog::TEvent event) { codes << int(event); }
    void onOption(IOptionDialog*, IOptionDialog::TEvent event) { codes << int(event); }
    void onReboot(IRebootDialog*, IRebootDialog::TEvent event) { codes << int(event); }
    void onEnterPassword(IEnterPasswordDialog*, IEnterPasswordDialog::TEvent event) { codes << int(event); }
    void onTicket(IServiceDeskTicketDialog*, IServiceDeskTicketDialog::TEvent event) { codes << int(event); }
    void onRemote(IRemoteConnectionDialog*, IRemoteConnectionDialog::TEvent event) { codes << int(event); }
};

// Looks the button up by object name among the dialog's children and clicks it with the left mouse
// button.
void clickButton(QWidget* dialog, const char* name)
{
    QTest::mouseClick(dialog->findChild<QPushButton*>(name), Qt::LeftButton);
}

// The three facade operations of one dialog kind, the recorder's slot that
// fits its signal, the form's size and a user action that reports exactly
// one event.
struct Facade {
    // Expected value of the widget's metaObject className, and also the key of the dumped text
    // lines and the translation maps.
    const char* className;
    std::function<IBaseDialog*(GuiInterface*)> get;
    std::function<bool(GuiInterface*)> remove;
    std::function<bool(GuiInterface*, const QObject*, const char*)> attach;
    const char* slot;
    // Form size at ratio 1.0. The facade test expects twice this for a dialog built after
    // setRatio(2.0).
    QSize size;
    std::function<void(QWidget*)> trigger;
};

// Expands to the first five initializers of a Facade: adjacent literals join into the class name
// (ErrorMessage gives "ErrorMessageDialog"), the three lambdas paste the name into the facade's
// get, delete and attach methods, and SLOT builds the slot signature from the slot name and the
// dialog's event type.
#define FACADE(Name, slotName)                                                                         \
    #Name "Dialog", [](GuiInterface* g) -> IBaseDialog* { return g->get##Name##DialogInstance(); },    \
        [](GuiInterface* g) { return g->delete##Name##DialogInstance(); },                             \
        [](GuiInterface* g, const QObject* r, const char* s) {                                         \
            return g->attach##Name##DialogEventHandler(r, s);                                          \
        },                                                                                             \
        SLOT(slotName(I##Name##Dialog*,I##Name##Dialog::TEvent))

// Order matters: the first three entries are the message dialogs that kMessageDialogs counts.
// Sizes are those expected at ratio 1.0. Each trigger finds its control by object name.
const Facade kFacades[] = {
    {FACADE(ErrorMessage, onError), QSize(501, 502), [](QWidget* d) { clickButton(d, "btnCancel"); }},
    {FACADE(AcceptMessage, onAccept), QSize(501, 502), [](QWidget* d) { clickButton(d, "btnCancel"); }},
    {FACADE(Progress, onProgress), QSize(501, 502), [](QWidget* d) { clickButton(d, "btnCancel"); }},
    {FACADE(About, onAbout), QSize(552, 351), [](QWidget* d) { clickButton(d, "btnOk"); }},
    {FACADE(Activation, onActivation), QSize(512, 495), [](QWidget* d) { clickButton(d, "btnCancel"); }},
    {FACADE(Authorization, onAuthorization), QSize(471, 441), [](QWidget* d) { clickButton(d, "btnCancel"); }},
    {FACADE(OrskPassword, onOrskPassword), QSize(492, 382), [](QWidget* d) { clickButton(d, "btnCancel"); }},
    {FACADE(Option, onOption), QSize(542, 392), [](QWidget* d) { clickButton(d, "btnCancel"); }},
    {FACADE(Reboot, onReboot), QSize(482, 231), [](QWidget* d) { clickButton(d, "postponeButton"); }},
    {FACADE(EnterPassword, onEnterPassword), QSize(562, 432), [](QWidget* d) { clickButton(d, "buttonCancel"); }},
    {FACADE(ServiceDeskTicket, onTicket), QSize(542, 461), [](QWidget* d) { clickButton(d, "bnCancel"); }},
    {FACADE(RemoteConnection, onRemote), QSize(552, 148),
     [](QWidget* d) { emit d->findChild<QLabel*>("btnCloseSession")->linkActivated(QStringLiteral("#")); }},
};

// The first three share the message form.
constexpr int kMessageDialogs = 3;


// Joins the build-time AGENT_BIN_DIR with the file name guiLibraryName gives for "Gui". The same
// path serves the fixture, the child process and the second loader in identifierAndMetadata.
QString pluginPath()
{
    return QDir(QStringLiteral(AGENT_BIN_DIR)).filePath(guiLibraryName(QStringLiteral("Gui")));
}

// The facade returns interface pointers. A dynamic_cast reaches the widget behind one and yields
// null if the object is not a QWidget.
QWidget* widgetOf(IBaseDialog* dialog)
{
    return dynamic_cast<QWidget*>(dialog);
}

// instance() loads the library and creates its root object. qobject_cast then checks it against
// the interface IID and gives null on a mismatch or a failed load, in which case the loader's
// errorString holds the reason.
GuiInterface* loadGui(QPluginLoader& loader)
{
    loader.setFileName(pluginPath());
    return qobject_cast<GuiInterface*>(loader.instance());
}

void flushDeletes()
{
    // Delivers pending deleteLater events at once without running the event loop. The facade test
    // relies on this to see a removed dialog actually destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Child process: print the texts of every dialog, tab-separated, one line
// per dialog, in UTF-8.
int dumpTexts(int argc, char* argv[])
{
    // The child builds its own application, so the plug-in reads the locale from the environment
    // the parent set up.
    QApplication app(argc, argv);
    QPluginLoader loader;
    GuiInterface* gui = loadGui(loader);
    // Exit code 3 makes translation's exit-code check fail when the plug-in cannot be loaded.
    if (!gui)
        return 3;
    for (int i = 0; i < int(sizeof kFacades / sizeof kFacades[0]); ++i) {
        const Facade& facade = kFacades[i];
        QWidget* dialog = widgetOf(facade.get(gui));
        // The class name comes first because translation uses each line's first field as the map
        // key.
        QStringList fields{QLatin1String(facade.className), dialog->windowTitle()};
        // Message dialogs report their inner and cancel button texts. Other dialogs add lblType
        // only if they have one; Reboot and RemoteConnection report just the title.
        if (i < kMessageDialogs)
            fields << dialog->findChild<QPushButton*>("btnMessageInnerButton")->text()
                   << dialog->findChild<QPushButton*>("btnCancel")->text();
        else if (auto* type = dialog->findChild<QLabel*>("lblType"))
            fields << type->text();
        const QString line = fields.join(QLatin1Char('\t')) + QLatin1Char('\n');
        const QByteArray bytes = line.toUtf8();
        // Writes the raw UTF-8 bytes to stdout so the Cyrillic text reaches the parent unchanged.
        // The parent decodes with fromUtf8.
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    }
    return 0;
}

} // namespace

// QTest runs the private slots in declaration order. Each *_data slot supplies rows to the slot of
// the same base name, and cleanup runs after every row.
class GuiPluginTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void identifierAndMetadata();
    void facade_data();
    void facade();
    void ratioAppliesToNewDialogsOnly();
    void styleSheetApplied();
    void bundleHoldsEveryPicture();
    void translation_data();
    void translation();

private:
    // Lives for the whole test object, so the plug-in stays loaded and its metadata and root
    // instance stay reachable.
    QPluginLoader m_loader;
    GuiInterface* m_gui = nullptr;
};

void GuiPluginTest::initTestCase()
{
    QVERIFY2(QFile::exists(pluginPath()), qPrintable(pluginPath()));
    m_gui = loadGui(m_loader);
    QVERIFY2(m_gui, qPrintable(m_loader.errorString()));
}

// Deletes every dialog after each test row so the next get builds a fresh one. remove returns
// false for dialogs never created, and that result is ignored here. The ratio is reset because
// facade and ratioAppliesToNewDialogsOnly both change it.
void GuiPluginTest::cleanup()
{
    for (const Facade& facade : kFacades)
        facade.remove(m_gui);
    flushDeletes();
    m_gui->setRatio(1.0f);
}

void GuiPluginTest::identifierAndMetadata()
{
    // Reads the JSON embedded in the plug-in: IID, class name and the custom MetaData object.
    const QJsonObject meta = m_loader.metaData();
    QCOMPARE(meta.value("IID").toString(), QStringLiteral(GuiInterface_iid));
    QVERIFY(meta.value("IID").toString().endsWith(".BREL.Plugin.GuiInterface"));
    QCOMPARE(meta.value("className").toString(), QStringLiteral("Gui"));
    QCOMPARE(meta.value("MetaData").toObject().value("Keys").toArray(), QJsonArray{"GuiInterface"});

    QObject* root = m_loader.instance();
    QCOMPARE(root->metaObject()->className(), "Gui");
    // qt_metacast returns the root pointer for the class itself, and the interface-adjusted
    // pointer for both the interface name and its IID. That pointer can differ from root under
    // multiple inheritance, which is why m_gui is compared.
    QCOMPARE(root->qt_metacast("Gui"), static_cast<void*>(root));
    QCOMPARE(root->qt_metacast("GuiInterface"), static_cast<void*>(m_gui));
    QCOMPARE(root->qt_metacast(GuiInterface_iid), static_cast<void*>(m_gui));

    // One plug-in object for the process.
    QPluginLoader second(pluginPath());
    // A second loader on the same file shares the already created root component.
    QCOMPARE(second.instance(), root);
}

void GuiPluginTest::facade_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < int(sizeof kFacades / sizeof kFacades[0]); ++i)
        QTest::newRow(kFacades[i].className) << i;
}

void GuiPluginTest::facade()
{
    QFETCH(int, index);
    const Facade& f = kFacades[index];
    Recorder recorder;

    // Nothing to attach to or delete before the first get.
    QVERIFY(!f.attach(m_gui, &recorder, f.slot));
    QVERIFY(!f.remove(m_gui));

    IBaseDialog* dialog = f.get(m_gui);
    QVERIFY(dialog);
    QWidget* widget = widgetOf(dialog);
    QCOMPARE(widget->metaObject()->className(), f.className);
    // get builds the dialog but does not show it.
    QVERIFY(!widget->isVisible());

    // A second get returns the same instance untouched: no new ratio, no
    // new position.
    widget->move(5, 7);
    m_gui->setRatio(2.0f);
    QCOMPARE(f.get(m_gui), dialog);
    QCOMPARE(QRect(widget->pos(), widget->size()), QRect(QPoint(5, 7), f.size));

    QVERIFY(f.attach(m_gui, &recorder, f.slot));
    // A duplicate attach is refused, so the single trigger below records exactly one code rather
    // than two.
    QVERIFY(!f.attach(m_gui, &recorder, f.slot));
    dialog->show();
    f.trigger(widget);
    QCOMPARE(recorder.codes.size(), 1);

    // The caller ends a dialog through the facade; it goes at the next turn
    // of the event loop, and a new get already builds a fresh one.
    QPointer<QWidget> old = widget;
    QVERIFY(f.remove(m_gui));
    // The facade has already dropped its reference, so a second remove fails. The widget itself
    // lives on until the deferred delete runs.
    QVERIFY(!f.remove(m_gui));
    QVERIFY(!old.isNull());
    // A get issued while the old widget still awaits deletion already builds a new instance.
    IBaseDialog* fresh = f.get(m_gui);
    QVERIFY(fresh);
    flushDeletes();
    QVERIFY(old.isNull());
    QWidget* freshWidget = widgetOf(fresh);
    QCOMPARE(freshWidget->metaObject()->className(), f.className);
    // The ratio of 2.0 set above still applies, so a new dialog doubles: for example, 501x502
    // becomes 1002x1004.
    QCOMPARE(freshWidget->size(), f.size * 2);
    // Attaching succeeds again because handler registration belongs to the instance, and the fresh
    // dialog has none yet.
    QVERIFY(f.attach(m_gui, &recorder, f.slot));
}

// Set before the first get, the ratio scales the new dialog about the
// screen centre; dialogs already made keep their size.
void GuiPluginTest::ratioAppliesToNewDialogsOnly()
{
    // cleanup restores 1.0, so the first dialog is built unscaled.
    QCOMPARE(m_gui->getRatio(), 1.0f);
    QWidget* plain = widgetOf(m_gui->getErrorMessageDialogInstance());
    QCOMPARE(QRect(plain->pos(), plain->size()), QRect(149, 49, 501, 502));

    m_gui->setRatio(1.5f);
    QCOMPARE(m_gui->getRatio(), 1.5f);
    QWidget* scaled = widgetOf(m_gui->getProgressDialogInstance());
    // Size 501x502 times 1.5 gives 751.5x753, truncated to 751x753. The origin moves up and left
    // so the centre stays roughly where the unscaled one was; the child labels are scaled too.
    QCOMPARE(QRect(scaled->pos(), scaled->size()), QRect(23, -76, 751, 753));
    QCOMPARE(scaled->findChild<QLabel*>("lblAppName")->geometry(), QRect(195, 18, 421, 30));
    QCOMPARE(scaled->findChild<QLabel*>("lblProgress")->geometry(), QRect(315, 285, 121, 46));
    // The error dialog built before setRatio keeps its original size.
    QCOMPARE(plain->size(), QSize(501, 502));
}

void GuiPluginTest::styleSheetApplied()
{
    QFile file(QStringLiteral(":/styles/appStyleSheet.qss"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QVERIFY(text.contains("QLabel#lblMessage"));

    for (int i = 0; i < int(sizeof kFacades / sizeof kFacades[0]); ++i) {
        QWidget* dialog = widgetOf(kFacades[i].get(m_gui));
        // Each dialog carries the whole sheet text verbatim, not a fragment.
        QCOMPARE(dialog->styleSheet(), text);
        // Polishing applies the style sheet to the palettes before the colours are read. Without
        // it, default palette colours would be returned.
        dialog->ensurePolished();
        auto colour = [&](const char* name) {
            auto* label = dialog->findChild<QLabel*>(name);
            label->ensurePolished();
            return label->palette().color(QPalette::WindowText).name();
        };
        // Only dialogs that have an lblAppName label are checked for that colour.
        if (dialog->findChild<QLabel*>("lblAppName"))
            QCOMPARE(colour("lblAppName"), QStringLiteral("#d7dae2"));
        if (i < kMessageDialogs) {
            QCOMPARE(colour("lblMessage"), QStringLiteral("#444954"));
            QCOMPARE(colour("messageIcon"), QStringLiteral("#000000"));
        }
    }
}

// Every picture the style sheet names, the dialogs set, or the callers
// expect in the bundle is there and readable.
void GuiPluginTest::bundleHoldsEveryPicture()
{
    QStringList names = {
        "veltan_caption.png", "error.png", "ok.png", "orsk_logo_47x48.png", "orsk_logo_97x98.png",
        "about_veltan_1.png", "logo_status_window.png", "icon_status_window.png",
        "close_status_window.png", "username.png", "password.png", "UpNormal.png", "DownNormal.png",
        "activate_icon.png", "auth_icon.png", "online_account.png", "arrow_up.png", "arrow_down.png",
        "InstallerMainIcon.png", "BREL_caption.png", "veltan-logo.png",
        "icons_16x16/normal_16.png", "icons_16x16/offline_16.png", "icons_16x16/install1_16.png",
        "icons_16x16/install2_16.png", "icons_16x16/update1_16.png", "icons_16x16/update2_16.png",
        "icons_16x16/update3_16.png"};
    // The progress-bar frames are numbered 1 to 24 in a folder whose name contains a space.
    for (int i = 1; i <= 24; ++i)
        names << QStringLiteral("progress bar/%1.png").arg(i);
    for (QString& name : names)
        name.prepend(QStringLiteral(":/images/"));

    QFile file(QStringLiteral(":/styles/appStyleSheet.qss"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // Captures the raw text between url( and ) as written in the sheet and uses it directly as an
    // image path.
    QRegularExpressionMatchIterator urls = QRegularExpression("url\\(([^)]*)\\)").globalMatch(text);
    int fromStyle = 0;
    while (urls.hasNext()) {
        names << urls.next().captured(1);
        ++fromStyle;
    }
    // Guards against the pattern silently matching nothing, which would leave the style sheet's
    // pictures unchecked.
    QVERIFY(fromStyle > 0);

    for (const QString& name : names)
        QVERIFY2(!QImage(name).isNull(), qPrintable(name));
}

void GuiPluginTest::translation_data()
{
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<TextMap>("expected");
    QTest::addColumn<bool>("fallbackReported");

    // Window title, then the inner and cancel buttons of the message
    // dialogs or the type label of the others ("Options" stays English).
    QMap<QString, QStringList> russian{
        {"ErrorMessageDialog", {"Сообщение Veltan Dunvey", "Повторить", "Отмена"}},
        {"AcceptMessageDialog", {"Сообщение Veltan Dunvey", "ОК", "Отмена"}},
        {"ProgressDialog", {"Сообщение Veltan Dunvey", "ОК", "Отмена"}},
        {"AboutDialog", {"О программе Veltan Dunvey", "О программе"}},
        {"ActivationDialog", {"Активация Veltan Dunvey", "Зарегистрировать"}},
        {"AuthorizationDialog", {"Вход в Veltan Dunvey", "Войти"}},
        {"OrskPasswordDialog", {"Вход в Veltan Dunvey", "Ввод пароля"}},
        {"OptionDialog", {"VELTAN Dunvey: параметры", "Options"}},
        {"RebootDialog", {"Перезагрузка Veltan Dunvey"}},
        {"EnterPasswordDialog", {"Диалог", "Ввод пароля"}},
        {"ServiceDeskTicketDialog", {"Veltan Dunvey: новая заявка", "Новая заявка"}},
        {"RemoteConnectionDialog", {"Удалённое управление Veltan"}},
    };
    QMap<QString, QStringList> english{
        {"ErrorMessageDialog", {"Veltan Dunvey Message", "Try Again", "Cancel"}},
        {"AcceptMessageDialog", {"Veltan Dunvey Message", "OK", "Cancel"}},
        {"ProgressDialog", {"Veltan Dunvey Message", "OK", "Cancel"}},
        {"AboutDialog", {"Veltan Dunvey About", "About"}},
        {"ActivationDialog", {"Veltan Dunvey Activation", "Enroll"}},
        {"AuthorizationDialog", {"Veltan Dunvey Login", "Login"}},
        {"OrskPasswordDialog", {"Veltan Dunvey Login", "Enter password"}},
        {"OptionDialog", {"VELTAN Dunvey: Options", "Options"}},
        {"RebootDialog", {"Veltan Dunvey Reboot"}},
        {"EnterPasswordDialog", {"Dialog", "Enter password"}},
        {"ServiceDeskTicketDialog", {"Veltan Dunvey: Submit Ticket", "Submit ticket"}},
        {"RemoteConnectionDialog", {"Veltan Remote Control"}},
    };
    // Russian has a catalogue, so no fallback message is expected on stderr.
    QTest::newRow("Russian") << QByteArray("ru_RU.UTF-8") << russian << false;
    // German has no catalogue, so the texts stay English and the plug-in is expected to report the
    // fallback.
    QTest::newRow("no catalogue") << QByteArray("de_DE.UTF-8") << english << true;
}

void GuiPluginTest::translation()
{
    QFETCH(QByteArray, lang);
    QFETCH(TextMap, expected);
    QFETCH(bool, fallbackReported);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // LC_ALL, LC_MESSAGES and LANGUAGE take precedence over LANG in locale lookup, so they are
    // removed to let LANG alone choose the language.
    env.remove("LC_ALL");
    env.remove("LC_MESSAGES");
    env.remove("LANGUAGE");
    env.insert("LANG", QString::fromLatin1(lang));
    // The offscreen platform lets the child create widgets without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess child;
    child.setProcessEnvironment(env);
    // Reruns this same executable; main sends the flag to dumpTexts.
    child.start(QCoreApplication::applicationFilePath(), {"--dump-texts"});
    // Gives the child 30 seconds; a hang fails the row instead of blocking the run.
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);

    QMap<QString, QStringList> texts;
    // Skipping empty parts drops the piece after the final newline.
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        QStringList fields = line.split('\t');
        // The first field, the class name, becomes the key. The remaining fields are the texts in
        // the order dumpTexts wrote them.
        texts.insert(fields.takeFirst(), fields);
    }
    // QMap equality checks both the set of dialogs and every text list in order.
    QCOMPARE(texts, expected);
    QCOMPARE(child.readAllStandardError().contains("FAIL TO LOAD GUI TRANSLATIONS"), fallbackReported);
}

int main(int argc, char* argv[])
{
    // Dispatches before any application object exists, because dumpTexts creates its own and a
    // process may hold only one.
    if (argc > 1 && qstrcmp(argv[1], "--dump-texts") == 0)
        return dumpTexts(argc, argv);
    QApplication app(argc, argv);
    GuiPluginTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "guiplugintest.moc"
