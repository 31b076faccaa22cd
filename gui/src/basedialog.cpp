#include "basedialog.h"

#include "productconstants.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>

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
