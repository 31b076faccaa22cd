#pragma once

#include <QRect>
#include <QString>

class QFont;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// Small builders for the dialogs' fixed-position forms: every widget gets
// its object name (the style sheet selects by it) and its geometry, so a
// ratio can scale the form as a whole.
namespace FormWidgets {

// Arial at a point size; bold is weight 75, anything else weight 50
// (set explicitly, so a bold group box does not pass its weight on).
QFont arial(int pointSize, bool bold = false);

QLabel* label(QWidget* parent, const char* name, const QRect& geometry);
// A label showing a picture from the bundle, scaled to the label.
QLabel* picture(QWidget* parent, const char* name, const QRect& geometry, const QString& path);
// A push button that leaves Return and Enter to the dialog.
QPushButton* button(QWidget* parent, const char* name, const QRect& geometry);
// The close button at the top right: no text, no keyboard focus.
QPushButton* closeButton(QWidget* parent, const QRect& geometry);
QLineEdit* lineEdit(QWidget* parent, const char* name, const QRect& geometry);

} // namespace FormWidgets
