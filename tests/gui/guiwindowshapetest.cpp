// The dialogs' see-through parts on an X display with no compositing
// manager (Xvfb): over a white window, every pixel the dialog leaves fully
// transparent (the rounded corners, a spare row of a form) shows the white
// window behind it, never black, and every pixel it paints fully opaque
// shows exactly that paint (nothing of the dialog is cut away). The test runs
// its own X server; the dialog is shown by this program started again as a
// client of that server ("--show"), which writes the screen and the
// dialog's own picture into a folder.
#include "basedialog.h"
#include "gui.h"
#include "ierrormessagedialog.h"
#include "irebootdialog.h"
#include "iremoteconnectiondialog.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kScreenFile = QStringLiteral("screen.png");
const QString kPictureFile = QStringLiteral("dialog.png");
const QString kOriginFile = QStringLiteral("origin.txt");

// What the screen shows where the dialog lies, against the dialog's own
// picture (device pixels, placed at `origin` of the screen). A window's
// shape is set in dialog pixels; at a fractional device pixel ratio a device
// pixel within `slack` of a painted one may take the dialog's edge, so only
// see-through pixels farther away count.
struct Comparison {
    int transparentNotWhite = 0; // fully transparent in the picture, not white on screen
    int opaqueDiffering = 0;     // fully opaque in the picture, another colour on screen
};

bool seeThroughAround(const QImage &picture, int x, int y, int slack)
{
    for (int dy = -slack; dy <= slack; ++dy) {
        for (int dx = -slack; dx <= slack; ++dx) {
            const QPoint at(x + dx, y + dy);
            if (picture.rect().contains(at) && qAlpha(picture.pixel(at)) != 0)
                return false;
        }
    }
    return true;
}

Comparison compare(const QImage &screen, const QImage &picture, const QPoint &origin, int slack)
{
    Comparison result;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb want = picture.pixel(x, y);
            const int alpha = qAlpha(want);
            if (alpha != 0 && alpha != 255)
                continue;
            const QPoint where = origin + QPoint(x, y);
            const QRgb got = screen.rect().contains(where) ? screen.pixel(where) : qRgb(0, 0, 0);
            if (alpha == 0) {
                if ((got & 0xffffff) != 0xffffff && seeThroughAround(picture, x, y, slack))
                    ++result.transparentNotWhite;
            } else if (qAbs(qRed(got) - qRed(want)) + qAbs(qGreen(got) - qGreen(want))
                           + qAbs(qBlue(got) - qBlue(want))
                       > 6) {
                ++result.opaqueDiffering;
            }
        }
    }
    return result;
}

BaseDialog *makeDialog(Gui &gui, const QString &name)
{
    if (name == QLatin1String("RebootDialog")) {
        IRebootDialog *dialog = gui.getRebootDialogInstance();
        dialog->setReason(QStringLiteral("Updates were installed."));
        return dynamic_cast<BaseDialog *>(dialog);
    }
    if (name == QLatin1String("ErrorMessageDialog"))
        return dynamic_cast<BaseDialog *>(gui.getErrorMessageDialogInstance());
    if (name == QLatin1String("RemoteConnectionDialog"))
        return dynamic_cast<BaseDialog *>(gui.getRemoteConnectionDialogInstance());
    return nullptr;
}

// The client side: a white window over the whole screen, the dialog over
// it, then the screen once it shows the dialog (or after ten seconds).
//     --show DIALOG RESIZE_WHILE_SHOWN SLACK FOLDER
int showDialog(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QString name = QString::fromLocal8Bit(argv[2]);
    const bool resizeWhileShown = qstrcmp(argv[3], "1") == 0;
    const int slack = QByteArray(argv[4]).toInt();
    const QDir out(QString::fromLocal8Bit(argv[5]));
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 2;

    QWidget backdrop;
    backdrop.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    QPalette palette = backdrop.palette();
    palette.setColor(QPalette::Window, Qt::white);
    backdrop.setPalette(palette);
    backdrop.setAutoFillBackground(true);
    backdrop.setGeometry(screen->geometry());
    backdrop.show();
    if (!QTest::qWaitForWindowExposed(&backdrop))
        return 3;

    Gui gui;
    BaseDialog *dialog = makeDialog(gui, name);
    if (!dialog)
        return 4;
    dialog->show();
    if (!QTest::qWaitForWindowExposed(dialog))
        return 5;
    if (resizeWhileShown)
        dialog->applyRatio(1.25f);

    QImage shot;
    QImage picture;
    QPoint origin;
    const QDeadlineTimer deadline(10000);
    do {
        QTest::qWait(100);
        // The dialog's picture as it paints itself, whatever its window's
        // shape; device pixels, placed where the platform puts the window.
        const qreal ratio = dialog->devicePixelRatioF();
        picture = QImage(dialog->size() * ratio, QImage::Format_ARGB32);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        dialog->render(&picture, QPoint(), QRegion(),
                       QWidget::DrawWindowBackground | QWidget::DrawChildren | QWidget::IgnoreMask);
        origin = QPoint(qRound(dialog->x() * ratio), qRound(dialog->y() * ratio));
        shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
        const Comparison seen = compare(shot, picture, origin, slack);
        if (seen.transparentNotWhite == 0 && seen.opaqueDiffering == 0)
            break;
    } while (!deadline.hasExpired());

    QFile originFile(out.filePath(kOriginFile));
    if (!shot.save(out.filePath(kScreenFile), "PNG") || !picture.save(out.filePath(kPictureFile), "PNG")
        || !originFile.open(QIODevice::WriteOnly))
        return 6;
    originFile.write(QByteArray::number(origin.x()) + ' ' + QByteArray::number(origin.y()));
    delete dialog;
    return 0;
}

} // namespace

class GuiWindowShapeTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cornersShowWhatLiesBehind_data();
    void cornersShowWhatLiesBehind();

private:
    QProcess m_xserver;
    QString m_display;
};

void GuiWindowShapeTest::initTestCase()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        QSKIP("Xvfb is not installed (scripts/setup.sh installs it)");
    // No compositing manager runs on this server. -displayfd: the server
    // picks a free display and names it when ready.
    m_xserver.start(xvfb, {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-dpi", "96", "-nolisten",
                           "tcp", "-noreset"});
    QVERIFY(m_xserver.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(m_xserver.canReadLine(), 15000);
    const QByteArray number = m_xserver.readLine().trimmed();
    QVERIFY2(!number.isEmpty(), "Xvfb named no display");
    m_display = QLatin1Char(':') + QString::fromLatin1(number);
}

void GuiWindowShapeTest::cleanupTestCase()
{
    if (m_xserver.state() == QProcess::NotRunning)
        return;
    m_xserver.terminate();
    if (!m_xserver.waitForFinished(10000))
        m_xserver.kill();
}

void GuiWindowShapeTest::cornersShowWhatLiesBehind_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("scale");
    QTest::addColumn<bool>("resizeWhileShown");
    QTest::addColumn<int>("slack");
    QTest::addColumn<bool>("hasSeeThroughPixels");

    // Rounded corners.
    QTest::newRow("reboot prompt") << "RebootDialog" << "1" << false << 0 << true;
    // Device pixel ratio 1.5: the shape, in dialog pixels, keeps every
    // device pixel the dialog paints and may keep see-through device pixels
    // along the edge.
    QTest::newRow("reboot prompt, device ratio 1.5") << "RebootDialog" << "1.5" << false << 1 << true;
    // The shape follows the window when it is scaled while shown.
    QTest::newRow("reboot prompt, scaled while shown") << "RebootDialog" << "1" << true << 0 << true;
    // Rounded corners and a bottom row the form leaves empty.
    QTest::newRow("error message") << "ErrorMessageDialog" << "1" << false << 0 << true;
    // Square and opaque to its edges: nothing is cut away.
    QTest::newRow("remote session") << "RemoteConnectionDialog" << "1" << false << 0 << false;
}

void GuiWindowShapeTest::cornersShowWhatLiesBehind()
{
    QFETCH(QString, dialog);
    QFETCH(QString, scale);
    QFETCH(bool, resizeWhileShown);
    QFETCH(int, slack);
    QFETCH(bool, hasSeeThroughPixels);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_SCALE_FACTOR", scale);
    // No session bus: the platform's accessibility bridge finds none at once
    // (the desktop's own bus stays out of the test).
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-session-bus"));
    // libxkbcommon-x11 copies key names with strndup from buffers that hold
    // no terminating zero, which is allowed but is what the sanitizer's
    // strict string checks report.
    if (env.contains("ASAN_OPTIONS"))
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":strict_string_checks=0");
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(QCoreApplication::applicationFilePath(),
                 {"--show", dialog, resizeWhileShown ? "1" : "0", QString::number(slack), dir.path()});
    QVERIFY(client.waitForFinished(60000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);

    const QImage screen = QImage(dir.filePath(kScreenFile)).convertToFormat(QImage::Format_RGB32);
    const QImage picture = QImage(dir.filePath(kPictureFile)).convertToFormat(QImage::Format_ARGB32);
    QFile originFile(dir.filePath(kOriginFile));
    QVERIFY(originFile.open(QIODevice::ReadOnly));
    const QList<QByteArray> numbers = originFile.readAll().split(' ');
    QCOMPARE(numbers.size(), 2);
    const QPoint origin(numbers.at(0).toInt(), numbers.at(1).toInt());
    QVERIFY(!screen.isNull());
    QVERIFY(!picture.isNull());

    // The picture has the see-through pixels the row expects: its corners.
    const QRect corners(0, 0, picture.width() - 1, picture.height() - 1);
    for (const QPoint &corner : {corners.topLeft(), corners.topRight(), corners.bottomLeft(), corners.bottomRight()})
        QCOMPARE(qAlpha(picture.pixel(corner)) == 0, hasSeeThroughPixels);

    const Comparison seen = compare(screen, picture, origin, slack);
    if (seen.transparentNotWhite != 0 || seen.opaqueDiffering != 0) {
        QTemporaryDir keep(QDir::temp().filePath("guiwindowshape-XXXXXX"));
        keep.setAutoRemove(false);
        screen.save(keep.filePath(kScreenFile));
        picture.save(keep.filePath(kPictureFile));
        QFAIL(qPrintable(QStringLiteral("the dialog at (%1,%2): %3 see-through pixels are not white, %4 opaque "
                                        "pixels differ from its picture; pictures in %5")
                             .arg(origin.x()).arg(origin.y()).arg(seen.transparentNotWhite)
                             .arg(seen.opaqueDiffering).arg(keep.path())));
    }
}

int main(int argc, char *argv[])
{
    if (argc == 6 && qstrcmp(argv[1], "--show") == 0)
        return showDialog(argc, argv);
    QGuiApplication app(argc, argv);
    GuiWindowShapeTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "guiwindowshapetest.moc"
