#pragma once

// The files of the update-agent emulation. The root folder is
// AGENT_UPDATE_ROOT when set, else the folder "updateagent" beside the
// running program. It holds:
//
//   catalogue.json  the updates the agent offers, edited by hand:
//     {"agent": {"searchHResult": "0x80240024", "searchDelayMs": 0,
//                "nullResult": false, "sessionHResult": 0, "aptSource": false},
//      "updates": [
//        {"id": "3c5d2a0e-5b7e-4e8b-9a58-1d7c9d6f0a11",
//         "title": "Security update for the kernel", "kb": ["5001234"],
//         "description": "...", "categories": ["Security Updates", "Windows 10"],
//         "supportUrl": "https://support.example/5001234", "severity": "Critical",
//         "size": 1048576, "reboot": 1, "userInput": false,
//         "uninstallable": true, "released": "2023-03-15",
//         "bulletins": ["MS23-001"], "superseded": ["<id>"],
//         "type": "Software", "installed": false, "source": "payload/kb5001234.bin",
//         "bundled": [ {"kb": ["5001235"], "released": "2023-03-14"} ],
//         "fault": {"search": "0x80240024", "searchDelayMs": 0,
//                   "download": "0x80240022", "downloadDelayMs": 0,
//                   "installResult": 4, "installHResult": "0x80070643",
//                   "installDelayMs": 0, "behavior": "0x80004005",
//                   "failReads": ["title"]}}]}
//     Every field but "id" may be left out. "released" is a date text or an
//     OLE automation date number. Result codes are numbers or "0x" texts.
//     "reboot": 0 never, 1 always, 2 can request. "source" is a file (relative
//     to the root, or absolute) that a download copies and checks against
//     "size"; without a source there is nothing to fetch.
//   installed.json  the installed state, written by installations:
//     {"installed": ["<id>", ...], "rebootRequired": false}
//     Updates marked "installed": true in the catalogue count as installed
//     too.
//   journal.log     one line per search, download and installation.
//   cache/          downloaded update files.
//
// Files and folders the layer writes are owner-only. Updates are read anew
// at every search, so edits take effect at once.

#include "updateagenttypes.h"

#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace UpdateAgent {

struct UpdateFaults
{
    HRESULT search = 0;
    int searchDelayMs = 0;
    HRESULT download = 0;
    int downloadDelayMs = 0;
    int installResult = orcSucceeded;
    HRESULT installHResult = 0;
    int installDelayMs = 0;
    HRESULT behavior = 0;
    // Property names whose read fails with E_FAIL ("title", "kb",
    // "categories", ...: the catalogue's own field names).
    QStringList failReads;
};

struct UpdateRecord
{
    QString id;
    QString title;
    QStringList kbArticleIds;
    QString description;
    QStringList categories;
    QString supportUrl;
    QString msrcSeverity;
    qint64 size = 0;
    int rebootBehavior = irbNeverReboots;
    bool canRequestUserInput = false;
    bool isUninstallable = false;
    // OLE automation date (days since 1899-12-30); 0 when not given.
    double lastDeploymentChangeTime = 0;
    QStringList securityBulletinIds;
    QStringList supersededUpdateIds;
    QString type = QStringLiteral("Software");
    bool installedInCatalogue = false;
    QString source;
    QList<UpdateRecord> bundled;
    UpdateFaults faults;

    bool failsRead(const char *property) const
    {
        return faults.failReads.contains(QLatin1String(property));
    }
};

struct AgentFaults
{
    HRESULT sessionHResult = 0;
    HRESULT searchHResult = 0;
    int searchDelayMs = 0;
    bool nullResult = false;
    // This machine's upgradable packages join the catalogue (read-only).
    bool aptSource = false;
};

class UpdateStore
{
public:
    // Biggest catalogue or state file read; bigger ones are refused.
    static constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

    UpdateStore();
    explicit UpdateStore(const QString &root);

    static QString defaultRoot();

    QString root() const { return m_root; }
    QString cataloguePath() const;
    QString statePath() const;
    QString journalPath() const;
    QString cacheFolder() const;

    // Which entries readCatalogue keeps: asked with a record holding only
    // the entry's id, type and catalogue "installed" flag, before the rest
    // of the entry is read.
    using CatalogueFilter = std::function<bool(const UpdateRecord &brief)>;

    // Reads catalogue.json. A missing file is an empty catalogue; an
    // unreadable, oversized or malformed one gives WU_E_INVALID_CATALOGUE
    // with *error set. Entries without an id, or repeating one, are left
    // out; with a filter, so are the entries it refuses.
    HRESULT readCatalogue(QList<UpdateRecord> *updates, AgentFaults *agent,
                          QString *error = nullptr, const CatalogueFilter &keep = {}) const;
    // Only the agent's faults of catalogue.json, as readCatalogue gives
    // them; a catalogue that names none is not parsed.
    HRESULT readAgentFaults(AgentFaults *agent, QString *error = nullptr) const;

    // The installed identifiers of installed.json (lower case).
    QSet<QString> installedIds() const;
    bool rebootRequired() const;
    // Marks an update installed and, when asked, the machine as waiting for
    // a reboot; written atomically. False when the file cannot be written.
    bool markInstalled(const QString &id, bool needsReboot);
    // Clears the reboot-required state (a reboot happened).
    bool clearRebootRequired();

    // Appends "<UTC time> <text>" to journal.log.
    void journal(const QString &text) const;
    // The journal's lines, oldest first (tests and the demo read them).
    QStringList journalLines() const;

private:
    bool readState(QSet<QString> *ids, bool *reboot) const;
    bool writeState(const QSet<QString> &ids, bool reboot);
    bool ensureRoot() const;

    QString m_root;
};

// id.toLower(), without a scan of the case tables for an identifier that
// is plain lower-case ASCII already (the usual one).
QString lowerCaseId(const QString &id);

// Reads a result code written as a number or as a text ("0x80240024",
// "-2145124316"): a whole number from -2^31 to 2^32 - 1, a number's
// fraction cut off. Anything else gives the fallback.
HRESULT hresultFromJson(const QJsonValue &value, HRESULT fallback = 0);

// Reads a size in bytes written as a number, its fraction cut off; 0 for
// anything else, a number beyond 64 bits included.
qint64 sizeFromJson(const QJsonValue &value);

} // namespace UpdateAgent
