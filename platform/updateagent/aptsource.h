#pragma once

// This machine's upgradable Debian packages as updates of the update agent,
// read from "apt list --upgradable". Read-only: such an update is found by
// searches and downloads as nothing, but its installation always fails (the
// agent installs no package of this machine). Enabled by
// "agent": {"aptSource": true} in the catalogue.

#include "updatestore.h"

#include <QList>
#include <QString>

namespace UpdateAgent {

// The identifier of a package's upgrade: a name-based UUID of
// "<package>=<new version>", so it stays the same across searches.
QString aptUpdateId(const QString &package, const QString &version);
// The upgradable packages of the text that "apt list --upgradable" writes
// ("name/suite version arch [upgradable from: old]"); other lines are
// skipped.
QList<UpdateRecord> aptUpgradableFromText(const QString &text);
// Runs "apt list --upgradable" (30 s at most; a listing is reused for a
// minute); empty when apt is missing or fails.
QList<UpdateRecord> aptUpgradable();

} // namespace UpdateAgent
