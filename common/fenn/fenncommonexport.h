#pragma once

#include <QtGlobal>

// The patch side's shared interface library: the manager and the patch
// plug-ins link the one copy, so RTTI, meta-objects and meta-type ids agree.
#if defined(fenncommon_EXPORTS)
#define FENNCOMMON_EXPORT Q_DECL_EXPORT
#else
#define FENNCOMMON_EXPORT Q_DECL_IMPORT
#endif
