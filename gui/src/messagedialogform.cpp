/*
 * Lays out the widgets that the message dialogs share on a caller's QDialog, with fixed pixel
 * geometry and object names for the style sheet, using three small factories for fonts, labels and
 * buttons. Options change only the caption width, the inner button's height on the form, the icon
 * picture and whether a percentage label is built.
 */
#include "messagedialogform.h"

#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

namespace {

// The weight is set after the bold flag and chosen to match it, so the two settings agree; the
// family is fixed to Arial rather than left to the platform default.
QFont arial(int pointSize, bool bold)
{
    QFont font;
    font.setFamily(QStringLiteral("Arial"));
    font.setPointSize(pointSize);
    font.setBold(bold);
    font.setWeight(bold ? 75 : 50);
    return font;
}

// The label is parented to the dialog, which owns and deletes it; its object name is what style
// sheet selectors match.
QLabel* label(QDialog* dialog, const char* name, const QRect& geometry)
{
    auto* widget = new QLabel(dialog);
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    return widget;
}

QPushButton* button(QDialog* dialog, const char* name, const QRect& geometry)
{
    auto* widget = new QPushButton(dialog);
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    // Return and Enter belong to the dialog (its accept()), not to the
    // button that happens to hold the focus.
    widget->setAutoDefault(false);
    return widget;
}

} // namespace

void MessageDialogForm::setupUi(QDialog* dialog, const Options& options)
{
    dialog->resize(501, 502);

    background = label(dialog, "background", QRect(0, 0, 501, 501));

    lblAppName = label(dialog, "lblAppName", QRect(130, 12, options.appNameWidth, 20));
    lblAppName->setFont(arial(11, true));

    btnClose = button(dialog, "btnClose", QRect(440, 1, 40, 24));
    // With no focus policy the close button is left out of the keyboard chain and is reached by
    // mouse.
    btnClose->setFocusPolicy(Qt::NoFocus);

    content = label(dialog, "content", QRect(10, 40, 481, 411));

    lblMessage = label(dialog, "lblMessage", QRect(60, 320, 381, 41));
    lblMessage->setFont(arial(9, false));
    lblMessage->setAlignment(Qt::AlignCenter);
    lblMessage->setWordWrap(true);

    messageIcon = label(dialog, "messageIcon", QRect(125, 80, 253, 253));
    messageIcon->setPixmap(QPixmap(options.iconPath));
    messageIcon->setScaledContents(true);

    lblVeltanLogo = label(dialog, "lblVeltanLogo", QRect(10, 12, 113, 17));
    lblVeltanLogo->setPixmap(QPixmap(QStringLiteral(":/images/veltan_caption.png")));
    lblVeltanLogo->setScaledContents(true);

    // Without this option lblProgress stays nullptr, so code that touches it, such as
    // ProgressDialog::hidePercent, needs withProgressLabel set.
    if (options.withProgressLabel) {
        // Created after messageIcon so it paints above it: its box, x 210 to 291 and y 190 to 221,
        // falls inside the icon's 125 to 378 by 80 to 333.
        lblProgress = label(dialog, "lblProgress", QRect(210, 190, 81, 31));
        lblProgress->setFont(arial(18, true));
        lblProgress->setAlignment(Qt::AlignCenter);
        lblProgress->setText(QStringLiteral("0%"));
    }

    btnMessageInnerButton = button(dialog, "btnMessageInnerButton",
                                   QRect(190, options.innerButtonY, 120, 38));
    btnMessageInnerButton->setMinimumSize(120, 38);
    btnMessageInnerButton->setFont(arial(9, true));

    btnCancel = button(dialog, "btnCancel", QRect(400, 460, 90, 30));
    btnCancel->setMinimumSize(90, 30);
    btnCancel->setFont(arial(9, false));
}
