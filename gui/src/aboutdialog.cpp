#include "aboutdialog.h"

#include "formwidgets.h"
#include "productconstants.h"

#include <QDate>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

using namespace FormWidgets;

namespace {

// A label in the dialogs' 9-point body font; callers embolden the captions afterwards.
QLabel* textLabel(QWidget* parent, const char* name, const QRect& geometry = QRect())
{
    QLabel* widget = label(parent, name, geometry);
    widget->setFont(arial(9));
    return widget;
}

// A row of caption and value inside the rows container.
QHBoxLayout* row(QVBoxLayout* rows, QLabel* caption, QLabel* value)
{
    auto* layout = new QHBoxLayout();
    layout->setSpacing(6);
    layout->addWidget(caption);
    // Stretch 1 gives the value all spare width, so captions keep their natural size and values
    // line up after them.
    layout->addWidget(value, 1);
    rows->addLayout(layout);
    return layout;
}

} // namespace

AboutDialog::AboutDialog(QWidget* parent)
    : BaseDialog(nullptr)
{
    // The two-argument setParent keeps the current window flags, so a parented dialog stays its
    // own window instead of turning into a child widget.
    if (parent)
        setParent(parent, windowFlags());
    setupUi();
    retranslateUi();

    lblLastVersion->setText(tr("No updates avaliable"));
    lblCopyright->setText(tr("Copyright \u00a9 2008-%1 %2")
                              .arg(QDate::currentDate().year())
                              .arg(QLatin1String(Product::kMakerName)));

    // Hidden until setUpdateText; nothing in this file hides it again afterwards.
    btnUpdateNow->hide();
    setCaption(lblAppName, lblType, tr("About"));

    // Both buttons only request a close, which reaches the same EVENT_CLOSE report as Return,
    // Enter and the window's own close request.
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
    connect(btnOk, &QPushButton::clicked, this, &QWidget::close);
    connect(btnUpdateNow, &QPushButton::clicked, this, &AboutDialog::slButtonUpdateClick);
    connect(lblWebSiteLink, &QLabel::linkActivated, this, &AboutDialog::slLinkClick);
}

AboutDialog::~AboutDialog()
{
    qDebug() << "AboutDialog::~AboutDialog()";
}

void AboutDialog::setupUi()
{
    setObjectName(QStringLiteral("AboutDialog"));
    resize(552, 351);

    background = FormWidgets::label(this, "background", QRect(0, 0, 552, 351));
    btnClose = closeButton(this, QRect(491, 1, 40, 24));
    content = FormWidgets::label(this, "content", QRect(10, 40, 532, 261));
    lblAppName = FormWidgets::label(this, "lblAppName", QRect(130, 12, 201, 20));
    lblAppName->setFont(arial(11, true));
    label = picture(this, "label", QRect(10, 12, 113, 17), QStringLiteral(":/images/veltan_caption.png"));
    lblLogo = picture(this, "lblLogo", QRect(30, 58, 97, 98), QStringLiteral(":/images/orsk_logo_97x98.png"));
    lblLogo->setAlignment(Qt::AlignCenter);
    lblVeltanImage = picture(this, "lblVeltanImage", QRect(30, 170, 97, 40),
                             QStringLiteral(":/images/about_veltan_1.png"));
    btnOk = button(this, "btnOk", QRect(442, 311, 100, 30));
    btnOk->setFont(arial(9));
    lblCopyright = textLabel(this, "lblCopyright", QRect(150, 222, 380, 20));
    lblAllRightsReserved = textLabel(this, "lblAllRightsReserved", QRect(150, 242, 380, 20));
    btnUpdateNow = button(this, "btnUpdateNow", QRect(30, 252, 110, 32));
    btnUpdateNow->setFont(arial(9, true));

    rowsWidget = new QWidget(this);
    rowsWidget->setObjectName(QStringLiteral("verticalLayoutWidget"));
    rowsWidget->setGeometry(QRect(150, 56, 380, 78));
    auto* rows = new QVBoxLayout(rowsWidget);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    lblVersion = textLabel(rowsWidget, "lblVersion");
    lblVersion->setFont(arial(9, true));
    lblVersionNumber = textLabel(rowsWidget, "lblVersionNumber");
    row(rows, lblVersion, lblVersionNumber);
    lblAllRightsReserved_2 = textLabel(rowsWidget, "lblAllRightsReserved_2");
    lblAllRightsReserved_2->setFont(arial(9, true));
    lblLastVersion = textLabel(rowsWidget, "lblLastVersion");
    row(rows, lblAllRightsReserved_2, lblLastVersion);
    lblWebSite = textLabel(rowsWidget, "lblWebSite");
    lblWebSite->setFont(arial(9, true));
    lblWebSiteLink = textLabel(rowsWidget, "lblWebSiteLink");
    lblWebSiteLink->setTextFormat(Qt::RichText);
    // With external links off, a click only emits linkActivated, which becomes EVENT_WEB_LINK; the
    // receiver decides what to open.
    lblWebSiteLink->setOpenExternalLinks(false);
    lblWebSiteLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    row(rows, lblWebSite, lblWebSiteLink);

    label_2 = textLabel(this, "label_2", QRect(150, 142, 190, 20));
    label_2->setFont(arial(9, true));
    label_3 = textLabel(this, "label_3", QRect(150, 164, 190, 20));
    label_3->setFont(arial(9, true));
    pylo_server = textLabel(this, "pylo_server", QRect(340, 142, 190, 20));
    last_communication_time = textLabel(this, "last_communication_time", QRect(340, 164, 190, 20));
    lblType = FormWidgets::label(this, "lblType", QRect(340, 11, 140, 21));
    lblType->setFont(arial(11));

    // Values reported by the agent service: data, never markup.
    for (QLabel* value : {lblVersionNumber, lblLastVersion, pylo_server, last_communication_time})
        value->setTextFormat(Qt::PlainText);

    // Keyboard focus moves Update, then OK, then the close button.
    setTabOrder(btnUpdateNow, btnOk);
    setTabOrder(btnOk, btnClose);
}

void AboutDialog::retranslateUi()
{
    setWindowTitle(tr("Veltan Dunvey About"));
    btnOk->setText(tr("OK"));
    lblAllRightsReserved->setText(tr("All rights reserved"));
    btnUpdateNow->setText(tr("Update now"));
    lblVersion->setText(tr("Version:"));
    // A placeholder shown until setVersion is called.
    lblVersionNumber->setText(QStringLiteral("0"));
    lblAllRightsReserved_2->setText(tr("Updates: "));
    lblLastVersion->setText(tr("No updates avaliable"));
    lblWebSite->setText(tr("Web-site: "));
    lblWebSiteLink->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                                .arg(QLatin1String(Product::kConsoleUrl), QLatin1String(Product::kConsoleHost)));
    label_2->setText(tr("ORSK server:"));
    label_3->setText(tr("Last communication time: "));
    pylo_server->setText(tr("n/a"));
    // Keeps the tool tip equal to the default "n/a" text, as setServer does for real values.
    pylo_server->setToolTip(pylo_server->text());
    last_communication_time->setText(tr("n/a"));
    lblType->setText(tr("About"));
}

QString AboutDialog::getUpdateText() { return lblLastVersion->text(); }

void AboutDialog::setUpdateText(const QString& text)
{
    lblLastVersion->setText(text);
    btnUpdateNow->show();
}

QString AboutDialog::getVersion() { return lblVersionNumber->text(); }
void AboutDialog::setVersion(const QString& version) { lblVersionNumber->setText(version); }
QString AboutDialog::getCopyright() { return lblCopyright->text(); }
void AboutDialog::setCopyright(const QString& text) { lblCopyright->setText(text); }
QString AboutDialog::getServer() { return pylo_server->text(); }

void AboutDialog::setServer(const QString& server)
{
    // A tool tip that looks like markup is shown as the literal text too.
    pylo_server->setToolTip(Qt::mightBeRichText(server)
                                ? QStringLiteral("<qt>%1</qt>").arg(server.toHtmlEscaped())
                                : server);
    pylo_server->setText(server);
}

QString AboutDialog::getLastCommunicationTime() { return last_communication_time->text(); }
void AboutDialog::setLastCommunicationTime(QString time) { last_communication_time->setText(time); }

void AboutDialog::show()
{
    // showNormal restores a minimized window, and activateWindow plus raise bring it in front of
    // other windows before the base class shows it.
    showNormal();
    activateWindow();
    raise();
    BaseDialog::show();
}

void AboutDialog::slLinkClick()
{
    emit dialogEvent(this, EVENT_WEB_LINK);
}

void AboutDialog::slButtonUpdateClick()
{
    emit dialogEvent(this, EVENT_UPDATE);
}

void AboutDialog::slClose()
{
    emit dialogEvent(this, EVENT_CLOSE);
}

// Neither override calls the base class: both only report EVENT_CLOSE, and the receiver decides
// whether to hide or delete the dialog.
void AboutDialog::accept()
{
    slClose();
}

void AboutDialog::reject()
{
    slClose();
}
