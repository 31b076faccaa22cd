#pragma once

// Log statements of the agent-core modules (package and patch managers and
// their plug-ins). Each line's message begins with "[<function>-<line>]": the
// qualified name of the logging function without return type and parameters
// and the source line, written as plain text before the streamed items.
//
//   ACLOG_INFO() << "STARTED to work.";
//   -> "[INFO]  2024-05-01T10:00:00.000 [KEL::KelManager::init-120] STARTED to work. "
//
// A fatal statement only writes a line at the fatal level; it never ends the
// process.

#include "logger.h"

#include <QByteArray>

namespace AgentCore {

// "void KEL::A::b(int) const" -> "KEL::A::b"; constructors and destructors
// keep "A::A" and "A::~A"; a " [with T = ...]" suffix and lambda parts are cut.
QByteArray qualifiedFunctionName(const char *prettyFunction);
// "[<qualifiedFunctionName>-<line>]"
QByteArray logPrefix(const char *prettyFunction, int line);

} // namespace AgentCore

// The prefix of a statement is made once, at its first line: each
// statement's lambda has a type and so a static of its own.
#define ACLOG_LINE(lvl) \
    for (bool agentLogEnabled = Logger::instance().level() <= (lvl); agentLogEnabled; agentLogEnabled = false) \
        LogLine(lvl, [](const char *function) -> const QByteArray & { \
            static const QByteArray agentLogPrefix = AgentCore::logPrefix(function, __LINE__); \
            return agentLogPrefix; \
        }(__PRETTY_FUNCTION__))

#define ACLOG_AT(lvl) ACLOG_LINE(lvl).stream()

#define ACLOG_TRACE() ACLOG_AT(Logger::Trace)
#define ACLOG_DEBUG() ACLOG_AT(Logger::Debug)
#define ACLOG_INFO() ACLOG_AT(Logger::Info)
#define ACLOG_WARN() ACLOG_AT(Logger::Warn)
#define ACLOG_ERROR() ACLOG_AT(Logger::Error)
#define ACLOG_FATAL() ACLOG_AT(Logger::Fatal)

// Statements of texts, numbers and QStrings only, on hot paths: the same
// line, without the debug stream (LogFields).
#define ACLOG_INFO_FIELDS() ACLOG_LINE(Logger::Info).fields()
