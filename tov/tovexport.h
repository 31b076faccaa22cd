#pragma once

#include <QtGlobal>

// Classes and functions that the monitoring manager library exports to its
// host.
#if defined(tov_EXPORTS)
#define TOV_EXPORT Q_DECL_EXPORT
#else
#define TOV_EXPORT Q_DECL_IMPORT
#endif
