#pragma once

#include <QString>

class QDialog;
class QLabel;
class QPushButton;

// The one form that the error, success and progress dialogs share: a
// 501 x 502 window with fixed widget positions (so that a ratio can scale
// it), skinned by the style sheet through the widgets' object names.
// Texts are left to the dialog, which translates them in its own context.
class MessageDialogForm
{
public:
    struct Options {
        int appNameWidth = 241;
        int innerButtonY = 370;
        QString iconPath;
        bool withProgressLabel = false;
    };

    // Builds the widgets on the dialog, bottom to top.
    void setupUi(QDialog* dialog, const Options& options);

    QLabel* background = nullptr;
    QLabel* lblAppName = nullptr;
    QPushButton* btnClose = nullptr;
    QLabel* content = nullptr;
    QLabel* lblMessage = nullptr;
    QLabel* messageIcon = nullptr;
    QLabel* lblVeltanLogo = nullptr;
    QLabel* lblProgress = nullptr; // progress dialog only
    QPushButton* btnMessageInnerButton = nullptr;
    QPushButton* btnCancel = nullptr;
};
