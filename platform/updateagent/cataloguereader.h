#pragma once

// Reads catalogue.json's text straight into update records, without building
// a QJsonDocument first: one pass over the text, strings made once, entries
// a search does not take left unread. It reads what it reads the way the
// QJsonDocument reading of UpdateStore does, and gives up on what it does
// not know to read alike: malformed text, a byte-order mark, a member name
// with an escape, a repeated member among those it reads, a number with an
// exponent or of many digits, an escaped surrogate or control character, a
// raw control character, a noncharacter, nesting deeper than 100. The store
// then reads the text with QJsonDocument, so a catalogue gives the same
// records and the same errors either way.

#include "updatestore.h"

#include <QByteArray>
#include <QList>

#include <functional>

namespace UpdateAgent {

class CatalogueReader
{
public:
    // Given an entry's brief (id as written, type, catalogue "installed"
    // flag): true to read the entry in full and keep it.
    using Take = std::function<bool(const UpdateRecord &brief)>;

    // The agent's faults and, when updates is not null, the entries that
    // `take` takes, in order; entries that are not objects are passed over.
    // False when the reader gives up (*agent and *updates are then left in
    // no particular state).
    static bool read(const QByteArray &data, AgentFaults *agent, QList<UpdateRecord> *updates,
                     const Take &take);
};

} // namespace UpdateAgent
