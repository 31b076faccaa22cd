// Scaling of the dialogs: a ratio that is not a positive finite number is
// refused, and the caption's close button keeps a crisp, square cross at
// the scales 1.0, 1.5 and 2.0.

#include "errormessagedialog.h"
#include "gui.h"

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include <cmath>
#include <limits>

Q_DECLARE_METATYPE(float)

namespace {

struct CrossShape {
    QRect box;         // pixels at least half as bright as the cross
    int inked = 0;     // pixels with any ink
    int solid = 0;     // pixels with nearly the cross's full brightness
};

int luminance(QRgb c)
{
    return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000;
}

// The cross in the button's area of the dialog's picture: "ink" is the
// brightness above the row's background (its leftmost pixel), as a share of
// the brightest pixel's.
CrossShape crossShape(const QImage& image, const QRect& area)
{
    int peak = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const int background = luminance(image.pixel(area.left(), y));
        for (int x = area.left(); x <= area.right(); ++x)
            peak = qMax(peak, luminance(image.pixel(x, y)) - background);
    }
    CrossShape shape;
    if (peak <= 0)
        return shape;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const int background = luminance(image.pixel(area.left(), y));
        for (int x = area.left(); x <= area.right(); ++x) {
            const double ink = double(luminance(image.pixel(x, y)) - background) / peak;
            if (ink > 0.1)
                ++shape.inked;
            if (ink > 0.85)
                ++shape.solid;
            if (ink >= 0.5)
                shape.box |= QRect(x, y, 1, 1);
        }
    }
    return shape;
}

} // namespace

class GuiScaleTest : public QObject
{
    Q_OBJECT

private slots:
    void invalidRatioIsRefused_data()
    {
        QTest::addColumn<float>("given");
        QTest::addColumn<float>("kept");
        QTest::addColumn<bool>("warned");
        QTest::newRow("1.5") << 1.5f << 1.5f << false;
        QTest::newRow("0.5") << 0.5f << 0.5f << false;
        QTest::newRow("zero") << 0.0f << 1.0f << true;
        QTest::newRow("negative") << -1.5f << 1.0f << true;
        QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << 1.0f << true;
        QTest::newRow("infinity") << std::numeric_limits<float>::infinity() << 1.0f << true;
    }

    void invalidRatioIsRefused()
    {
        QFETCH(float, given);
        QFETCH(float, kept);
        QFETCH(bool, warned);
        Gui gui;
        if (warned)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Invalid display ratio"));
        gui.setRatio(given);
        QCOMPARE(gui.getRatio(), kept);
        auto* dialog = dynamic_cast<QWidget*>(gui.getErrorMessageDialogInstance());
        QVERIFY(dialog);
        QCOMPARE(dialog->size(), QSize(int(501 * kept), int(502 * kept)));
        gui.deleteErrorMessageDialogInstance();
    }

    void closeButtonCrossIsCrisp_data()
    {
        QTest::addColumn<float>("ratio");
        QTest::newRow("1.0") << 1.0f;
        QTest::newRow("1.5") << 1.5f;
        QTest::newRow("2.0") << 2.0f;
    }

    void closeButtonCrossIsCrisp()
    {
        QFETCH(float, ratio);
        Gui gui;
        gui.setRatio(ratio);
        auto* dialog = dynamic_cast<QWidget*>(gui.getErrorMessageDialogInstance());
        QVERIFY(dialog);
        auto* close = dialog->findChild<QPushButton*>(QStringLiteral("btnClose"));
        QVERIFY(close);
        dialog->ensurePolished();
        const QImage image = dialog->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const CrossShape shape = crossShape(image, close->geometry());
        gui.deleteErrorMessageDialogInstance();

        // Square (not stretched more one way than the other), centred in
        // the button and growing with the ratio: 10 pixels across at 1.0.
        QVERIFY2(std::abs(shape.box.width() - shape.box.height()) <= 1,
                 qPrintable(QStringLiteral("%1x%2").arg(shape.box.width()).arg(shape.box.height())));
        QVERIFY2(std::abs(shape.box.width() - 10.0 * ratio) <= 2.0, qPrintable(QString::number(shape.box.width())));
        QVERIFY(std::abs(shape.box.center().x() - close->geometry().center().x()) <= 1);
        QVERIFY(std::abs(shape.box.center().y() - close->geometry().center().y()) <= 1);
        // Crisp: a stroke 2 * ratio pixels wide has about one part-lit
        // pixel on each side of its full-brightness core, so the core's
        // share grows with the ratio (1/3 at 2 pixels, 1/2 at 3, 3/5 at 4);
        // a stretched, blurred stroke fades from the middle and stays near
        // 1/3 at every scale.
        const double solidShare = double(shape.solid) / shape.inked;
        QVERIFY2(solidShare >= 0.3 + 0.2 * (ratio - 1.0), qPrintable(QStringLiteral("%1 of %2 inked pixels solid")
                                                   .arg(shape.solid).arg(shape.inked)));
    }
};

QTEST_MAIN(GuiScaleTest)
#include "guiscaletest.moc"
