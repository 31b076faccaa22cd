#pragma once

#include <QtGlobal>

// Classes and functions of the shared plug-in interface library. Host and
// plug-ins link the one copy, so RTTI, meta-objects and meta-type ids are the
// same on both sides even though the plug-ins hide their own symbols.
#if defined(tovcommon_EXPORTS)
#define TOVCOMMON_EXPORT Q_DECL_EXPORT
#else
#define TOVCOMMON_EXPORT Q_DECL_IMPORT
#endif

// An inline member that every module keeps a private copy of. Constructors of
// the interface classes are marked with it, so a plug-in object is built by
// code of the module that creates it and logs into that module's logger.
#if defined(__GNUC__)
#define TOV_MODULE_LOCAL __attribute__((visibility("hidden")))
#else
#define TOV_MODULE_LOCAL
#endif
