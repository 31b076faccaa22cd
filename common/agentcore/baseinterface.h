#pragma once

#include "agentcoreexport.h"

#include "agentcorelog.h"

#include <QString>
#include <QUuid>

namespace AgentCore {

// Root of every agent-core plug-in instance and worker: an identifier made
// from a fresh UUID (braced text) when the object is built. The constructor
// is private to each module, so the creation is traced into the log of the
// module that builds the object; the destructor stays in this library, so
// the class has one vtable and one type_info per process.
class AGENTCORE_EXPORT BaseInterface
{
public:
    AGENTCORE_MODULE_LOCAL BaseInterface() : m_id(QUuid::createUuid().toString())
    {
        ACLOG_TRACE() << AGENTCORE_OBJECT_CREATED_TEXT << m_id;
    }
    virtual ~BaseInterface();

    BaseInterface(const BaseInterface &) = delete;
    BaseInterface &operator=(const BaseInterface &) = delete;

    QString getId() const { return m_id; }

private:
    QString m_id;
};

} // namespace AgentCore
