/*
 * Builds the ticket form in code, keeps the Submit button in step with the fields, and reports the
 * outcome through dialogEvent. Every field change runs validate(), which enables Submit only when
 * the summary and the details are non-empty and within their limits. While the window is visible,
 * validate() also marks the form changed. A Submit click and the dialog's accepted signal lead to
 * EVENT_SUBMIT. Cancel, the close button, Escape and reject() all go through slClose(), which asks
 * before a changed form is given up and then emits EVENT_CLOSE.
 */
#include "servicedeskticketdialog.h"

#include "formwidgets.h"
#include "productconstants.h"
#include "qlabelex.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextCursor>
#include <QTextEdit>

using namespace FormWidgets;

namespace {

QLabel* caption(QWidget* parent, const char* name, const QRect& geometry)
{
    QLabel* widget = label(parent, name, geometry);
    widget->setFont(arial(9, true));
    return widget;
}

// Choice lists are not editable, so only the entries given through fill() can be chosen.
QComboBox* comboBox(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(geometry);
    box->setFont(arial(9));
    box->setEditable(false);
    return box;
}

// Replaces every entry. Clearing and adding change the current text, so validate() runs through
// the connected signal. An empty list leaves no selection: index -1 and an empty text.
void fill(QComboBox* box, const QStringList& items)
{
    box->clear();
    for (const QString& item : items)
        box->addItem(item);
}

} // namespace

ServiceDeskTicketDialog::ServiceDeskTicketDialog(QWidget* parent)
    : BaseDialog(nullptr)
{
    Q_UNUSED(parent) // always a top-level window
    setupUi();
    retranslateUi();
    // Return and Enter press Submit, which stays disabled until validate() passes.
    bnSubmit->setDefault(true);
    // A click on the wrapped label text is passed on as a click on the box, so the long text works
    // as part of the check box.
    connect(lbIncludeDeviceDataText, &QLabelEx::click, ckIncludeDeviceData, &QCheckBox::click);

    initWindow();
    setCaption(lblAppName, nullptr, QString());
    // Submit starts disabled because both required fields are still empty.
    bnSubmit->setEnabled(false);

    connect(bnSubmit, &QPushButton::clicked, this, &ServiceDeskTicketDialog::slSubmit);
    connect(bnCancel, &QPushButton::clicked, this, &ServiceDeskTicketDialog::slClose);
    connect(btnClose, &QPushButton::clicked, this, &ServiceDeskTicketDialog::slClose);
    // The accepted signal reports a submit as well, so accepting the dialog by a path other than
    // the Submit button still reaches the receiver.
    connect(this, &QDialog::accepted, this, &ServiceDeskTicketDialog::slSubmit);
    // Summary and details decide validity. Department, priority and the check box do not, but
    // their signals still run validate() so that changing them marks the form changed.
    connect(edSubject, &QLineEdit::textChanged, this, &ServiceDeskTicketDialog::validate);
    connect(txIssueDetails, &QTextEdit::textChanged, this, &ServiceDeskTicketDialog::slIssueDetailsTextChanged);
    connect(cbDepartment, &QComboBox::currentTextChanged, this, &ServiceDeskTicketDialog::validate);
    connect(cbPriorityLevel, &QComboBox::currentTextChanged, this, &ServiceDeskTicketDialog::validate);
    connect(ckIncludeDeviceData, &QCheckBox::stateChanged, this, &ServiceDeskTicketDialog::validate);

    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
}

ServiceDeskTicketDialog::~ServiceDeskTicketDialog() = default;

void ServiceDeskTicketDialog::setupUi()
{
    setObjectName(QStringLiteral("ServiceDeskTicketDialog"));
    resize(542, 461);
    // Application modal: the application's other windows take no input while the form is open.
    setWindowModality(Qt::ApplicationModal);

    background = label(this, "background", QRect(0, 0, 542, 461));
    content = label(this, "content", QRect(10, 40, 522, 371));
    btnClose = closeButton(this, QRect(481, 1, 40, 24));
    lblVeltanLogo = picture(this, "lblVeltanLogo", QRect(10, 12, 113, 17),
                            QStringLiteral(":/images/veltan_caption.png"));
    lblAppName = label(this, "lblAppName", QRect(130, 12, 191, 20));
    lblAppName->setFont(arial(11, true));
    lblType = label(this, "lblType", QRect(320, 11, 160, 21));
    lblType->setFont(arial(11));
    lbTitle = label(this, "lbTitle", QRect(25, 50, 492, 34));
    lbTitle->setFont(arial(9));
    lbTitle->setTextFormat(Qt::PlainText);
    lbTitle->setWordWrap(true);
    lbSubject = caption(this, "lbSubject", QRect(25, 88, 300, 18));
    edSubject = lineEdit(this, "edSubject", QRect(25, 106, 492, 28));
    lbDepartment = caption(this, "lbDepartment", QRect(25, 140, 240, 18));
    cbDepartment = comboBox(this, "cbDepartment", QRect(25, 158, 240, 26));
    lbPriorityLevel = caption(this, "lbPriorityLevel", QRect(277, 140, 240, 18));
    cbPriorityLevel = comboBox(this, "cbPriorityLevel", QRect(277, 158, 240, 26));
    lbIssueDetails = caption(this, "lbIssueDetails", QRect(25, 190, 300, 18));
    txIssueDetails = new QTextEdit(this);
    txIssueDetails->setObjectName(QStringLiteral("txIssueDetails"));
    txIssueDetails->setGeometry(QRect(25, 208, 492, 120));
    txIssueDetails->setFont(arial(9));
    // Tab leaves the details field instead of typing a tab, so the tab order below can be
    // followed. Only plain text is accepted, so pasted formatting never reaches the details.
    txIssueDetails->setTabChangesFocus(true);
    txIssueDetails->setAcceptRichText(false);
    // The box beside the first line of its text, however many lines the
    // text takes: both tops at the same place, the box drawn at the top of
    // its widget and the text from the top of its label. Only the places
    // scale with the ratio, never the box or the font, so anything centred
    // would drift apart at a larger ratio.
    ckIncludeDeviceData = new QCheckBox(this);
    ckIncludeDeviceData->setObjectName(QStringLiteral("ckIncludeDeviceData"));
    ckIncludeDeviceData->setGeometry(QRect(25, 336, 20, 20));
    ckIncludeDeviceData->setStyleSheet(
        QStringLiteral("QCheckBox::indicator { subcontrol-origin: content; subcontrol-position: left top; }"));
    lbIncludeDeviceDataText = new QLabelEx(this);
    lbIncludeDeviceDataText->setObjectName(QStringLiteral("lbIncludeDeviceDataText"));
    lbIncludeDeviceDataText->setGeometry(QRect(48, 336, 469, 32));
    lbIncludeDeviceDataText->setFont(arial(9));
    lbIncludeDeviceDataText->setTextFormat(Qt::PlainText);
    lbIncludeDeviceDataText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lbIncludeDeviceDataText->setWordWrap(true);
    lbAdditionalMetricsNoteText = label(this, "lbAdditionalMetricsNoteText", QRect(48, 370, 469, 32));
    lbAdditionalMetricsNoteText->setFont(arial(8));
    lbAdditionalMetricsNoteText->setTextFormat(Qt::PlainText);
    lbAdditionalMetricsNoteText->setWordWrap(true);
    bnSubmit = button(this, "bnSubmit", QRect(322, 421, 100, 30));
    bnSubmit->setFont(arial(9));
    bnCancel = button(this, "bnCancel", QRect(432, 421, 100, 30));
    bnCancel->setFont(arial(9));

    // Tab runs down the form in reading order and ends on Submit, with Cancel just before it.
    setTabOrder(edSubject, cbDepartment);
    setTabOrder(cbDepartment, cbPriorityLevel);
    setTabOrder(cbPriorityLevel, txIssueDetails);
    setTabOrder(txIssueDetails, ckIncludeDeviceData);
    setTabOrder(ckIncludeDeviceData, bnCancel);
    setTabOrder(bnCancel, bnSubmit);
}

void ServiceDeskTicketDialog::retranslateUi()
{
    setWindowTitle(tr("Veltan Dunvey: Submit Ticket"));
    lblType->setText(tr("Submit ticket"));
    lbTitle->setText(tr("Please fill in the fields below and describe details of your issue:"));
    lbSubject->setText(tr("Issue Summary"));
    edSubject->setPlaceholderText(tr("Required"));
    lbDepartment->setText(tr("Department"));
    lbPriorityLevel->setText(tr("Priority Level"));
    lbIssueDetails->setText(tr("Issue Details"));
    txIssueDetails->setPlaceholderText(tr("Required"));
    lbIncludeDeviceDataText->setText(
        tr("Include device data (brand, model, serial number, logged on user, domain/workgroup)"));
    lbAdditionalMetricsNoteText->setText(tr("Note: Company, Device Name and Owner are included by default."));
    bnSubmit->setText(tr("Submit"));
    bnCancel->setText(tr("Cancel"));
}

QString ServiceDeskTicketDialog::getSubject() { return edSubject->text(); }
void ServiceDeskTicketDialog::setSubject(const QString& subject) { edSubject->setText(subject); }
int ServiceDeskTicketDialog::getDepartmentIndex() { return cbDepartment->currentIndex(); }
QString ServiceDeskTicketDialog::getDepartmentText() { return cbDepartment->currentText(); }

void ServiceDeskTicketDialog::setDepartmentText(const QString& text)
{
    // A text that is not among the entries leaves the current choice as it was.
    const int index = cbDepartment->findText(text);
    if (index >= 0)
        cbDepartment->setCurrentIndex(index);
}

void ServiceDeskTicketDialog::setDepartments(const QStringList& departments) { fill(cbDepartment, departments); }
int ServiceDeskTicketDialog::getPriorityIndex() { return cbPriorityLevel->currentIndex(); }
QString ServiceDeskTicketDialog::getPriorityText() { return cbPriorityLevel->currentText(); }

void ServiceDeskTicketDialog::setPriorityText(const QString& text)
{
    // Same rule as setDepartmentText: an unknown text changes nothing.
    const int index = cbPriorityLevel->findText(text);
    if (index >= 0)
        cbPriorityLevel->setCurrentIndex(index);
}

void ServiceDeskTicketDialog::setPriorities(const QStringList& priorities) { fill(cbPriorityLevel, priorities); }
QString ServiceDeskTicketDialog::getIssueDetails() { return txIssueDetails->toPlainText(); }
void ServiceDeskTicketDialog::setIssueDetails(const QString& details) { txIssueDetails->setText(details); }
bool ServiceDeskTicketDialog::isIncludeDeviceData() { return ckIncludeDeviceData->checkState() == Qt::Checked; }
void ServiceDeskTicketDialog::setIncludeDeviceData(bool include) { ckIncludeDeviceData->setChecked(include); }
int ServiceDeskTicketDialog::getSubjectMaxLength() { return edSubject->maxLength(); }

void ServiceDeskTicketDialog::setSubjectMaxLength(int length)
{
    // QLineEdit enforces this limit itself. The placeholder names it; for example, 100 gives
    // "Required (max. 100 chars)".
    edSubject->setMaxLength(length);
    edSubject->setPlaceholderText(tr("Required (max. %1 chars)").arg(length));
}

int ServiceDeskTicketDialog::getDetailsMaxLength() { return detailsMaxLength; }

void ServiceDeskTicketDialog::setDetailsMaxLength(int length)
{
    // QTextEdit has no length limit of its own, so the limit is kept here and
    // slIssueDetailsTextChanged applies it. Text already longer than the new limit is cut only at
    // its next change.
    detailsMaxLength = length;
    txIssueDetails->setPlaceholderText(tr("Required (max. %1 chars)").arg(length));
}

void ServiceDeskTicketDialog::done(int result)
{
    // Only an accept is checked. Any other result goes to BaseDialog::done unchanged, and an
    // invalid form stays open with nothing reported.
    if (result == QDialog::Accepted && !validate())
        return;
    BaseDialog::done(result);
}

void ServiceDeskTicketDialog::keyPressEvent(QKeyEvent* event)
{
    // The platform's cancel key, Escape, goes through slClose() and is accepted here, so it
    // travels no further.
    if (event->matches(QKeySequence::Cancel)) {
        slClose();
        event->accept();
        return;
    }
    BaseDialog::keyPressEvent(event);
}

void ServiceDeskTicketDialog::slSubmit()
{
    emit dialogEvent(this, EVENT_SUBMIT);
}

void ServiceDeskTicketDialog::slClose()
{
    // An unchanged form closes at once. A changed one asks first: Discard, the default, clears the
    // flag and reports the close. Cancel, or closing the box, leaves the form open and reports
    // nothing.
    if (changed) {
        QMessageBox box;
        box.setTextFormat(Qt::RichText);
        box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
        box.setWindowTitle(QLatin1String(Product::kMakerName) + QLatin1String(" Client"));
        box.setText(QStringLiteral("<font face='Arial'><strong>") + tr("Ticket not submitted")
                    + QStringLiteral("</strong></font>"));
        box.setInformativeText(QStringLiteral("<font face='Arial'>")
                               + tr("Do&nbsp;you&nbsp;want&nbsp;to&nbsp;discard&nbsp;all&nbsp;changes?")
                               + QStringLiteral("</font><br/>"));
        box.setStandardButtons(QMessageBox::Discard | QMessageBox::Cancel);
        box.button(QMessageBox::Discard)->setText(tr("Discard"));
        box.setDefaultButton(QMessageBox::Discard);
        if (box.exec() == QMessageBox::Discard)
            changed = false;
        if (changed)
            return;
    }
    // The dialog is not hidden here; only the event is sent.
    emit dialogEvent(this, EVENT_CLOSE);
}

// Cut to the limit without splitting a character made of two UTF-16 units,
// so the details always stay valid text.
void ServiceDeskTicketDialog::slIssueDetailsTextChanged()
{
    const QString text = txIssueDetails->toPlainText();
    // A limit of 0 means none. Example: with a limit of 5 and a text of 6 units whose 5th and 6th
    // form one pair, the 5th is a high surrogate, so 4 units are kept.
    if (detailsMaxLength > 0 && text.length() > detailsMaxLength) {
        int keep = detailsMaxLength;
        if (text.at(keep - 1).isHighSurrogate())
            --keep;
        // setPlainText fires textChanged again, so this slot runs once more on the cut text, which
        // is now within the limit. It also resets the cursor, hence the move back to the end.
        txIssueDetails->setPlainText(text.left(keep));
        txIssueDetails->moveCursor(QTextCursor::End);
    }
    validate();
}

bool ServiceDeskTicketDialog::validate()
{
    // Valid when both texts are non-empty and no longer than their limits, where a limit of 0
    // means none. Example: the summary "Printer down" with empty details is invalid, so Submit
    // stays disabled.
    const QString subject = getSubject();
    const int subjectMax = getSubjectMaxLength();
    const QString details = getIssueDetails();
    const int detailsMax = getDetailsMaxLength();

    const bool subjectValid = !subject.isEmpty() && (subjectMax == 0 || subject.length() <= subjectMax);
    const bool detailsValid = !details.isEmpty() && (detailsMax == 0 || details.length() <= detailsMax);
    const bool valid = subjectValid && detailsValid;
    bnSubmit->setEnabled(valid);
    // Only runs while the form is visible count, so values filled in before show do not make
    // closing ask. Any run while visible counts, even one that changes no value, such as the check
    // in done(Accepted).
    if (isVisible())
        changed = true;
    return valid;
}

// A close request takes the same path as Cancel and Escape: the edited
// form is not given up without asking, and the receiver hears of it.
void ServiceDeskTicketDialog::reject()
{
    slClose();
}
