#pragma once

#include "ibasedialog.h"

#include <QString>

// The error message dialog. Reported through the dialog's signal
// dialogEvent(IErrorMessageDialog*, IErrorMessageDialog::TEvent).
class IErrorMessageDialog : public virtual IBaseDialog
{
public:
    enum TEvent {
        EVENT_CLOSE = 0,  // Cancel, the close button or a close request
        EVENT_ACCEPT = 1, // the inner button, Return or Enter
    };

    ~IErrorMessageDialog() override {}

    virtual QString getText() = 0;
    virtual void setText(const QString& text) = 0;
};
