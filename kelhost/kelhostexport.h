/*
 * Marks the library's API for export when built, import when used.
 */
#pragma once

#include <QtGlobal>

#if defined(kelhost_EXPORTS)
#define KELHOST_EXPORT Q_DECL_EXPORT
#else
#define KELHOST_EXPORT Q_DECL_IMPORT
#endif
