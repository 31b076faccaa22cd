/*
 * Defines the event object interface's virtual destructor out of line, in this library.
 */
#include "eventobjectinterface.h"

namespace TOV {

EventObjectInterface::~EventObjectInterface() = default;

} // namespace TOV
