/*
 * Traces each object's end through the function its constructing module stored.
 */
#include "tovinterface.h"

namespace TOV {

TovInterface::~TovInterface()
{
    m_trace("~TovInterface called, id is ", m_id);
}

} // namespace TOV
