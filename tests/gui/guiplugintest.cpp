// The dialog plug-in as its callers see it: the module loaded from the
// programs' folder through its interface identifier, the facade's create,
// get, attach and delete for every dialog it carries, the display ratio,
// the style sheet and the resource bundle, and the Russian catalogue
// switching the texts (in a child process, as the locale is read once).

#include "guiinterface.h"
#include "guilibraryname.h"
#include "iacceptmessagedialog.h"
#include "ierrormessagedialog.h"
#include "iprogressdialog.h"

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

namespace {

class Recorder : public QObject
{
    Q_OBJECT

public:
    QList<int> codes;

public slots:
    void onError(IErrorMessageDialog*, IErrorMessageDialog::TEvent event) { codes << int(event); }
    void onAccept(IAcceptMessageDialog*, IAcceptMessageDialog::TEvent event) { codes << int(event); }
    void onProgress(IProgressDialog*, IProgressDialog::TEvent event) { codes << int(event); }
};

// The three facade operations of one dialog kind, and the recorder's slot
// that fits its signal.
struct Facade {
    const char* className;
    std::function<IBaseDialog*(GuiInterface*)> get;
    std::function<bool(GuiInterface*)> remove;
    std::function<bool(GuiInterface*, const QObject*, const char*)> attach;
    const char* slot;
};

const Facade kFacades[] = {
    {"ErrorMessageDialog",
     [](GuiInterface* g) -> IBaseDialog* { return g->getErrorMessageDialogInstance(); },
     [](GuiInterface* g) { return g->deleteErrorMessageDialogInstance(); },
     [](GuiInterface* g, const QObject* r, const char* s) { return g->attachErrorMessageDialogEventHandler(r, s); },
     SLOT(onError(IErrorMessageDialog*,IErrorMessageDialog::TEvent))},
    {"AcceptMessageDialog",
     [](GuiInterface* g) -> IBaseDialog* { return g->getAcceptMessageDialogInstance(); },
     [](GuiInterface* g) { return g->deleteAcceptMessageDialogInstance(); },
     [](GuiInterface* g, const QObject* r, const char* s) { return g->attachAcceptMessageDialogEventHandler(r, s); },
     SLOT(onAccept(IAcceptMessageDialog*,IAcceptMessageDialog::TEvent))},
    {"ProgressDialog",
     [](GuiInterface* g) -> IBaseDialog* { return g->getProgressDialogInstance(); },
     [](GuiInterface* g) { return g->deleteProgressDialogInstance(); },
     [](GuiInterface* g, const QObject* r, const char* s) { return g->attachProgressDialogEventHandler(r, s); },
     SLOT(onProgress(IProgressDialog*,IProgressDialog::TEvent))},
};

QString pluginPath()
{
    return QDir(QStringLiteral(AGENT_BIN_DIR)).filePath(guiLibraryName(QStringLiteral("Gui")));
}

QWidget* widgetOf(IBaseDialog* dialog)
{
    return dynamic_cast<QWidget*>(dialog);
}

GuiInterface* loadGui(QPluginLoader& loader)
{
    loader.setFileName(pluginPath());
    return qobject_cast<GuiInterface*>(loader.instance());
}

void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Child process: print the texts of every dialog, tab-separated, one line
// per dialog, in UTF-8.
int dumpTexts(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QPluginLoader loader;
    GuiInterface* gui = loadGui(loader);
    if (!gui)
        return 3;
    for (const Facade& facade : kFacades) {
        QWidget* dialog = widgetOf(facade.get(gui));
        const QString line = QStringList{QLatin1String(facade.className), dialog->windowTitle(),
                                         dialog->findChild<QPushButton*>("btnMessageInnerButton")->text(),
                                         dialog->findChild<QPushButton*>("btnCancel")->text()}
                                 .join(QLatin1Char('\t'))
            + QLatin1Char('\n');
        const QByteArray bytes = line.toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    }
    return 0;
}

} // namespace

class GuiPluginTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void identifierAndMetadata();
    void facade_data();
    void facade();
    void dialogsNotInThisBuild();
    void ratioAppliesToNewDialogsOnly();
    void styleSheetApplied();
    void bundleHoldsEveryPicture();
    void translation_data();
    void translation();

private:
    QPluginLoader m_loader;
    GuiInterface* m_gui = nullptr;
};

void GuiPluginTest::initTestCase()
{
    QVERIFY2(QFile::exists(pluginPath()), qPrintable(pluginPath()));
    m_gui = loadGui(m_loader);
    QVERIFY2(m_gui, qPrintable(m_loader.errorString()));
}

void GuiPluginTest::cleanup()
{
    for (const Facade& facade : kFacades)
        facade.remove(m_gui);
    flushDeletes();
    m_gui->setRatio(1.0f);
}

void GuiPluginTest::identifierAndMetadata()
{
    const QJsonObject meta = m_loader.metaData();
    QCOMPARE(meta.value("IID").toString(), QStringLiteral(GuiInterface_iid));
    QVERIFY(meta.value("IID").toString().endsWith(".BREL.Plugin.GuiInterface"));
    QCOMPARE(meta.value("className").toString(), QStringLiteral("Gui"));
    QCOMPARE(meta.value("MetaData").toObject().value("Keys").toArray(), QJsonArray{"GuiInterface"});

    QObject* root = m_loader.instance();
    QCOMPARE(root->metaObject()->className(), "Gui");
    QCOMPARE(root->qt_metacast("Gui"), static_cast<void*>(root));
    QCOMPARE(root->qt_metacast("GuiInterface"), static_cast<void*>(m_gui));
    QCOMPARE(root->qt_metacast(GuiInterface_iid), static_cast<void*>(m_gui));

    // One plug-in object for the process.
    QPluginLoader second(pluginPath());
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
    QVERIFY(!widget->isVisible());

    // A second get returns the same instance untouched: no new ratio, no
    // new position.
    widget->move(5, 7);
    m_gui->setRatio(2.0f);
    QCOMPARE(f.get(m_gui), dialog);
    QCOMPARE(QRect(widget->pos(), widget->size()), QRect(5, 7, 501, 502));

    QVERIFY(f.attach(m_gui, &recorder, f.slot));
    QVERIFY(!f.attach(m_gui, &recorder, f.slot));
    dialog->show();
    QTest::mouseClick(widget->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
    QCOMPARE(recorder.codes.size(), 1);

    // The caller ends a dialog through the facade; it goes at the next turn
    // of the event loop, and a new get already builds a fresh one.
    QPointer<QWidget> old = widget;
    QVERIFY(f.remove(m_gui));
    QVERIFY(!f.remove(m_gui));
    QVERIFY(!old.isNull());
    IBaseDialog* fresh = f.get(m_gui);
    QVERIFY(fresh);
    flushDeletes();
    QVERIFY(old.isNull());
    QWidget* freshWidget = widgetOf(fresh);
    QCOMPARE(freshWidget->metaObject()->className(), f.className);
    QCOMPARE(freshWidget->size(), QSize(1002, 1004));
    QVERIFY(f.attach(m_gui, &recorder, f.slot));
}

// Kinds this build does not carry yet answer with nothing.
void GuiPluginTest::dialogsNotInThisBuild()
{
    Recorder recorder;
    QVERIFY(!m_gui->getAboutDialogInstance());
    QVERIFY(!m_gui->deleteOptionDialogInstance());
    QVERIFY(!m_gui->attachRemoteConnectionDialogEventHandler(&recorder, SLOT(deleteLater())));
}

// Set before the first get, the ratio scales the new dialog about the
// screen centre; dialogs already made keep their size.
void GuiPluginTest::ratioAppliesToNewDialogsOnly()
{
    QCOMPARE(m_gui->getRatio(), 1.0f);
    QWidget* plain = widgetOf(m_gui->getErrorMessageDialogInstance());
    QCOMPARE(QRect(plain->pos(), plain->size()), QRect(149, 49, 501, 502));

    m_gui->setRatio(1.5f);
    QCOMPARE(m_gui->getRatio(), 1.5f);
    QWidget* scaled = widgetOf(m_gui->getProgressDialogInstance());
    QCOMPARE(QRect(scaled->pos(), scaled->size()), QRect(23, -76, 751, 753));
    QCOMPARE(scaled->findChild<QLabel*>("lblAppName")->geometry(), QRect(195, 18, 421, 30));
    QCOMPARE(scaled->findChild<QLabel*>("lblProgress")->geometry(), QRect(315, 285, 121, 46));
    QCOMPARE(plain->size(), QSize(501, 502));
}

void GuiPluginTest::styleSheetApplied()
{
    QFile file(QStringLiteral(":/styles/appStyleSheet.qss"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QVERIFY(text.contains("QLabel#lblMessage"));

    for (const Facade& f : kFacades) {
        QWidget* dialog = widgetOf(f.get(m_gui));
        QCOMPARE(dialog->styleSheet(), text);
        dialog->ensurePolished();
        auto colour = [&](const char* name) {
            auto* label = dialog->findChild<QLabel*>(name);
            label->ensurePolished();
            return label->palette().color(QPalette::WindowText).name();
        };
        QCOMPARE(colour("lblAppName"), QStringLiteral("#d7dae2"));
        QCOMPARE(colour("lblMessage"), QStringLiteral("#444954"));
        QCOMPARE(colour("messageIcon"), QStringLiteral("#000000"));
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
    for (int i = 1; i <= 24; ++i)
        names << QStringLiteral("progress bar/%1.png").arg(i);
    for (QString& name : names)
        name.prepend(QStringLiteral(":/images/"));

    QFile file(QStringLiteral(":/styles/appStyleSheet.qss"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QRegularExpressionMatchIterator urls = QRegularExpression("url\\(([^)]*)\\)").globalMatch(text);
    int fromStyle = 0;
    while (urls.hasNext()) {
        names << urls.next().captured(1);
        ++fromStyle;
    }
    QVERIFY(fromStyle > 0);

    for (const QString& name : names)
        QVERIFY2(!QImage(name).isNull(), qPrintable(name));
}

void GuiPluginTest::translation_data()
{
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<QStringList>("error");
    QTest::addColumn<QStringList>("accept");
    QTest::addColumn<QStringList>("progress");
    QTest::addColumn<bool>("fallbackReported");

    QTest::newRow("Russian") << QByteArray("ru_RU.UTF-8")
                             << QStringList{"Сообщение Veltan Dunvey", "Повторить", "Отмена"}
                             << QStringList{"Сообщение Veltan Dunvey", "ОК", "Отмена"}
                             << QStringList{"Сообщение Veltan Dunvey", "ОК", "Отмена"} << false;
    QTest::newRow("no catalogue") << QByteArray("de_DE.UTF-8")
                                  << QStringList{"Veltan Dunvey Message", "Try Again", "Cancel"}
                                  << QStringList{"Veltan Dunvey Message", "OK", "Cancel"}
                                  << QStringList{"Veltan Dunvey Message", "OK", "Cancel"} << true;
}

void GuiPluginTest::translation()
{
    QFETCH(QByteArray, lang);
    QFETCH(QStringList, error);
    QFETCH(QStringList, accept);
    QFETCH(QStringList, progress);
    QFETCH(bool, fallbackReported);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("LC_ALL");
    env.remove("LC_MESSAGES");
    env.remove("LANGUAGE");
    env.insert("LANG", QString::fromLatin1(lang));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--dump-texts"});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);

    QMap<QString, QStringList> texts;
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        QStringList fields = line.split('\t');
        texts.insert(fields.takeFirst(), fields);
    }
    QCOMPARE(texts.value("ErrorMessageDialog"), error);
    QCOMPARE(texts.value("AcceptMessageDialog"), accept);
    QCOMPARE(texts.value("ProgressDialog"), progress);
    QCOMPARE(child.readAllStandardError().contains("FAIL TO LOAD GUI TRANSLATIONS"), fallbackReported);
}

int main(int argc, char* argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--dump-texts") == 0)
        return dumpTexts(argc, argv);
    QApplication app(argc, argv);
    GuiPluginTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "guiplugintest.moc"
