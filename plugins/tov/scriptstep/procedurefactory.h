#pragma once

#include "monitorfactory.h"

namespace TOV {

// Makes and keeps the procedure plug-in objects of a library, by their own
// identifier; releasing one drops the factory's reference, which destroys
// it. The bookkeeping is the monitor libraries' own.
template <class P>
class ProcedureFactory : public MonitorFactory<P>
{
};

} // namespace TOV
