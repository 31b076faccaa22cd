#pragma once

#include "msgtypes.pb.h"

#include <QString>

#include <string>

namespace TOV {

// Whether an event-log rule names anything to watch: at least one field is
// set, a combined rule (no or 0 rule type) sets an identifier, a level or a
// source, a level rule sets the level, an identifier or source rule sets
// eventId (which holds the source name for source rules). "Set" counts an
// empty text.
bool isValidEventRule(const TovProtoMessage::MsgEventMonitorRule &rule);

// A text of a rule as the monitor uses it in queries and condition texts,
// decoded as UTF-8.
QString ruleText(const std::string &text);

// Every character an ASCII decimal digit (true for the empty text).
bool isDigitsOnly(const QString &text);
// Whether the text holds any of the characters.
bool containsAnyOf(const QString &text, const char *characters);

} // namespace TOV
