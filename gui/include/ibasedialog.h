#pragma once

// Operations common to every dialog of the dialog plug-in. Each dialog's
// own interface derives virtually from this one, so a caller holding only
// that interface shows, hides and runs the dialog directly.
//
// The order of the operations is the layout callers are compiled against:
// append, never reorder.
class IBaseDialog
{
public:
    virtual ~IBaseDialog() {}

    // Application-modal when true, non-modal when false.
    virtual void setModal(const bool& modal) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // Hides the dialog and ends a running exec() with the result.
    virtual void done(int result) = 0;
    // Shows the dialog modally and returns its result.
    virtual int exec() = 0;
    // Scales the window and every child widget by the ratio.
    virtual void applyRatio(float ratio) = 0;
};
