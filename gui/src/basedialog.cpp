#include "basedialog.h"

#include "productconstants.h"

#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QVector>

#include <algorithm>
#include <cmath>

namespace {

// Every dialog pixel that holds any paint, however faint. The dialog is
// drawn at the screen's device pixel ratio, and a dialog pixel belongs to
// the region when any device pixel it touches is painted: at a fractional
// ratio the region rather keeps a see-through device pixel than cuts away a
// painted one.
QRegion paintedRegion(QWidget* widget)
{
    const QSize size = widget->size();
    if (size.isEmpty())
        return QRegion();
    const qreal ratio = widget->devicePixelRatioF();
    QImage picture(size * ratio, QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull())
        return QRegion(widget->rect());
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    widget->render(&picture, QPoint(), QRegion(),
                   QWidget::DrawWindowBackground | QWidget::DrawChildren | QWidget::IgnoreMask);

    // Rows of equal pixels are joined into bands, one rectangle for each
    // run of painted pixels across a band.
    QRegion region;
    QVector<bool> band;
    int bandTop = 0;
    const auto addBand = [&region, &band, &bandTop](int bandBottom) {
        for (int x = 0; x < band.size();) {
            if (!band.at(x)) {
                ++x;
                continue;
            }
            const int left = x;
            while (x < band.size() && band.at(x))
                ++x;
            region += QRect(left, bandTop, x - left, bandBottom - bandTop);
        }
    };
    QVector<bool> row(size.width());
    for (int y = 0; y < size.height(); ++y) {
        std::fill(row.begin(), row.end(), false);
        const int top = int(std::floor(y * ratio));
        const int bottom = std::min(picture.height(), int(std::ceil((y + 1) * ratio)));
        for (int py = top; py < bottom; ++py) {
            const auto* line = reinterpret_cast<const QRgb*>(picture.constScanLine(py));
            for (int px = 0; px < picture.width(); ++px) {
                if (qAlpha(line[px]) == 0)
                    continue;
                const int first = std::min(size.width() - 1, int(std::floor(px / ratio)));
                const int last = std::min(size.width(), int(std::ceil((px + 1) / ratio)));
                std::fill(row.begin() + first, row.begin() + std::max(first + 1, last), true);
            }
        }
        if (y > 0 && row != band) {
            addBand(y);
            bandTop = y;
        }
        band = row;
    }
    addBand(size.height());
    return region;
}

} // namespace

BaseDialog::BaseDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowFlags())
    , m_dragOrigin(0, 0)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    moveToCenter();
}

BaseDialog::~BaseDialog() = default;

void BaseDialog::setModal(const bool& modal)
{
    setWindowModality(modal ? Qt::ApplicationModal : Qt::NonModal);
}

void BaseDialog::show()
{
    QWidget::show();
}

void BaseDialog::hide()
{
    QWidget::hide();
}

void BaseDialog::done(int result)
{
    QDialog::done(result);
}

int BaseDialog::exec()
{
    return QDialog::exec();
}

void BaseDialog::applyRatio(float ratio)
{
    if (ratio == 1.0f)
        return;

    // Collect first: the children are moved relative to their parents'
    // unscaled sizes and must all be scaled exactly once.
    const QList<QWidget*> children = findChildren<QWidget*>();

    const float x = float(this->x());
    const float y = float(this->y());
    const float w = float(width());
    const float h = float(height());
    const float d = ratio - 1.0f;
    move(int(x - w * d * 0.5f), int(y - h * d * 0.5f));
    resize(int(w * ratio), int(h * ratio));

    for (QWidget* child : children) {
        child->resize(int(float(child->width()) * ratio), int(float(child->height()) * ratio));
        child->move(int(float(child->x()) * ratio), int(float(child->y()) * ratio));
    }
}

void BaseDialog::initWindow()
{
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    moveToCenter();
}

void BaseDialog::moveToCenter()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void BaseDialog::setCaption(QLabel* appNameLabel, QLabel* typeLabel, const QString& typeText)
{
    if (appNameLabel)
        appNameLabel->setText(QString::fromUtf8(Product::kCaptionText));
    if (typeLabel)
        typeLabel->setText(typeText);
}

void BaseDialog::mousePressEvent(QMouseEvent* event)
{
    m_dragOrigin = event->pos();
}

void BaseDialog::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragOrigin.isNull())
        return;
    move(event->globalPos() - m_dragOrigin);
}

void BaseDialog::mouseReleaseEvent(QMouseEvent* event)
{
    Q_UNUSED(event)
    m_dragOrigin = QPoint(0, 0);
}

// The shape is taken as the window is about to appear (after the pending
// resize and the style sheet) and again after each resize while it is
// shown; a scaled dialog resizes its children after itself, so the new shape
// waits for the event loop. Without a compositing manager the fully
// transparent pixels would show as black; with one they are invisible
// either way, so the shape changes nothing there.
void BaseDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    updateShape();
}

void BaseDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    if (!isVisible() || m_shapePending)
        return;
    m_shapePending = true;
    QTimer::singleShot(0, this, [this] {
        m_shapePending = false;
        if (isVisible())
            updateShape();
    });
}

void BaseDialog::updateShape()
{
    const QRegion shape = paintedRegion(this);
    if (shape.isEmpty() || shape == QRegion(rect()))
        clearMask();
    else
        setMask(shape);
}

void BaseDialog::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        accept();
        event->accept();
        break;
    default:
        event->ignore();
        break;
    }
}
