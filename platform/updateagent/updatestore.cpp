/*
 * Keeps the agent's files under one root folder: the JSON catalogue of updates and injected
 * faults, the installed-state file, the journal and the cache folder. Catalogue reads try
 * CatalogueReader first and fall back to QJsonDocument, keeping the first entry of each id
 * compared in lower case. readAgentFaults scans the raw text first and parses only when the agent
 * member can be present. Every state and journal access takes one process-wide lock, and each
 * state change reads, modifies and rewrites the whole file. The free helpers turn JSON values into
 * result codes, sizes, delays and dates within fixed bounds.
 */
#include "updatestore.h"

#include "cataloguereader.h"
#include "oledate.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>

#include <cmath>
#include <cstring>
#include <limits>
#include <string.h>  // memmem

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace UpdateAgent {

namespace {

// One lock for the state and journal files of every store of the process:
// searches, downloads and installations run on several threads.
QMutex &fileLock()
{
    // A function-local static is built once, on first use, even when first reached from several
    // threads; every store shares it, so two stores on one root cannot interleave their state
    // writes.
    static QMutex lock;
    return lock;
}

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QStringList stringList(const QJsonValue &value)
{
    QStringList out;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &item : array) {
        if (item.isString())
            out.append(item.toString());
    }
    return out;
}

int boundedDelay(const QJsonValue &value)
{
    // Missing or non-integer values count as 0, and the delay is held between 0 and one day in
    // milliseconds: -5 gives 0, 1000000000 gives 86400000.
    return qBound(0, value.toInt(0), 24 * 3600 * 1000);
}

double dateValue(const QJsonValue &value)
{
    if (value.isDouble())
        return value.toDouble();
    const QDate date = QDate::fromString(value.toString(), Qt::ISODate);
    return dateToOleDate(date);
}

UpdateRecord recordFromJson(const QJsonObject &o, int depth)
{
    UpdateRecord r;
    // Trimmed so " KB1 " and "KB1" are one id for deduplication and lookups.
    r.id = o.value(QLatin1String("id")).toString().trimmed();
    r.title = o.value(QLatin1String("title")).toString();
    r.kbArticleIds = stringList(o.value(QLatin1String("kb")));
    r.description = o.value(QLatin1String("description")).toString();
    r.categories = stringList(o.value(QLatin1String("categories")));
    r.supportUrl = o.value(QLatin1String("supportUrl")).toString();
    r.msrcSeverity = o.value(QLatin1String("severity")).toString();
    r.size = sizeFromJson(o.value(QLatin1String("size")));
    r.rebootBehavior = o.value(QLatin1String("reboot")).toInt(irbNeverReboots);
    r.canRequestUserInput = o.value(QLatin1String("userInput")).toBool(false);
    r.isUninstallable = o.value(QLatin1String("uninstallable")).toBool(false);
    r.lastDeploymentChangeTime = dateValue(o.value(QLatin1String("released")));
    r.securityBulletinIds = stringList(o.value(QLatin1String("bulletins")));
    r.supersededUpdateIds = stringList(o.value(QLatin1String("superseded")));
    r.type = o.value(QLatin1String("type")).toString(QStringLiteral("Software"));
    r.installedInCatalogue = o.value(QLatin1String("installed")).toBool(false);
    r.source = o.value(QLatin1String("source")).toString();
    // Bundled updates nest one level, as the agent's do.
    if (depth == 0) {
        const QJsonArray bundled = o.value(QLatin1String("bundled")).toArray();
        for (const QJsonValue &item : bundled)
            r.bundled.append(recordFromJson(item.toObject(), depth + 1));
    }
    const QJsonObject f = o.value(QLatin1String("fault")).toObject();
    if (f.isEmpty())
        return r;
    r.faults.search = hresultFromJson(f.value(QLatin1String("search")));
    r.faults.searchDelayMs = boundedDelay(f.value(QLatin1String("searchDelayMs")));
    r.faults.download = hresultFromJson(f.value(QLatin1String("download")));
    r.faults.downloadDelayMs = boundedDelay(f.value(QLatin1String("downloadDelayMs")));
    r.faults.installResult = f.value(QLatin1String("installResult")).toInt(orcSucceeded);
    r.faults.installHResult = hresultFromJson(f.value(QLatin1String("installHResult")));
    r.faults.installDelayMs = boundedDelay(f.value(QLatin1String("installDelayMs")));
    r.faults.behavior = hresultFromJson(f.value(QLatin1String("behavior")));
    r.faults.failReads = stringList(f.value(QLatin1String("failReads")));
    return r;
}

// id, type and catalogue "installed" flag: what a criterion looks at.
UpdateRecord briefFromJson(const QJsonObject &o)
{
    UpdateRecord r;
    r.id = o.value(QLatin1String("id")).toString().trimmed();
    r.type = o.value(QLatin1String("type")).toString(QStringLiteral("Software"));
    r.installedInCatalogue = o.value(QLatin1String("installed")).toBool(false);
    return r;
}

bool parseCatalogue(const QByteArray &data, QJsonObject *root, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // Only a top-level object is accepted; valid JSON such as an array has no parse error and so
    // gets the "not a JSON object" message.
    if (!document.isObject()) {
        if (error)
            *error = parseError.error != QJsonParseError::NoError
                ? parseError.errorString() : QStringLiteral("not a JSON object");
        return false;
    }
    *root = document.object();
    return true;
}

void readAgent(const QJsonObject &root, AgentFaults *agent)
{
    // A missing or non-object "agent" member gives an empty object, and every field takes its
    // default.
    const QJsonObject a = root.value(QLatin1String("agent")).toObject();
    agent->sessionHResult = hresultFromJson(a.value(QLatin1String("sessionHResult")));
    agent->searchHResult = hresultFromJson(a.value(QLatin1String("searchHResult")));
    agent->searchDelayMs = boundedDelay(a.value(QLatin1String("searchDelayMs")));
    agent->nullResult = a.value(QLatin1String("nullResult")).toBool(false);
    agent->aptSource = a.value(QLatin1String("aptSource")).toBool(false);
}

// Whether the text holds "\"agent\"": sixteen places at a time for a quote
// followed by an "a", the rest compared where one is found.
bool containsAgentName(const char *begin, const char *end)
{
    static const char kName[] = "\"agent\"";
    constexpr std::size_t kSize = sizeof kName - 1;
    const char *p = begin;
#ifdef __SSE2__
    // Each step compares the 16 bytes at p with the 16 at p+1, so a set mask bit marks a quote
    // whose next byte is 'a'; 17 bytes must remain for the second load to stay inside the text.
    // For 40 bytes the loop covers offsets 0 and 16, and memmem searches the last 8.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i a = _mm_set1_epi8('a');
    for (; end - p >= 17; p += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, quote),
                                                                 _mm_cmpeq_epi8(next, a))));
        while (mask != 0) {
            // __builtin_ctz gives the lowest set bit, the offset of the first candidate; mask &=
            // mask - 1 then clears it for the next one.
            const char *at = p + __builtin_ctz(mask);
            // A candidate near the end may run past the text, hence the length check before
            // memcmp.
            if (std::size_t(end - at) >= kSize && std::memcmp(at, kName, kSize) == 0)
                return true;
            mask &= mask - 1;
        }
    }
#endif
    return ::memmem(p, std::size_t(end - p), kName, kSize) != nullptr;
}

bool readSmallFile(const QString &path, QByteArray *data, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // The size is checked before readAll, so an oversized file is never loaded.
    if (file.size() > UpdateStore::kMaxFileSize) {
        if (error)
            *error = QStringLiteral("file larger than %1 bytes").arg(UpdateStore::kMaxFileSize);
        return false;
    }
    *data = file.readAll();
    return true;
}

} // namespace

QString lowerCaseId(const QString &id)
{
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        // Plain ASCII without capitals is returned as it is, without calling toLower: "kb12"
        // stays, "KB12" becomes "kb12".
        if (u >= 0x80 || (u >= 'A' && u <= 'Z'))
            return id.toLower();
    }
    return id;
}

HRESULT hresultFromJson(const QJsonValue &value, HRESULT fallback)
{
    // What 32 bits hold read signed or unsigned: 0x80240024 is as often
    // written 2149842980 as -2145124316.
    constexpr qint64 kLeast = std::numeric_limits<qint32>::min();
    constexpr qint64 kMost = std::numeric_limits<quint32>::max();
    if (value.isDouble()) {
        // Fractions are cut toward zero; the accepted range runs from the least signed to the
        // greatest unsigned 32-bit value, and the casts through quint32 wrap the unsigned half, so
        // 2149842980 becomes 0x80240024.
        const double number = std::trunc(value.toDouble());
        if (number >= double(kLeast) && number <= double(kMost))
            return static_cast<HRESULT>(static_cast<quint32>(static_cast<qint64>(number)));
        return fallback;
    }
    if (value.isString()) {
        bool ok = false;
        // Base 0 lets the text carry a C prefix, so "0x80240024" and "-2145124316" both parse to
        // the same code; anything not a number or out of range gives the fallback.
        const qint64 number = value.toString().trimmed().toLongLong(&ok, 0);
        if (ok && number >= kLeast && number <= kMost)
            return static_cast<HRESULT>(static_cast<quint32>(number));
    }
    return fallback;
}

qint64 sizeFromJson(const QJsonValue &value)
{
    // 2^63 is the first double that qint64 does not hold.
    constexpr double kBound = 9223372036854775808.0;
    // Non-numbers read as 0; NaN and the infinities fail both bounds and also give 0.
    const double number = std::trunc(value.toDouble(0));
    if (number >= -kBound && number < kBound)
        return static_cast<qint64>(number);
    return 0;
}

QString hresultText(HRESULT hr)
{
    // Negated in 64 bits because the magnitude of 0x80000000, 2147483648, does not fit in HRESULT;
    // the text is "-80000000".
    if (hr < 0)
        return QLatin1Char('-') + QString::number(-static_cast<qint64>(hr), 16);
    return QString::number(hr, 16);
}

UpdateStore::UpdateStore() : m_root(defaultRoot()) {}

UpdateStore::UpdateStore(const QString &root) : m_root(root) {}

QString UpdateStore::defaultRoot()
{
    const QString fromEnvironment = qEnvironmentVariable("AGENT_UPDATE_ROOT");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // Without a QCoreApplication the folder of the running program comes from /proc/self/exe,
    // which exists on Linux.
    const QString programDir = QCoreApplication::instance()
        ? QCoreApplication::applicationDirPath()
        : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    return QDir(programDir).filePath(QStringLiteral("updateagent"));
}

QString UpdateStore::cataloguePath() const { return QDir(m_root).filePath(QStringLiteral("catalogue.json")); }
QString UpdateStore::statePath() const { return QDir(m_root).filePath(QStringLiteral("installed.json")); }
QString UpdateStore::journalPath() const { return QDir(m_root).filePath(QStringLiteral("journal.log")); }
QString UpdateStore::cacheFolder() const { return QDir(m_root).filePath(QStringLiteral("cache")); }

HRESULT UpdateStore::readCatalogue(QList<UpdateRecord> *updates, AgentFaults *agent, QString *error,
                                   const CatalogueFilter &keep) const
{
    updates->clear();
    *agent = AgentFaults();
    // A missing catalogue is not an error: it means no updates and no agent faults.
    if (!QFileInfo::exists(cataloguePath()))
        return S_OK;
    QByteArray data;
    if (!readSmallFile(cataloguePath(), &data, error))
        return WU_E_INVALID_CATALOGUE;

    // The first entry of an id counts; entries without one are left out.
    QSet<QString> seen;
    // The id enters seen before keep is asked, so an entry the filter rejects still hides later
    // entries with the same id.
    const auto take = [&seen, &keep](const UpdateRecord &brief) {
        if (brief.id.isEmpty())
            return false;
        const QString key = lowerCaseId(brief.id);
        if (seen.contains(key))
            return false;
        seen.insert(key);
        return !keep || keep(brief);
    };
    if (CatalogueReader::read(data, agent, updates, take))
        return S_OK;

    // What the reader gives up on is read through QJsonDocument.
    seen.clear();
    // Cleared so nothing the abandoned read took stays in the list or counts as seen.
    updates->clear();
    *agent = AgentFaults();
    QJsonObject root;
    if (!parseCatalogue(data, &root, error))
        return WU_E_INVALID_CATALOGUE;
    readAgent(root, agent);
    const QJsonArray list = root.value(QLatin1String("updates")).toArray();
    for (const QJsonValue &item : list) {
        const QJsonObject entry = item.toObject();
        // Only id, type and the installed flag are read before the filter decides; the full record
        // is built for kept entries alone.
        if (take(briefFromJson(entry)))
            updates->append(recordFromJson(entry, 0));
    }
    return S_OK;
}

HRESULT UpdateStore::readAgentFaults(AgentFaults *agent, QString *error) const
{
    *agent = AgentFaults();
    if (!QFileInfo::exists(cataloguePath()))
        return S_OK;
    QByteArray data;
    if (!readSmallFile(cataloguePath(), &data, error))
        return WU_E_INVALID_CATALOGUE;
    // Without the member's name in the text (written plainly or through an
    // escape) there are no agent faults: the updates need not be parsed.
    const char *begin = data.constData();
    const char *end = begin + data.size();
    bool named = containsAgentName(begin, end);
    // memchr jumps to each backslash in turn and ++escape steps past it; one 'u' after any
    // backslash is enough to send the text to the full parse.
    for (const char *escape = begin; !named && escape < end; ++escape) {
        escape = static_cast<const char *>(std::memchr(escape, '\\', std::size_t(end - escape)));
        if (!escape)
            break;
        named = escape + 1 < end && escape[1] == 'u';
    }
    if (!named)
        return S_OK;
    // Read with no update list and an empty filter, since only the agent faults are wanted.
    if (CatalogueReader::read(data, agent, nullptr, {}))
        return S_OK;
    *agent = AgentFaults();
    QJsonObject root;
    if (!parseCatalogue(data, &root, error))
        return WU_E_INVALID_CATALOGUE;
    readAgent(root, agent);
    return S_OK;
}

bool UpdateStore::readState(QSet<QString> *ids, bool *reboot) const
{
    // Both outputs are reset first, so a caller that ignores a false return sees no installed ids
    // and no reboot.
    ids->clear();
    *reboot = false;
    QByteArray data;
    if (!QFileInfo::exists(statePath()))
        return true;
    if (!readSmallFile(statePath(), &data, nullptr))
        return false;
    // Text that is not a JSON object gives an empty object, read as nothing installed, and still
    // returns true.
    const QJsonObject o = QJsonDocument::fromJson(data).object();
    for (const QString &id : stringList(o.value(QLatin1String("installed"))))
        ids->insert(id.toLower());
    *reboot = o.value(QLatin1String("rebootRequired")).toBool(false);
    return true;
}

bool UpdateStore::writeState(const QSet<QString> &ids, bool reboot)
{
    if (!ensureRoot())
        return false;
    // Sorted so the same set always writes the same file, whatever QSet's order.
    QStringList sorted(ids.begin(), ids.end());
    sorted.sort();
    QJsonObject o;
    o.insert(QStringLiteral("installed"), QJsonArray::fromStringList(sorted));
    o.insert(QStringLiteral("rebootRequired"), reboot);
    // QSaveFile writes to a temporary file and replaces the state only at commit, so a failure
    // leaves the old state whole.
    QSaveFile file(statePath());
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(kOwnerOnly);
    // Written through a buffer: a write cut short (a full file system, a
    // size limit) shows at the flush, and a commit would keep what got
    // through in place of the whole old state.
    const QByteArray text = QJsonDocument(o).toJson();
    if (file.write(text) != text.size() || !file.flush()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool UpdateStore::ensureRoot() const
{
    QDir dir(m_root);
    if (!dir.exists() && !dir.mkpath(QStringLiteral(".")))
        return false;
    if (!dir.exists())
        return false;
    // Owner read, write and search on the root; whether this call succeeds is not checked.
    QFile::setPermissions(m_root, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner);
    return true;
}

QSet<QString> UpdateStore::installedIds() const
{
    QMutexLocker locker(&fileLock());
    QSet<QString> ids;
    bool reboot = false;
    // A failed read is ignored: readState has already reset the outputs, so it reads as nothing
    // installed.
    readState(&ids, &reboot);
    return ids;
}

bool UpdateStore::rebootRequired() const
{
    QMutexLocker locker(&fileLock());
    QSet<QString> ids;
    bool reboot = false;
    readState(&ids, &reboot);
    return reboot;
}

bool UpdateStore::markInstalled(const QString &id, bool needsReboot)
{
    QMutexLocker locker(&fileLock());
    QSet<QString> ids;
    bool reboot = false;
    // Read and write happen within one hold of the lock, so concurrent installations keep each
    // other's ids; an unreadable state is not overwritten with this one id alone.
    if (!readState(&ids, &reboot))
        return false;
    ids.insert(id.toLower());
    // The reboot flag only turns on here; clearRebootRequired is what turns it off.
    return writeState(ids, reboot || needsReboot);
}

bool UpdateStore::clearRebootRequired()
{
    QMutexLocker locker(&fileLock());
    QSet<QString> ids;
    bool reboot = false;
    if (!readState(&ids, &reboot))
        return false;
    return writeState(ids, false);
}

void UpdateStore::journal(const QString &text) const
{
    QMutexLocker locker(&fileLock());
    if (!ensureRoot())
        return;
    QFile file(journalPath());
    // Checked before open, which creates the file, so the permissions are set only on a new
    // journal.
    const bool fresh = !file.exists();
    if (!file.open(QIODevice::Append | QIODevice::Text))
        return;
    if (fresh)
        file.setPermissions(kOwnerOnly);
    QString line = text;
    // Newlines become spaces so each entry stays one line, which journalLines relies on when it
    // splits.
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Each line is a UTC timestamp with milliseconds, a space and the text; a failed write is not
    // reported.
    file.write((QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QLatin1Char(' ')
                + line + QLatin1Char('\n')).toUtf8());
}

QStringList UpdateStore::journalLines() const
{
    QMutexLocker locker(&fileLock());
    QByteArray data;
    if (!readSmallFile(journalPath(), &data, nullptr))
        return {};
    // SkipEmptyParts drops the empty piece after the final newline.
    QStringList lines = QString::fromUtf8(data).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines;
}

} // namespace UpdateAgent
