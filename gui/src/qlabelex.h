#pragma once

#include <QLabel>

// A label that reports every mouse press, with any button, as click();
// the press goes no further.
class QLabelEx : public QLabel
{
    Q_OBJECT

public:
    explicit QLabelEx(QWidget* parent = nullptr);

signals:
    void click();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};
