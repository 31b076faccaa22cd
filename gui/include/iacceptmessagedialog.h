#pragma once

#include "ibasedialog.h"

#include <QString>

// The success message dialog. Reported through the dialog's signal
// dialogEvent(IAcceptMessageDialog*, IAcceptMessageDialog::TEvent).
class IAcceptMessageDialog : public virtual IBaseDialog
{
public:
    enum TEvent {
        EVENT_CLOSE = 0,  // Cancel or the close button
        EVENT_ACCEPT = 1, // OK, Return, Enter or a close request
    };

    ~IAcceptMessageDialog() override {}

    virtual QString getText() = 0;
    virtual void setText(const QString& text) = 0;
};
