// The reboot prompt as the real tray program puts it on an X display,
// against the gallery's picture of the same prompt: the tray's window holds
// exactly the picture the dialog plug-in draws alone, its frame edge to
// edge, at the device pixel ratios 1 and 1.5. The test runs its own X server
// (Xvfb at 96 DPI, so the tray's ratio, logical DPI / 96, is 1 as in the
// gallery); the screen is read by this program started again as a client of
// that server ("--grab FILE").
#include "fakeagentservice.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace GpbVexaIpc;

namespace {

const QString kTray = QStringLiteral(AGENT_BIN_DIR "/orsktray");
const QString kGallery = QStringLiteral(AGENT_BIN_DIR "/guigallery");
// The gallery's sample reason, so that both pictures carry the same text.
const char kReason[] =
    "Security updates were installed. The computer must be restarted to finish installing them.";

bool isBlack(QRgb pixel)
{
    return qRed(pixel) == 0 && qGreen(pixel) == 0 && qBlue(pixel) == 0;
}

// What the windows on the (black) screen cover: the smallest rectangle
// around every pixel that is not black.
QRect paintedArea(const QImage &screen)
{
    int left = screen.width(), top = screen.height(), right = -1, bottom = -1;
    for (int y = 0; y < screen.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(screen.constScanLine(y));
        for (int x = 0; x < screen.width(); ++x) {
            if (isBlack(line[x]))
                continue;
            left = qMin(left, x);
            right = qMax(right, x);
            top = qMin(top, y);
            bottom = qMax(bottom, y);
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// Pixels of the screen at `at` that differ from the opaque pixels of the
// picture (its see-through corners show whatever lies behind the window).
int differingPixels(const QImage &screen, const QImage &picture, const QPoint &at)
{
    int count = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb want = picture.pixel(x, y);
            if (qAlpha(want) != 255)
                continue;
            const QPoint where = at + QPoint(x, y);
            if (!screen.rect().contains(where)) {
                ++count;
                continue;
            }
            const QRgb got = screen.pixel(where);
            if (qAbs(qRed(got) - qRed(want)) + qAbs(qGreen(got) - qGreen(want)) + qAbs(qBlue(got) - qBlue(want)) > 6)
                ++count;
        }
    }
    return count;
}

// The environment of a client of the X server. libxkbcommon-x11 copies key
// names with strndup from buffers that hold no terminating zero, which is
// allowed but is what the sanitizer's strict string checks report.
QProcessEnvironment xClientEnvironment(const QString &display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    if (env.contains("ASAN_OPTIONS"))
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":strict_string_checks=0");
    return env;
}

int grabScreen(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QScreen *screen = QGuiApplication::primaryScreen();
    return screen && screen->grabWindow(0).save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}

} // namespace

class TrayRebootPromptTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void samePictureAsGallery_data();
    void samePictureAsGallery();

private:
    QImage grab(const QString &path);

    QProcess m_xserver;
    QString m_display;
};

void TrayRebootPromptTest::initTestCase()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        QSKIP("Xvfb is not installed (scripts/setup.sh installs it)");
    // -displayfd: the server picks a free display and names it when ready.
    m_xserver.start(xvfb, {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-dpi", "96",
                           "-nolisten", "tcp", "-noreset"});
    QVERIFY(m_xserver.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(m_xserver.canReadLine(), 15000);
    const QByteArray number = m_xserver.readLine().trimmed();
    QVERIFY2(!number.isEmpty(), "Xvfb named no display");
    m_display = QLatin1Char(':') + QString::fromLatin1(number);
}

void TrayRebootPromptTest::cleanupTestCase()
{
    if (m_xserver.state() == QProcess::NotRunning)
        return;
    m_xserver.terminate();
    if (!m_xserver.waitForFinished(10000))
        m_xserver.kill();
}

QImage TrayRebootPromptTest::grab(const QString &path)
{
    QProcess grabber;
    QProcessEnvironment env = xClientEnvironment(m_display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("QT_SCALE_FACTOR");
    grabber.setProcessEnvironment(env);
    grabber.start(QCoreApplication::applicationFilePath(), {"--grab", path});
    if (!grabber.waitForFinished(10000) || grabber.exitCode() != 0)
        return QImage();
    return QImage(path).convertToFormat(QImage::Format_RGB32);
}

void TrayRebootPromptTest::samePictureAsGallery_data()
{
    QTest::addColumn<QString>("scale");
    QTest::newRow("1.0") << "1.0";
    QTest::newRow("1.5") << "1.5";
}

void TrayRebootPromptTest::samePictureAsGallery()
{
    QFETCH(QString, scale);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // The plug-in alone: the gallery's picture at the ratio 1.0.
    QProcess gallery;
    QProcessEnvironment galleryEnv = QProcessEnvironment::systemEnvironment();
    galleryEnv.insert("QT_SCALE_FACTOR", scale);
    galleryEnv.insert("LC_ALL", "C");
    gallery.setProcessEnvironment(galleryEnv);
    gallery.start(kGallery, {dir.filePath("gallery")});
    QVERIFY(gallery.waitForFinished(60000));
    QCOMPARE(gallery.exitCode(), 0);
    const QImage picture =
        QImage(dir.filePath("gallery/RebootDialog_1.0.png")).convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!picture.isNull());

    // The tray program on the X display, told by the service to ask for a
    // reboot.
    FakeAgentService service;
    QVERIFY(service.listen());
    QDir().mkpath(dir.filePath("runtime"));
    QFile::setPermissions(dir.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(dir.filePath("home"));
    QProcessEnvironment env = xClientEnvironment(m_display);
    env.remove("QT_QPA_PLATFORM");
    env.remove("QT_FONT_DPI");
    env.insert("QT_SCALE_FACTOR", scale);
    env.insert("LC_ALL", "C");
    env.insert("XDG_RUNTIME_DIR", dir.filePath("runtime"));
    env.insert("HOME", dir.filePath("home"));
    env.insert("XDG_CONFIG_HOME", dir.filePath("home/.config"));
    env.insert("AGENT_IPC_PORT", QString::number(service.port()));
    env.insert("AGENT_REGISTRY_ROOT", dir.filePath("registry"));
    env.insert("AGENT_INETSETTINGS_FILE", dir.filePath("inet.ini"));
    QProcess tray;
    tray.setProcessEnvironment(env);
    tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tray.start(kTray, QStringList());
    QVERIFY(tray.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(service.hasClient(), 15000);
    IpcMessage warn;
    warn.set_type(COMMAND);
    warn.set_direction(QUERY);
    warn.mutable_query()->mutable_command()->set_command(CommandQuery_Command_COMMAND_WARN_ABOUT_REBOOT_REQUIRED);
    warn.mutable_query()->mutable_command()->set_rebootreason(kReason);
    QVERIFY(service.send(warn));

    // The prompt is the only window: what is painted on the screen is its
    // window, which must hold the gallery's picture and nothing else.
    QImage screen;
    QRect painted;
    int differing = -1;
    QDeadlineTimer deadline(20000);
    do {
        QTest::qWait(200);
        screen = grab(dir.filePath("screen.png"));
        if (screen.isNull())
            continue;
        painted = paintedArea(screen);
        differing = painted.isEmpty() ? -1 : differingPixels(screen, picture, painted.topLeft());
    } while ((painted.size() != picture.size() || differing != 0) && !deadline.hasExpired());

    // The tray ends when the service goes. Its exit status is checked, so
    // that a sanitizer's report at exit fails the test.
    service.closeClient();
    const bool ended = tray.waitForFinished(10000);
    if (!ended) {
        tray.kill();
        tray.waitForFinished(5000);
    }

    if (painted.size() != picture.size() || differing != 0) {
        QTemporaryDir keep(QDir::temp().filePath("trayrebootprompt-XXXXXX"));
        keep.setAutoRemove(false);
        screen.save(keep.filePath("tray-screen.png"));
        picture.save(keep.filePath("gallery.png"));
        QFAIL(qPrintable(QStringLiteral("the tray's prompt covers %1x%2 at (%3,%4) of the screen, the gallery's "
                                        "picture is %5x%6; %7 pixels differ; pictures in %8")
                             .arg(painted.width()).arg(painted.height()).arg(painted.x()).arg(painted.y())
                             .arg(picture.width()).arg(picture.height()).arg(differing).arg(keep.path())));
    }
    QVERIFY2(ended, "the tray did not end when the service closed its connection");
    QCOMPARE(tray.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tray.exitCode(), 0);
}

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--grab") == 0)
        return grabScreen(argc, argv);
    QGuiApplication app(argc, argv);
    TrayRebootPromptTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "trayrebootprompttest.moc"
