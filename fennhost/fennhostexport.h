/*
 * Picks export or import linkage for FENNHOST_EXPORT, depending on whether fennhost_EXPORTS is
 * defined.
 */
#pragma once

#include <QtGlobal>

#if defined(fennhost_EXPORTS)
#define FENNHOST_EXPORT Q_DECL_EXPORT
#else
#define FENNHOST_EXPORT Q_DECL_IMPORT
#endif
