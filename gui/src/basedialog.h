#pragma once

#include "ibasedialog.h"

#include <QDialog>
#include <QPoint>

class QLabel;

// Common window of every dialog: frameless and translucent (the dialog
// draws its own frame), centred on the screen, dragged by any point of its
// surface, accepted with Return or Enter, and scaled as a whole by a ratio.
// The window is shaped to what the dialog paints, so that its see-through
// parts (the rounded corners) show what lies behind it even where no
// compositing manager blends translucent windows.
// Escape and every other key are swallowed, so the keyboard never rejects
// a dialog unless the dialog handles the key itself.
class BaseDialog : public QDialog, public virtual IBaseDialog
{
    Q_OBJECT

public:
    explicit BaseDialog(QWidget* parent = nullptr);
    ~BaseDialog() override;

    void setModal(const bool& modal) override;
    void show() override;
    void hide() override;
    void done(int result) override;
    int exec() override;
    void applyRatio(float ratio) override;

    virtual void initWindow();
    virtual void moveToCenter();
    virtual void setCaption(QLabel* appNameLabel, QLabel* typeLabel, const QString& typeText);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateShape();

    // A new shape is due once the current resize has run its course.
    bool m_shapePending = false;
    // Press position in widget coordinates; (0,0) means no drag.
    QPoint m_dragOrigin;
};
