#pragma once

#include "ibasedialog.h"

#include <QString>
#include <QtGlobal>

// The progress window: an animated picture, a percentage and a message.
// Reported through the dialog's signal
// dialogEvent(IProgressDialog*, IProgressDialog::TEvent).
class IProgressDialog : public virtual IBaseDialog
{
public:
    enum TEvent {
        EVENT_CLOSE = 0,  // a close request
        EVENT_CANCEL = 1, // Cancel or the close button
    };

    ~IProgressDialog() override {}

    virtual QString getText() = 0;
    virtual void setText(const QString& text) = 0;
    // Shows done/total as a percentage; a total of 0 changes nothing.
    virtual void setProgress(quint32 done, quint32 total) = 0;
    virtual int getProgress() = 0;
    // Counts 0 to 100 percent in steps of 10, one step every
    // seconds x 100 ms, then reports the end.
    virtual void startWaiter(float seconds) = 0;
    // Hides the percentage for the rest of the dialog's life.
    virtual void hidePercent() = 0;
};
