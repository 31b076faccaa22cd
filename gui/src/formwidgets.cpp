/*
 * Implements the builders: each creates the widget under the given parent, names and places it,
 * then applies the few settings its kind needs.
 */
#include "formwidgets.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

namespace FormWidgets {

QFont arial(int pointSize, bool bold)
{
    QFont font;
    font.setFamily(QStringLiteral("Arial"));
    font.setPointSize(pointSize);
    font.setBold(bold);
    // Set after setBold so the explicit weight wins; 75 and 50 are Qt 5's Bold and Normal weights.
    font.setWeight(bold ? 75 : 50);
    return font;
}

QLabel* label(QWidget* parent, const char* name, const QRect& geometry)
{
    // The parent takes ownership; callers keep a non-owning pointer.
    auto* widget = new QLabel(parent);
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    return widget;
}

QLabel* picture(QWidget* parent, const char* name, const QRect& geometry, const QString& path)
{
    QLabel* widget = label(parent, name, geometry);
    // A path that fails to load gives a null pixmap, and the label shows nothing.
    widget->setPixmap(QPixmap(path));
    widget->setScaledContents(true);
    return widget;
}

QPushButton* button(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* widget = new QPushButton(parent);
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    // With autoDefault on, a focused button in a QDialog would be pressed by Return; with it off
    // the key reaches the dialog's own handling.
    widget->setAutoDefault(false);
    return widget;
}

QPushButton* closeButton(QWidget* parent, const QRect& geometry)
{
    QPushButton* widget = button(parent, "btnClose", geometry);
    // NoFocus also keeps the button out of the tab chain.
    widget->setFocusPolicy(Qt::NoFocus);
    return widget;
}

QLineEdit* lineEdit(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* widget = new QLineEdit(parent);
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    widget->setFont(arial(10));
    return widget;
}

} // namespace FormWidgets
