#pragma once

#include "ibasedialog.h"

#include <QString>
#include <QStringList>

// The service-desk ticket form. Reported through the dialog's signal
// dialogEvent(IServiceDeskTicketDialog*, IServiceDeskTicketDialog::TEvent).
class IServiceDeskTicketDialog : public virtual IBaseDialog
{
public:
    enum TEvent {
        EVENT_CLOSE = 0,  // Cancel, the close button, Escape or a close
                          // request, unless the user keeps an edited form
        EVENT_SUBMIT = 1, // Submit, or Return and Enter on a valid form
    };

    ~IServiceDeskTicketDialog() override {}

    virtual QString getSubject() = 0;
    virtual void setSubject(const QString& subject) = 0;
    virtual int getDepartmentIndex() = 0;
    virtual QString getDepartmentText() = 0;
    virtual void setDepartmentText(const QString& text) = 0;
    virtual void setDepartments(const QStringList& departments) = 0;
    virtual int getPriorityIndex() = 0;
    virtual QString getPriorityText() = 0;
    virtual void setPriorityText(const QString& text) = 0;
    virtual void setPriorities(const QStringList& priorities) = 0;
    virtual QString getIssueDetails() = 0;
    virtual void setIssueDetails(const QString& details) = 0;
    virtual bool isIncludeDeviceData() = 0;
    virtual void setIncludeDeviceData(bool include) = 0;
    virtual int getSubjectMaxLength() = 0;
    virtual void setSubjectMaxLength(int length) = 0;
    // 0 means no limit.
    virtual int getDetailsMaxLength() = 0;
    virtual void setDetailsMaxLength(int length) = 0;
};
