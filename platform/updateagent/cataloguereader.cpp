#include "cataloguereader.h"

#include "oledate.h"

#include <QDate>
#include <QJsonValue>
#include <QLatin1String>
#include <QVarLengthArray>

#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace UpdateAgent {

namespace {

// Deeper nesting is left to QJsonDocument (which refuses it past 1024).
constexpr int kMaxDepth = 100;

enum Kind : unsigned char { Absent, Null, False, True, Number, String, Array, Object };

// A value as it stands in the text: a string's characters between its
// quotes, a number's characters, an array or object from its opening
// bracket to just past its closing one.
struct Value
{
    const char *begin = nullptr;
    const char *end = nullptr;
    Kind kind = Absent;
    bool escaped = false;  // a string with escapes
    bool ascii = true;     // a string of ASCII characters only
    bool integer = false;  // a number without a fraction
};

// What a byte inside a string is: plain, or one of these.
enum StringByte : unsigned char { Plain, Quote, Backslash, Control, Multibyte };

const unsigned char *stringBytes()
{
    static const std::array<unsigned char, 256> table = [] {
        std::array<unsigned char, 256> t{};
        for (int c = 0; c < 0x20; ++c)
            t[std::size_t(c)] = Control;
        t['"'] = Quote;
        t['\\'] = Backslash;
        for (int c = 0x80; c < 0x100; ++c)
            t[std::size_t(c)] = Multibyte;
        return t;
    }();
    return table.data();
}

bool isNoncharacter(char32_t c)
{
    return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// The character of the well-formed UTF-8 sequence at p that is neither a
// surrogate nor a noncharacter, and the sequence's length; 0 for anything
// else.
int utf8Char(const unsigned char *p, const unsigned char *end, char32_t *out)
{
    const unsigned lead = p[0];
    int length;
    char32_t c;
    char32_t least;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (end - p < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || isNoncharacter(c))
        return 0;
    *out = c;
    return length;
}

// The UTF-16 unit of the four hexadecimal digits at p; false when they are
// not four digits.
bool hexUnit(const char *p, char16_t *out)
{
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return false;
        value = value * 16 + digit;
    }
    *out = char16_t(value);
    return true;
}

// Member names of one kind of object, found by a small open hash on the
// name's length and its first and last characters; the index is the field.
template <std::size_t N>
class Names
{
public:
    explicit Names(const std::array<QLatin1String, N> &names) : m_names(names)
    {
        m_table.fill(-1);
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t slot = hash(names[i].data(), std::size_t(names[i].size()));
            while (m_table[slot] >= 0)
                slot = (slot + 1) % kSlots;
            m_table[slot] = static_cast<signed char>(i);
        }
    }

    // The field of the name, -1 for another name.
    int find(const char *name, std::size_t size) const
    {
        if (size == 0)
            return -1;
        for (std::size_t slot = hash(name, size);; slot = (slot + 1) % kSlots) {
            const int i = m_table[slot];
            if (i < 0)
                return -1;
            const QLatin1String &candidate = m_names[std::size_t(i)];
            if (std::size_t(candidate.size()) == size && std::memcmp(candidate.data(), name, size) == 0)
                return i;
        }
    }

private:
    static constexpr std::size_t kSlots = 64;
    static_assert(N < kSlots / 2, "a table at most half full");
    static std::size_t hash(const char *name, std::size_t size)
    {
        return (size * 7 + static_cast<unsigned char>(name[0]) * 3 + static_cast<unsigned char>(name[size - 1]))
            % kSlots;
    }

    std::array<QLatin1String, N> m_names;
    std::array<signed char, kSlots> m_table;
};

enum EntryField {
    Id, Title, Kb, Description, Categories, SupportUrl, Severity, Size, Reboot, UserInput,
    Uninstallable, Released, Bulletins, Superseded, Type, Installed, Source, Bundled, Fault,
    EntryFieldCount
};
const Names<EntryFieldCount> kEntryNames({
    QLatin1String("id"), QLatin1String("title"), QLatin1String("kb"), QLatin1String("description"),
    QLatin1String("categories"), QLatin1String("supportUrl"), QLatin1String("severity"),
    QLatin1String("size"), QLatin1String("reboot"), QLatin1String("userInput"),
    QLatin1String("uninstallable"), QLatin1String("released"), QLatin1String("bulletins"),
    QLatin1String("superseded"), QLatin1String("type"), QLatin1String("installed"),
    QLatin1String("source"), QLatin1String("bundled"), QLatin1String("fault")});

enum FaultField {
    FaultSearch, FaultSearchDelay, FaultDownload, FaultDownloadDelay, FaultInstallResult,
    FaultInstallHResult, FaultInstallDelay, FaultBehavior, FaultFailReads, FaultFieldCount
};
const Names<FaultFieldCount> kFaultNames({
    QLatin1String("search"), QLatin1String("searchDelayMs"), QLatin1String("download"),
    QLatin1String("downloadDelayMs"), QLatin1String("installResult"), QLatin1String("installHResult"),
    QLatin1String("installDelayMs"), QLatin1String("behavior"), QLatin1String("failReads")});

enum AgentField {
    AgentSessionHResult, AgentSearchHResult, AgentSearchDelay, AgentNullResult, AgentAptSource,
    AgentFieldCount
};
const Names<AgentFieldCount> kAgentNames({
    QLatin1String("sessionHResult"), QLatin1String("searchHResult"), QLatin1String("searchDelayMs"),
    QLatin1String("nullResult"), QLatin1String("aptSource")});

bool named(const Value &name, QLatin1String text)
{
    return name.end - name.begin == text.size()
        && std::memcmp(name.begin, text.data(), std::size_t(text.size())) == 0;
}

class Parser
{
public:
    Parser(const char *begin, const char *end) : m_p(begin), m_end(end), m_bytes(stringBytes()) {}
    explicit Parser(const Value &value) : Parser(value.begin, value.end) {}

    void skipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }
    // After white space: at c?
    bool at(char c)
    {
        skipSpace();
        return m_p < m_end && *m_p == c;
    }
    bool consume(char c)
    {
        if (!at(c))
            return false;
        ++m_p;
        return true;
    }
    bool atEnd()
    {
        skipSpace();
        return m_p >= m_end;
    }

    // Any value, checked through and passed.
    bool value(Value *v, int depth)
    {
        skipSpace();
        if (m_p >= m_end)
            return false;
        v->begin = m_p;
        switch (*m_p) {
        case '"':
            return string(v);
        case '{':
            v->kind = Object;
            if (!object(depth, [this](const Value &, int inner) {
                    Value member;
                    return value(&member, inner);
                }))
                return false;
            v->end = m_p;
            return true;
        case '[':
            v->kind = Array;
            if (!array(depth, [this](int inner) {
                    Value element;
                    return value(&element, inner);
                }))
                return false;
            v->end = m_p;
            return true;
        case 't':
            return literal("true", True, v);
        case 'f':
            return literal("false", False, v);
        case 'n':
            return literal("null", Null, v);
        default:
            return number(v);
        }
    }

    // An object, the parser at its '{': member(name, depth) reads each
    // member's value.
    template <class Member>
    bool object(int depth, Member &&member)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_p;
        if (consume('}'))
            return true;
        do {
            Value name;
            if (!at('"') || !string(&name) || !consume(':') || !member(name, depth + 1))
                return false;
        } while (consume(','));
        return consume('}');
    }

    // An array, the parser at its '[': element(depth) reads each element.
    template <class Element>
    bool array(int depth, Element &&element)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_p;
        if (consume(']'))
            return true;
        do {
            if (!element(depth + 1))
                return false;
        } while (consume(','));
        return consume(']');
    }

    // An object, the parser at its '{', whose members of the given names
    // go to their fields; the others are passed. False for a name with an
    // escape or a field given twice.
    template <std::size_t N>
    bool fields(Value (&out)[N], const Names<N> &names, int depth)
    {
        return object(depth, [&](const Value &name, int inner) {
            if (name.escaped)
                return false;
            const int i = names.find(name.begin, std::size_t(name.end - name.begin));
            if (i < 0) {
                Value other;
                return value(&other, inner);
            }
            if (out[i].kind != Absent)
                return false;
            return value(&out[i], inner);
        });
    }

private:
    bool literal(const char *word, Kind kind, Value *v)
    {
        const std::size_t length = std::strlen(word);
        if (std::size_t(m_end - m_p) < length || std::memcmp(m_p, word, length) != 0)
            return false;
        m_p += length;
        v->kind = kind;
        v->end = m_p;
        return true;
    }

    // Integers of up to 18 digits and numbers with a fraction of up to 24
    // characters; no exponent.
    bool number(Value *v)
    {
        const char *p = m_p;
        v->kind = Number;
        v->begin = p;
        v->integer = true;
        if (p < m_end && *p == '-')
            ++p;
        const char *digits = p;
        if (p < m_end && *p == '0') {
            ++p;
        } else {
            while (p < m_end && *p >= '0' && *p <= '9')
                ++p;
        }
        if (p == digits)
            return false;
        const auto integerDigits = p - digits;
        if (p < m_end && *p == '.') {
            v->integer = false;
            const char *fraction = ++p;
            while (p < m_end && *p >= '0' && *p <= '9')
                ++p;
            if (p == fraction)
                return false;
        }
        if (p < m_end && (*p == 'e' || *p == 'E'))
            return false;
        if (v->integer ? integerDigits > 18 : p - v->begin > 24)
            return false;
        v->end = p;
        m_p = p;
        return true;
    }

    // A string, the parser at its opening quote.
    bool string(Value *v)
    {
        const char *p = m_p + 1;
        v->kind = String;
        v->begin = p;
        while (true) {
#ifdef __SSE2__
            // Sixteen bytes at a time up to the first that is not plain: a
            // quote, a backslash, or below 0x20 or above 0x7f (below 0x20 as
            // signed bytes).
            const __m128i quote = _mm_set1_epi8('"');
            const __m128i backslash = _mm_set1_epi8('\\');
            const __m128i space = _mm_set1_epi8(0x20);
            while (m_end - p >= 16) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
                const __m128i special = _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                    _mm_cmplt_epi8(bytes, space));
                const int mask = _mm_movemask_epi8(special);
                if (mask != 0) {
                    p += __builtin_ctz(static_cast<unsigned>(mask));
                    break;
                }
                p += 16;
            }
#endif
            while (p < m_end && m_bytes[static_cast<unsigned char>(*p)] == Plain)
                ++p;
            if (p >= m_end)
                return false;
            switch (m_bytes[static_cast<unsigned char>(*p)]) {
            case Quote:
                v->end = p;
                m_p = p + 1;
                return true;
            case Backslash: {
                v->escaped = true;
                if (m_end - p < 2)
                    return false;
                const char e = p[1];
                if (e == 'u') {
                    char16_t unit;
                    if (m_end - p < 6 || !hexUnit(p + 2, &unit) || unit < 0x20
                        || (unit >= 0xD800 && unit <= 0xDFFF) || isNoncharacter(unit))
                        return false;
                    p += 6;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r'
                           || e == 't') {
                    p += 2;
                } else {
                    return false;
                }
                break;
            }
            case Control:
                return false;
            default: {
                char32_t c;
                const int length = utf8Char(reinterpret_cast<const unsigned char *>(p),
                                            reinterpret_cast<const unsigned char *>(m_end), &c);
                if (length == 0)
                    return false;
                v->ascii = false;
                p += length;
                break;
            }
            }
        }
    }

    const char *m_p;
    const char *m_end;
    const unsigned char *m_bytes;
};

// What QJsonValue::toString gives: the text of a string, else empty.
QString text(const Value &v)
{
    if (v.kind != String)
        return QString();
    const int size = int(v.end - v.begin);
    if (!v.escaped && v.ascii)
        return QString::fromLatin1(v.begin, size);
    // Never more UTF-16 units than bytes.
    QString out(size, Qt::Uninitialized);
    QChar *o = out.data();
    const auto *p = reinterpret_cast<const unsigned char *>(v.begin);
    const auto *end = reinterpret_cast<const unsigned char *>(v.end);
    // QJsonDocument keeps a string without escapes as UTF-8 and makes it
    // text with QString::fromUtf8, which drops one byte-order mark (U+FEFF)
    // at its very start. One further on, or in a string with an escape
    // (kept as UTF-16), stays.
    if (!v.escaped && end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        p += 3;
    while (p < end) {
        if (*p == '\\') {
            char16_t unit = p[1];
            switch (p[1]) {
            case 'u':
                hexUnit(reinterpret_cast<const char *>(p) + 2, &unit);
                p += 4;
                break;
            case 'b':
                unit = '\b';
                break;
            case 'f':
                unit = '\f';
                break;
            case 'n':
                unit = '\n';
                break;
            case 'r':
                unit = '\r';
                break;
            case 't':
                unit = '\t';
                break;
            default:
                break;
            }
            *o++ = QChar(unit);
            p += 2;
        } else if (*p < 0x80) {
            *o++ = QLatin1Char(char(*p++));
        } else {
            char32_t c = 0;
            p += utf8Char(p, end, &c);
            if (QChar::requiresSurrogates(c)) {
                *o++ = QChar(QChar::highSurrogate(c));
                *o++ = QChar(QChar::lowSurrogate(c));
            } else {
                *o++ = QChar(char16_t(c));
            }
        }
    }
    out.truncate(int(o - out.constData()));
    return out;
}

// The number as QJsonDocument gives it; null for anything but a number, so
// toInt and toDouble give their defaults.
QJsonValue numeric(const Value &v)
{
    if (v.kind != Number)
        return QJsonValue();
    if (!v.integer)
        return QJsonValue(QByteArray::fromRawData(v.begin, int(v.end - v.begin)).toDouble());
    const char *p = v.begin;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    qint64 n = 0;
    for (; p < v.end; ++p)
        n = n * 10 + (*p - '0');
    return QJsonValue(negative ? -n : n);
}

HRESULT hresult(const Value &v)
{
    if (v.kind == Number)
        return hresultFromJson(numeric(v));
    if (v.kind == String)
        return hresultFromJson(QJsonValue(text(v)));
    return 0;
}

int boundedDelay(const Value &v)
{
    return qBound(0, numeric(v).toInt(0), 24 * 3600 * 1000);
}

// The number of `count` decimal digits at p; -1 when one is not a digit.
int digits(const char *p, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

double date(const Value &v)
{
    if (v.kind == Number)
        return numeric(v).toDouble();
    // "yyyy-MM-dd" as QDate::fromString reads it, without the text.
    if (v.kind == String && v.end - v.begin == 10 && !v.escaped && v.begin[4] == '-' && v.begin[7] == '-') {
        const int year = digits(v.begin, 4);
        const int month = digits(v.begin + 5, 2);
        const int day = digits(v.begin + 8, 2);
        if (year >= 0 && month >= 0 && day >= 0)
            return dateToOleDate(QDate(year, month, day));
    }
    return dateToOleDate(QDate::fromString(text(v), Qt::ISODate));
}

// The strings of an array, in order; nothing for anything but an array.
QStringList strings(const Value &v)
{
    QStringList out;
    if (v.kind != Array)
        return out;
    QVarLengthArray<Value, 8> found;
    Parser parser(v);
    parser.array(0, [&](int depth) {
        Value element;
        if (!parser.value(&element, depth))
            return false;
        if (element.kind == String)
            found.append(element);
        return true;
    });
    out.reserve(found.size());
    for (const Value &element : found)
        out.append(text(element));
    return out;
}

UpdateRecord brief(const Value (&f)[EntryFieldCount])
{
    UpdateRecord r;
    r.id = text(f[Id]).trimmed();
    if (f[Type].kind == String)
        r.type = text(f[Type]);
    r.installedInCatalogue = f[Installed].kind == True;
    return r;
}

// The rest of an entry's record beside its brief; false when a nested
// object is one the reader gives up on.
bool complete(UpdateRecord &r, const Value (&f)[EntryFieldCount], int depth)
{
    r.title = text(f[Title]);
    r.kbArticleIds = strings(f[Kb]);
    r.description = text(f[Description]);
    r.categories = strings(f[Categories]);
    r.supportUrl = text(f[SupportUrl]);
    r.msrcSeverity = text(f[Severity]);
    r.size = sizeFromJson(numeric(f[Size]));
    r.rebootBehavior = numeric(f[Reboot]).toInt(irbNeverReboots);
    r.canRequestUserInput = f[UserInput].kind == True;
    r.isUninstallable = f[Uninstallable].kind == True;
    r.lastDeploymentChangeTime = date(f[Released]);
    r.securityBulletinIds = strings(f[Bulletins]);
    r.supersededUpdateIds = strings(f[Superseded]);
    r.source = text(f[Source]);
    // Bundled updates nest one level; an element that is not an object is
    // an update with nothing given.
    if (depth == 0 && f[Bundled].kind == Array) {
        Parser parser(f[Bundled]);
        const bool ok = parser.array(0, [&](int inner) {
            Value child[EntryFieldCount];
            if (parser.at('{')) {
                if (!parser.fields(child, kEntryNames, inner))
                    return false;
            } else {
                Value other;
                if (!parser.value(&other, inner))
                    return false;
            }
            r.bundled.append(brief(child));
            return complete(r.bundled.last(), child, depth + 1);
        });
        if (!ok)
            return false;
    }
    if (f[Fault].kind != Object)
        return true;
    Value g[FaultFieldCount];
    Parser parser(f[Fault]);
    if (!parser.fields(g, kFaultNames, 0))
        return false;
    r.faults.search = hresult(g[FaultSearch]);
    r.faults.searchDelayMs = boundedDelay(g[FaultSearchDelay]);
    r.faults.download = hresult(g[FaultDownload]);
    r.faults.downloadDelayMs = boundedDelay(g[FaultDownloadDelay]);
    r.faults.installResult = numeric(g[FaultInstallResult]).toInt(orcSucceeded);
    r.faults.installHResult = hresult(g[FaultInstallHResult]);
    r.faults.installDelayMs = boundedDelay(g[FaultInstallDelay]);
    r.faults.behavior = hresult(g[FaultBehavior]);
    r.faults.failReads = strings(g[FaultFailReads]);
    return true;
}

} // namespace

bool CatalogueReader::read(const QByteArray &data, AgentFaults *agent, QList<UpdateRecord> *updates,
                           const Take &take)
{
    Parser parser(data.constData(), data.constData() + data.size());
    Value agentFields[AgentFieldCount];
    bool sawAgent = false;
    bool sawUpdates = false;
    const auto entry = [&](int depth) {
        if (!parser.at('{')) {
            Value other;
            return parser.value(&other, depth);
        }
        Value f[EntryFieldCount];
        if (!parser.fields(f, kEntryNames, depth))
            return false;
        if (!updates)
            return true;
        const UpdateRecord record = brief(f);
        if (!take(record))
            return true;
        updates->append(record);
        return complete(updates->last(), f, 0);
    };
    const auto member = [&](const Value &name, int depth) {
        if (name.escaped)
            return false;
        if (named(name, QLatin1String("updates"))) {
            if (sawUpdates)
                return false;
            sawUpdates = true;
            if (parser.at('['))
                return parser.array(depth, entry);
        } else if (named(name, QLatin1String("agent"))) {
            if (sawAgent)
                return false;
            sawAgent = true;
            if (parser.at('{'))
                return parser.fields(agentFields, kAgentNames, depth);
        }
        Value other;
        return parser.value(&other, depth);
    };
    if (!parser.at('{') || !parser.object(0, member) || !parser.atEnd())
        return false;
    agent->sessionHResult = hresult(agentFields[AgentSessionHResult]);
    agent->searchHResult = hresult(agentFields[AgentSearchHResult]);
    agent->searchDelayMs = boundedDelay(agentFields[AgentSearchDelay]);
    agent->nullResult = agentFields[AgentNullResult].kind == True;
    agent->aptSource = agentFields[AgentAptSource].kind == True;
    return true;
}

} // namespace UpdateAgent
