#pragma once

#include "tovcommonexport.h"

#include "logger.h"

#include <QString>
#include <QUuid>

namespace TOV {

// Root of every plug-in object, worker and set event object: an identifier
// made from a fresh UUID (braced text) when the object is built.
//
// Construction and destruction are traced into the log of the module that
// builds the object: the constructor is inline and private to each module,
// and it remembers that module's trace function for the destructor. The
// destructor itself stays out of line in this library, so the class has one
// vtable and one type_info per process.
class TOVCOMMON_EXPORT TovInterface
{
public:
    TOV_MODULE_LOCAL TovInterface()
        : m_id(QUuid::createUuid().toString()), m_trace(&traceInThisModule)
    {
        m_trace("Tov Object created, id is ", m_id);
    }
    virtual ~TovInterface();

    TovInterface(const TovInterface &) = delete;
    TovInterface &operator=(const TovInterface &) = delete;

    QString getId() const { return m_id; }

private:
    using TraceFunction = void (*)(const char *, const QString &);

    TOV_MODULE_LOCAL static void traceInThisModule(const char *text, const QString &id)
    {
        LOG_TRACE() << text << id;
    }

    QString m_id;
    TraceFunction m_trace;
};

} // namespace TOV
