/*
 * Implements the click-reporting label by accepting the press before emitting, so the parent never
 * sees it.
 */
#include "qlabelex.h"

#include <QMouseEvent>

QLabelEx::QLabelEx(QWidget* parent)
    : QLabel(parent)
{
}

void QLabelEx::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    emit click();
}
