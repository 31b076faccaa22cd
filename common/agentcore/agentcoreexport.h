#pragma once

#include <QtGlobal>

// Classes of the shared agent-core plug-in contract. Managers and plug-ins
// link the one copy, so RTTI, meta-objects and meta-type ids agree on both
// sides although the plug-ins hide their own symbols.
#if defined(agentcore_EXPORTS)
#define AGENTCORE_EXPORT Q_DECL_EXPORT
#else
#define AGENTCORE_EXPORT Q_DECL_IMPORT
#endif

// An inline member that every module keeps a private copy of: constructors
// of the interface classes carry it, so an object is built by code of the
// module that creates it and traces into that module's own log.
#if defined(__GNUC__)
#define AGENTCORE_MODULE_LOCAL __attribute__((visibility("hidden")))
#else
#define AGENTCORE_MODULE_LOCAL
#endif

// The text the construction trace line begins with. The package side keeps
// the default; a module may define its own before including these headers
// (the patch side writes "Tov Object created, id is ").
#ifndef AGENTCORE_OBJECT_CREATED_TEXT
#define AGENTCORE_OBJECT_CREATED_TEXT "Object created, id is "
#endif
