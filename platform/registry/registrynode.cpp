#include "registrynode.h"

#include "secretnames.h"

#include <QList>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>

namespace Platform {

namespace {

ushort lowerAscii(QChar c)
{
    const ushort u = c.unicode();
    return u >= 'A' && u <= 'Z' ? ushort(u + ('a' - 'A')) : u;
}

// Equal ignoring the case of ASCII letters: for ASCII texts, what equal
// case-folded forms mean.
bool equalIgnoringAsciiCase(const QChar *a, const QChar *b, int size)
{
    for (int i = 0; i < size; ++i) {
        if (a[i] != b[i] && lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

} // namespace

bool RegistryNode::isAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

bool RegistryNode::foldsTo(const QString &name, QLatin1String foldedAscii)
{
    if (isAscii(name)) {
        if (name.size() != foldedAscii.size())
            return false;
        const char *text = foldedAscii.data();
        for (int i = 0; i < name.size(); ++i) {
            if (lowerAscii(name.at(i)) != ushort(uchar(text[i])))
                return false;
        }
        return true;
    }
    return fold(name) == foldedAscii;
}

RegistryNode *RegistryNode::child(const QString &name) const
{
    const auto it = children.find(fold(name));
    return it == children.end() ? nullptr : it->second.get();
}

RegistryNode *RegistryNode::addChild(const QString &name, qint64 nowMs)
{
    auto node = std::make_unique<RegistryNode>();
    node->name = name;
    node->lastWriteMs = nowMs;
    RegistryNode *raw = node.get();
    children[fold(name)] = std::move(node);
    m_order.clear();
    return raw;
}

RegistryNode *RegistryNode::childOrAdd(const QString &name, qint64 nowMs, QString *foldedName, bool *added)
{
    QString folded = fold(name);
    auto at = children.end();
    if (added)
        *added = false;
    if (!children.empty() && !(std::prev(children.end())->first < folded)) {
        at = children.lower_bound(folded);
        if (at != children.end() && at->first == folded) {
            if (foldedName)
                *foldedName = folded;
            return at->second.get();
        }
    }
    if (added)
        *added = true;
    auto node = std::make_unique<RegistryNode>();
    node->name = name;
    node->lastWriteMs = nowMs;
    RegistryNode *raw = node.get();
    children.emplace_hint(at, folded, std::move(node));
    m_order.clear();
    if (foldedName)
        *foldedName = std::move(folded);
    return raw;
}

void RegistryNode::removeChild(const QString &name)
{
    children.erase(fold(name));
    m_order.clear();
}

std::map<QString, std::unique_ptr<RegistryNode>>::iterator
RegistryNode::removeChild(std::map<QString, std::unique_ptr<RegistryNode>>::iterator it)
{
    m_order.clear();
    return children.erase(it);
}

void RegistryNode::clearChildren()
{
    children.clear();
    m_order.clear();
}

const RegistryNode *RegistryNode::childAt(size_t index) const
{
    if (index >= children.size())
        return nullptr;
    if (m_order.size() != children.size()) {
        m_order.clear();
        m_order.reserve(children.size());
        for (const auto &entry : children)
            m_order.push_back(entry.second.get());
    }
    return m_order[index];
}

int RegistryNode::valueIndex(const QString &name) const
{
    // Names are unique without regard to case, so a name spelt as stored is
    // the one match; most look-ups are that.
    for (int i = 0; i < int(values.size()); ++i) {
        if (values[size_t(i)].first == name)
            return i;
    }
    // Then the names that differ in case: ASCII names (nearly all) compare
    // letter by letter, others through their case-folded forms.
    const bool asciiName = isAscii(name);
    bool haveFolded = false;
    QString folded;
    for (int i = 0; i < int(values.size()); ++i) {
        const QString &candidate = values[size_t(i)].first;
        if (candidate.size() != name.size())
            continue;
        if (asciiName && isAscii(candidate)) {
            if (equalIgnoringAsciiCase(candidate.constData(), name.constData(), name.size()))
                return i;
            continue;
        }
        if (!haveFolded) {
            folded = fold(name);
            haveFolded = true;
        }
        if (fold(candidate) == folded)
            return i;
    }
    return -1;
}

RegistryNode *RegistryNode::find(const QStringList &path) const
{
    const RegistryNode *node = this;
    for (const QString &part : path) {
        node = node->child(part);
        if (!node)
            return nullptr;
    }
    return const_cast<RegistryNode *>(node);
}

bool RegistryNode::isSecret(const QString &keyName, const QString &valueName)
{
    if (SecretNames::isSecretName(valueName))
        return true;
    // The enrolment token as the installer leaves it for the agent.
    return valueName.size() == 1 && valueName.at(0) == QLatin1Char('2')
        && keyName.compare(QLatin1String("Pylo.Set.Cr"), Qt::CaseInsensitive) == 0;
}

QStringList RegistryNode::fold(const QStringList &path)
{
    QStringList folded;
    folded.reserve(path.size());
    for (const QString &part : path)
        folded << fold(part);
    return folded;
}

namespace RegistryText {

namespace {

// ---- reading: straight from the file's UTF-8 bytes, a line at a time, so
// that nothing but the tree grows with the file (no copy of the whole text,
// of a line, or of a value's text besides the value).

bool isContinuation(char c)
{
    return (uchar(c) & 0xc0) == 0x80;
}

bool isAsciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Whether every character of a line is white space (QChar::isSpace); an
// invalid UTF-8 sequence is not.
bool isBlank(const char *text, int size)
{
    for (int i = 0; i < size;) {
        const uchar c = uchar(text[i]);
        if (c < 0x80) {
            if (!isAsciiSpace(char(c)))
                return false;
            ++i;
            continue;
        }
        const int length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (length == 0 || c > 0xf4 || i + length > size)
            return false;
        uint code = c & (0x7f >> length);
        for (int k = 1; k < length; ++k) {
            if (!isContinuation(text[i + k]))
                return false;
            code = (code << 6) | (uchar(text[i + k]) & 0x3f);
        }
        const uint least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || !QChar::isSpace(code))
            return false;
        i += length;
    }
    return true;
}

void trimAsciiSpace(const char *text, int *begin, int *end)
{
    while (*begin < *end && isAsciiSpace(text[*begin]))
        ++*begin;
    while (*end > *begin && isAsciiSpace(text[*end - 1]))
        --*end;
}

// Where text is decoded into: a name (QString) or a string value's data
// (UTF-16LE bytes, as RegistryValue keeps them). units() is its length in
// UTF-16 units.
struct NameSink
{
    QString text;
    qint64 units() const { return text.size(); }
    void ascii(const char *bytes, int size) { text.append(QLatin1String(bytes, size)); }
    void utf16(const QChar *chars, int size) { text.append(chars, size); }
};

struct DataSink
{
    QByteArray *data;
    qint64 units() const { return data->size() / 2; }
    void ascii(const char *bytes, int size)
    {
        const QString chars = QString::fromLatin1(bytes, size);
        utf16(chars.constData(), chars.size());
    }
    void utf16(const QChar *chars, int size)
    {
        const int at = data->size();
        data->resize(at + 2 * size);
        char *out = data->data() + at;
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
        std::memcpy(out, chars, size_t(size) * 2);
#else
        for (int i = 0; i < size; ++i)
            qToLittleEndian<quint16>(chars[i].unicode(), out + 2 * i);
#endif
    }
};

bool isAsciiText(const char *bytes, int size)
{
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, bytes + i, 8);
        if (word & 0x8080808080808080ull)
            return false;
    }
    for (; i < size; ++i) {
        if (uchar(bytes[i]) >= 0x80)
            return false;
    }
    return true;
}

// Appends what UTF-8 bytes decode to, as QString::fromUtf8 of the whole
// file decodes them where they stand (an invalid byte as U+FFFD, a byte
// order mark kept), in pieces of at most 64 KiB cut before a byte that
// starts a character; false once the sink holds more than maxUnits.
template <typename Sink>
bool appendDecoded(const char *bytes, int size, Sink *out, qint64 maxUnits)
{
    constexpr int Piece = 64 * 1024;
    QByteArray buffer;
    for (int at = 0; at < size;) {
        int end = size - at > Piece ? at + Piece : size;
        if (end < size) {
            int cut = end;
            for (int k = 0; k < 3 && cut > at + 1 && isContinuation(bytes[cut]); ++k)
                --cut;
            if (!isContinuation(bytes[cut]))
                end = cut;  // else a stray continuation byte: decoded alone either way
        }
        if (isAsciiText(bytes + at, end - at)) {
            out->ascii(bytes + at, end - at);
        } else {
            // fromUtf8 drops a byte order mark at the start of its input
            // only: the piece goes in behind one character more.
            buffer.resize(1);
            buffer[0] = 'a';
            buffer.append(bytes + at, end - at);
            const QString piece = QString::fromUtf8(buffer);
            out->utf16(piece.constData() + 1, piece.size() - 1);
        }
        if (out->units() > maxUnits)
            return false;
        at = end;
    }
    return true;
}

enum class Parsed { Ok, Unreadable, TooLarge };

// Reads a quoted text starting at text[*pos] == '"' into *out; *pos ends
// after the closing quote. TooLarge once *out would hold more than
// maxUnits. Escapes: \\, \", \n, \r, \t and \u with four hexadecimal
// digits.
template <typename Sink>
Parsed unquote(const char *text, int size, int *pos, Sink *out, qint64 maxUnits)
{
    if (*pos >= size || text[*pos] != '"')
        return Parsed::Unreadable;
    int i = *pos + 1;
    int run = i;  // the start of the bytes not yet decoded
    const char *quote = nullptr;  // the next quote from i on
    while (i < size) {
        if (!quote || quote < text + i) {
            quote = static_cast<const char *>(std::memchr(text + i, '"', size_t(size - i)));
            if (!quote)
                return Parsed::Unreadable;  // never closed
        }
        const char *backslash = static_cast<const char *>(std::memchr(text + i, '\\', size_t(quote - text - i)));
        i = int((backslash ? backslash : quote) - text);
        const char c = text[i];
        if (!appendDecoded(text + run, i - run, out, maxUnits))
            return Parsed::TooLarge;
        if (c == '"') {
            *pos = i + 1;
            return Parsed::Ok;
        }
        if (i + 1 >= size)
            return Parsed::Unreadable;
        const char e = text[i + 1];
        i += 2;
        QChar escaped;
        switch (e) {
        case '\\': escaped = QLatin1Char('\\'); break;
        case '"': escaped = QLatin1Char('"'); break;
        case 'n': escaped = QLatin1Char('\n'); break;
        case 'r': escaped = QLatin1Char('\r'); break;
        case 't': escaped = QLatin1Char('\t'); break;
        case 'u': {
            if (i + 4 > size || std::any_of(text + i, text + i + 4, [](char d) { return uchar(d) >= 0x80; }))
                return Parsed::Unreadable;
            bool ok = false;
            const ushort code = QString::fromLatin1(text + i, 4).toUShort(&ok, 16);
            if (!ok)
                return Parsed::Unreadable;
            escaped = QChar(code);
            i += 4;
            break;
        }
        default:
            return Parsed::Unreadable;
        }
        out->utf16(&escaped, 1);
        run = i;
    }
    return Parsed::Unreadable;
}

// A number written in decimal, or one byte in hexadecimal: at most 64
// characters once the spaces around it are left out.
bool parseNumber(const char *text, int begin, int end, int base, qulonglong *number)
{
    trimAsciiSpace(text, &begin, &end);
    if (end - begin > 64)
        return false;
    bool ok = false;
    *number = QString::fromUtf8(text + begin, end - begin).trimmed().toULongLong(&ok, base);
    return ok;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Bytes as "01,ff" (empty: no bytes), up to maxBytes.
Parsed parseHex(const char *text, int size, QByteArray *out, qint64 maxBytes)
{
    out->clear();
    if (isBlank(text, size))
        return Parsed::Ok;
    for (int begin = 0;;) {
        const char *comma = static_cast<const char *>(std::memchr(text + begin, ',', size_t(size - begin)));
        const int end = comma ? int(comma - text) : size;
        int b = begin;
        int e = end;
        trimAsciiSpace(text, &b, &e);
        int byte = -1;
        if (e - b == 1 || e - b == 2) {
            const int high = e - b == 2 ? hexDigit(text[b]) : 0;
            const int low = hexDigit(text[e - 1]);
            byte = high < 0 || low < 0 ? -1 : high * 16 + low;
        }
        qulonglong number = 0;
        if (byte < 0 && parseNumber(text, begin, end, 16, &number) && number <= 0xff)
            byte = int(number);
        if (byte < 0)
            return Parsed::Unreadable;
        if (out->size() >= maxBytes)
            return Parsed::TooLarge;
        out->append(char(byte));
        if (!comma)
            return Parsed::Ok;
        begin = end + 1;
    }
}

bool kindIs(const char *text, int size, const char *kind)
{
    const int length = int(std::strlen(kind));
    return size == length && std::memcmp(text, kind, size_t(length)) == 0;
}

// A value's "type:data" text, its data up to maxData bytes; the data is
// squeezed to its size (what bytesCost counts).
Parsed parseValue(const char *text, int size, RegistryValue *value, qint64 maxData)
{
    const char *colon = static_cast<const char *>(std::memchr(text, ':', size_t(size)));
    if (!colon)
        return Parsed::Unreadable;
    const int kindSize = int(colon - text);
    const char *rest = colon + 1;
    const int restSize = size - kindSize - 1;
    QByteArray data;
    DataSink sink{&data};
    int pos = 0;
    const bool expand = kindIs(text, kindSize, "expand");
    if (kindIs(text, kindSize, "sz") || expand) {
        const Parsed read = unquote(rest, restSize, &pos, &sink, maxData / 2 - 1);
        if (read != Parsed::Ok)
            return read;
        if (pos != restSize)
            return Parsed::Unreadable;
        data.append(2, '\0');
        data.squeeze();
        *value = RegistryValue::raw(expand ? RegExpandSz : RegSz, data);
        return Parsed::Ok;
    }
    if (kindIs(text, kindSize, "multi")) {
        // Each text with its terminator, and the empty one that ends them.
        while (pos < restSize) {
            const Parsed read = unquote(rest, restSize, &pos, &sink, maxData / 2 - 2);
            if (read != Parsed::Ok)
                return read;
            data.append(2, '\0');
            if (pos < restSize) {
                if (rest[pos] != ',')
                    return Parsed::Unreadable;
                ++pos;
            }
        }
        data.append(2, '\0');
        data.squeeze();
        *value = RegistryValue::raw(RegMultiSz, data);
        return Parsed::Ok;
    }
    qulonglong number = 0;
    if (kindIs(text, kindSize, "dword")) {
        if (!parseNumber(rest, 0, restSize, 10, &number) || number > 0xffffffffu)
            return Parsed::Unreadable;
        *value = RegistryValue::dword(quint32(number));
        return Parsed::Ok;
    }
    if (kindIs(text, kindSize, "qword")) {
        if (!parseNumber(rest, 0, restSize, 10, &number))
            return Parsed::Unreadable;
        *value = RegistryValue::qword(number);
        return Parsed::Ok;
    }
    quint32 type = RegBinary;
    if (!kindIs(text, kindSize, "hex")) {
        if (kindSize < 5 || std::memcmp(text, "hex(", 4) != 0 || text[kindSize - 1] != ')'
            || !parseNumber(text, 4, kindSize - 1, 16, &number) || number > 0xffffffffu)
            return Parsed::Unreadable;
        type = quint32(number);
    }
    const Parsed read = parseHex(rest, restSize, &data, maxData);
    if (read == Parsed::Ok) {
        data.squeeze();
        *value = RegistryValue::raw(type, data);
    }
    return read;
}

// Whether a and b are one value name (valueIndex's rule: the same length
// and the same case-folded form), or which comes first in an order that
// puts such names side by side: by length, then by folded form. ASCII
// characters fold to their lower case, so they are compared so up to the
// first character that is not ASCII in either name; from there the folded
// forms of the whole names decide (what comes before is equal in them).
// Each name is looked at once, not once for each test of it being ASCII.
bool valueNameLess(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return a.size() < b.size();
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i).unicode() >= 0x80 || b.at(i).unicode() >= 0x80)
            return RegistryNode::fold(a) < RegistryNode::fold(b);
        const ushort x = lowerAscii(a.at(i));
        const ushort y = lowerAscii(b.at(i));
        if (x != y)
            return x < y;
    }
    return false;
}

// The values of a key that a read added without looking for their names,
// made what adding them one by one makes: one value a name, where the name
// was first written, with the data written last. Returns the count of what
// it gave back (the values that went, and their room in the list, which is
// made to fit what is kept).
qint64 mergeSameNames(RegistryNode *node)
{
    auto &values = node->values;
    std::vector<int> order(values.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return valueNameLess(values[size_t(a)].first, values[size_t(b)].first); });
    std::vector<bool> dropped(values.size(), false);
    for (size_t first = 0; first < order.size();) {
        size_t last = first;
        while (last + 1 < order.size()
               && !valueNameLess(values[size_t(order[first])].first, values[size_t(order[last + 1])].first))
            ++last;
        if (last > first) {
            values[size_t(order[first])].second = values[size_t(order[last])].second;
            for (size_t k = first + 1; k <= last; ++k)
                dropped[size_t(order[k])] = true;
        }
        first = last + 1;
    }
    qint64 freed = 0;
    size_t kept = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        freed += valueCost(values[i].first.size(), values[i].second.data.size());
        if (!dropped[i])
            values[kept++] = std::move(values[i]);
    }
    if (kept == values.size())
        return 0;
    values.resize(kept);
    values.shrink_to_fit();
    for (const auto &value : values)
        freed -= valueCost(value.first.size(), value.second.data.size());
    return freed;
}

bool plainMulti(const RegistryValue &value, QStringList *texts)
{
    if (value.data.size() % 2 != 0)
        return false;
    const QStringList parts = value.toStringList();
    if (RegistryValue::multiString(parts).data != value.data)
        return false;
    *texts = parts;
    return true;
}

// The hive text is made in UTF-8 as it is written: ASCII (nearly all of
// it) byte for byte, other characters as QString::toUtf8 writes them. A
// piece that is not ASCII always stands between ASCII characters (quotes,
// backslashes, line ends), so the pieces make the UTF-8 form of the whole.
// A text is not made past MaxFileSize: once out holds more, the rest is
// left out (the writer refuses such a text), so that characters written
// wider than a byte (three of UTF-8, six of an escape) never make more
// than the bound while a write is refused.
void appendUtf8(QByteArray *out, const QChar *text, int size)
{
    const int start = out->size();
    out->resize(start + size);
    char *bytes = out->data() + start;
    int i = 0;
    for (; i < size; ++i) {
        const ushort c = text[i].unicode();
        if (c >= 0x80)
            break;
        bytes[i] = char(c);
    }
    if (i == size)
        return;
    out->resize(start + i);
    constexpr int Piece = 16 * 1024;  // characters, a surrogate pair kept in one
    for (int at = i; at < size && out->size() <= MaxFileSize;) {
        int end = size - at > Piece ? at + Piece : size;
        if (end < size && text[end - 1].isHighSurrogate())
            ++end;
        out->append(QString::fromRawData(text + at, end - at).toUtf8());
        at = end;
    }
}

const char HexDigits[] = "0123456789abcdef";

void appendHexBytes(QByteArray *out, const QByteArray &data)
{
    for (int i = 0; i < data.size(); ++i) {
        if (i)
            *out += ',';
        const uchar byte = uchar(data.at(i));
        *out += HexDigits[byte >> 4];
        *out += HexDigits[byte & 0xf];
    }
}

// Printable ASCII that needs no escape: written as it is.
inline bool isPlainAscii(ushort c)
{
    return c >= 0x20 && c < 0x7f && c != '\\' && c != '"';
}

// Appends "text" when every character of it is plain ASCII (most texts),
// reading the characters through charAt; otherwise appends nothing.
template <typename CharAt>
bool appendQuotedAscii(QByteArray *out, int size, CharAt charAt)
{
    const int start = out->size();
    out->resize(start + size + 2);
    char *bytes = out->data() + start;
    *bytes++ = '"';
    for (int i = 0; i < size; ++i) {
        const ushort c = charAt(i);
        if (!isPlainAscii(c)) {
            out->resize(start);
            return false;
        }
        *bytes++ = char(c);
    }
    *bytes = '"';
    return true;
}

// Appends text in quotes, escaping what must be.
void appendQuoted(QByteArray *out, const QChar *text, int size)
{
    if (appendQuotedAscii(out, size, [text](int i) { return text[i].unicode(); }))
        return;
    *out += '"';
    int run = 0;
    for (int i = 0; i < size; ++i) {
        const ushort c = text[i].unicode();
        // half of a surrogate pair standing alone has no UTF-8 form: it is
        // written as its \u escape, which reads back as the same unit
        const bool lone = (QChar::isHighSurrogate(c) && (i + 1 == size || !text[i + 1].isLowSurrogate()))
            || (QChar::isLowSurrogate(c) && (i == 0 || !text[i - 1].isHighSurrogate()));
        if (c >= 0x20 && c != '\\' && c != '"' && c != 0x7f && !lone)
            continue;
        appendUtf8(out, text + run, i - run);
        run = i + 1;
        switch (c) {
        case '\\': out->append("\\\\", 2); break;
        case '"': out->append("\\\"", 2); break;
        case '\n': out->append("\\n", 2); break;
        case '\r': out->append("\\r", 2); break;
        case '\t': out->append("\\t", 2); break;
        default: {
            const char escape[6] = {'\\', 'u', HexDigits[(c >> 12) & 0xf], HexDigits[(c >> 8) & 0xf],
                                    HexDigits[(c >> 4) & 0xf], HexDigits[c & 0xf]};
            out->append(escape, 6);
        }
        }
        if (out->size() > MaxFileSize)
            return;
    }
    appendUtf8(out, text + run, size - run);
    *out += '"';
}

void appendQuoted(QByteArray *out, const QString &text)
{
    appendQuoted(out, text.constData(), text.size());
}

// Appends the text of a string value in its plain form and returns true,
// when its data is exactly the text and one terminator with no NUL inside.
// scratch holds the characters.
bool appendPlainString(QByteArray *out, const RegistryValue &value, QString *scratch)
{
    const int size = value.data.size();
    if (size < 2 || size % 2 != 0)
        return false;
    const int length = size / 2 - 1;
    const char *data = value.data.constData();
    if (qFromLittleEndian<quint16>(data + 2 * length) != 0)
        return false;
    if (appendQuotedAscii(out, length, [data](int i) { return qFromLittleEndian<quint16>(data + 2 * i); }))
        return true;  // no NUL inside either
    scratch->resize(length);
    QChar *text = scratch->data();
    for (int i = 0; i < length; ++i) {
        const quint16 c = qFromLittleEndian<quint16>(data + 2 * i);
        if (c == 0)
            return false;
        text[i] = QChar(c);
    }
    appendQuoted(out, text, length);
    return true;
}

void appendValueText(QByteArray *out, const RegistryValue &value, QString *scratch)
{
    QStringList texts;
    const int mark = out->size();
    switch (value.type) {
    case RegSz:
        out->append("sz:", 3);
        if (appendPlainString(out, value, scratch))
            return;
        break;
    case RegExpandSz:
        out->append("expand:", 7);
        if (appendPlainString(out, value, scratch))
            return;
        break;
    case RegMultiSz:
        if (plainMulti(value, &texts)) {
            out->append("multi:", 6);
            for (int i = 0; i < texts.size(); ++i) {
                if (i)
                    *out += ',';
                appendQuoted(out, texts.at(i));
            }
            return;
        }
        break;
    case RegDword:
        if (value.data.size() == 4) {
            out->append("dword:", 6);
            *out += QByteArray::number(value.toNumber());
            return;
        }
        break;
    case RegQword:
        if (value.data.size() == 8) {
            out->append("qword:", 6);
            *out += QByteArray::number(value.toNumber());
            return;
        }
        break;
    case RegBinary:
        out->append("hex:", 4);
        appendHexBytes(out, value.data);
        return;
    default:
        break;
    }
    out->truncate(mark);
    out->append("hex(", 4);
    *out += QByteArray::number(value.type, 16);
    out->append("):", 2);
    appendHexBytes(out, value.data);
}

// The last-write times of keys as text; keys written together share one.
struct TimeTexts
{
    qint64 lastMs = std::numeric_limits<qint64>::min();
    QByteArray lastText;

    const QByteArray &text(qint64 ms)
    {
        if (ms != lastMs) {
            lastMs = ms;
            lastText = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toUtf8();
        }
        return lastText;
    }
};


struct TextWriter
{
    Part part;
    TimeTexts times;
    QByteArray out;
    QByteArray path;  // of the key being written, in UTF-8
    QString scratch;
    int skipped = 0;
    qint64 cost = 0;  // what reading the text back counts
    WriteResult result = WriteResult::Written;
};

// The least text that a value's data takes in its line, never more than
// the writer makes, so that a write is refused only when its text would
// pass MaxFileSize: a DWORD or QWORD written as a number takes at least
// "dword:0"; data written as text at least one character a UTF-16 unit;
// data written in hex three characters a byte (two digits and a comma,
// the type taking the place of the last comma).
qint64 leastValueText(const RegistryValue &value)
{
    if ((value.type == RegDword && value.data.size() == 4) || (value.type == RegQword && value.data.size() == 8))
        return 7;
    const bool text = value.type == RegSz || value.type == RegExpandSz || value.type == RegMultiSz;
    return text && value.data.size() % 2 == 0 ? value.data.size() / 2 : 3 * qint64(value.data.size());
}

// Writes a key (depth levels below the root) and the keys below it. The
// public part has every key and the values that are not secret; the
// private part only the keys that hold secret values, with those values.
// Returns the number of values written; stops at the first bound passed.
int writeNode(const RegistryNode &node, TextWriter *writer, int depth)
{
    if (depth > MaxKeyDepth) {
        writer->result = WriteResult::TooDeep;
        return 0;
    }
    const Part part = writer->part;
    QByteArray &out = writer->out;
    int written = 0;
    int secrets = 0;
    if (part == Part::Private) {
        for (const auto &entry : node.values)
            secrets += RegistryNode::isSecret(node.name, entry.first) ? 1 : 0;
    }
    if (part != Part::Private || secrets > 0) {
        out += '[';
        out += writer->path;
        out.append("] ", 2);
        out += writer->times.text(node.lastWriteMs);
        out += '\n';
        for (const auto &entry : node.values) {
            if (part != Part::Whole && (part == Part::Private) != RegistryNode::isSecret(node.name, entry.first)) {
                ++writer->skipped;
                continue;
            }
            if (out.size() + leastValueText(entry.second) > MaxFileSize) {
                writer->result = WriteResult::TooLarge;
                return written;
            }
            if (entry.first.isEmpty())
                out += '@';
            else
                appendQuoted(&out, entry.first);
            out += '=';
            appendValueText(&out, entry.second, &writer->scratch);
            out += '\n';
            writer->cost += valueCost(entry.first.size(), entry.second.data.size());
            ++written;
            if (out.size() > MaxFileSize)
                break;
        }
        out += '\n';
        if (out.size() > MaxFileSize) {
            writer->result = WriteResult::TooLarge;
            return written;
        }
    }
    const int base = writer->path.size();
    if (base > 0)
        writer->path += '\\';
    const int childBase = writer->path.size();
    int below = 0;
    for (const auto &child : node.children) {
        writer->path.truncate(childBase);
        appendUtf8(&writer->path, child.second->name.constData(), child.second->name.size());
        below += writeNode(*child.second, writer, depth + 1);
        if (writer->result != WriteResult::Written)
            break;
    }
    writer->path.truncate(base);
    // A read makes the key from its line, or from the line of a key below
    // it (the private part leaves out the keys without secret values).
    if (depth > 0 && (part != Part::Private || written + below > 0))
        writer->cost += keyCost(node.name.size());
    return written + below;
}

} // namespace

WriteResult write(const RegistryNode &root, Part part, QByteArray *text, qint64 *cost, int *values, int *skipped)
{
    TextWriter writer;
    writer.part = part;
    writer.out.reserve(1 << 16);
    writer.out += part == Part::Private
        ? "; registry hive, secret values (owner only): one key a section, values as \"name\"=type:data\n\n"
        : "; registry hive; edit with care: one key a section, values as \"name\"=type:data\n\n";
    const int written = writeNode(root, &writer, 0);
    if (values)
        *values = written;
    if (skipped)
        *skipped = writer.skipped;
    if (cost)
        *cost += writer.cost;
    *text = std::move(writer.out);
    return writer.result;
}

ReadResult read(const QByteArray &bytes, RegistryNode *root, QStringList *errors, qint64 *cost,
                const GiveBack &giveBack)
{
    const char *const text = bytes.constData();
    const int size = bytes.size();
    bool good = true;
    int lineNo = 0;
    int undescribed = 0;
    // What the count leaves, and room made by what the caller gives back:
    // false when the count would pass the bound whatever it gives back.
    auto room = [&] { return MaxTreeCost - *cost; };
    auto giveBackSome = [&] {
        const qint64 freed = giveBack ? giveBack() : 0;
        *cost -= freed;
        return freed > 0;
    };
    auto fits = [&](qint64 more) {
        while (*cost + more > MaxTreeCost) {
            if (!giveBackSome())
                return false;
        }
        return true;
    };
    auto fail = [&](const char *why) {
        good = false;
        if (errors && errors->size() < MaxDescribedLines)
            *errors << QStringLiteral("line %1: %2").arg(lineNo).arg(QLatin1String(why));
        else
            ++undescribed;
    };
    RegistryNode *current = nullptr;
    // The path of the last key line and the node of each of its names: a
    // key line mostly follows a sibling, and the names they share lead to
    // the same nodes. The time of the last key line (keys written together
    // share it).
    const char *lastPath = text;
    int lastPathSize = 0;
    std::vector<RegistryNode *> lastNodes;
    QByteArray lastTimeBytes;
    QDateTime lastTime;
    // A key's values are looked up by name as they are read while it has
    // fewer than LookedUp; past that they are added as they come and made
    // one a name at the end (a look-up costs a step for every value there).
    constexpr size_t LookedUp = 16;
    std::vector<RegistryNode *> unchecked;
    // A byte order mark at the start of the file is no part of its text.
    int at = size >= 3 && std::memcmp(text, "\xef\xbb\xbf", 3) == 0 ? 3 : 0;
    for (bool more = true; more;) {
        const char *newline = static_cast<const char *>(std::memchr(text + at, '\n', size_t(size - at)));
        const int end = newline ? int(newline - text) : size;
        more = newline != nullptr;
        const char *line = text + at;
        int length = end - at;
        at = end + 1;
        ++lineNo;
        if (length > 0 && line[length - 1] == '\r')
            --length;
        if (isBlank(line, length) || (length > 0 && line[0] == ';'))
            continue;
        if (line[0] == '[') {
            const char *path = line + 1;
            int pathSize = 0;
            qint64 ms = 0;
            if (line[length - 1] == ']' && length >= 2) {
                pathSize = length - 2;
            } else {
                int close = length - 2;  // the last "] "
                while (close >= 0 && !(line[close] == ']' && line[close + 1] == ' '))
                    --close;
                if (close >= 0) {
                    const QByteArray timeBytes = QByteArray::fromRawData(line + close + 2, length - close - 2);
                    if (lastTimeBytes.isNull() || timeBytes != lastTimeBytes) {
                        lastTimeBytes = QByteArray(timeBytes.constData(), timeBytes.size());
                        lastTime = timeBytes.size() <= 256
                            ? QDateTime::fromString(QString::fromUtf8(timeBytes).trimmed(), Qt::ISODateWithMs)
                            : QDateTime();
                        // A time that a write cannot write back (its UTC
                        // form outside years 1 to 9999) is as unreadable as
                        // any other: the tree holds none.
                        const int year = lastTime.isValid() ? lastTime.toUTC().date().year() : 0;
                        if (year < 1 || year > 9999)
                            lastTime = QDateTime();
                    }
                }
                if (close < 0 || !lastTime.isValid()) {
                    fail("unreadable key line");
                    current = nullptr;
                    continue;
                }
                pathSize = close - 1;
                ms = lastTime.toMSecsSinceEpoch();
            }
            // The text both paths begin with, up to a separator (or the end)
            // in both; its names are the first names of the last path.
            const int limit = qMin(pathSize, lastPathSize);
            int same = 0;
            int prefix = 0;
            while (same < limit && path[same] == lastPath[same]) {
                if (path[same] == '\\')
                    prefix = same + 1;
                ++same;
            }
            if (same == limit && (same == pathSize || path[same] == '\\')
                && (same == lastPathSize || lastPath[same] == '\\'))
                prefix = same;
            size_t shared = 0;  // the names in that text
            size_t depth = 0;   // and in the whole path
            for (int i = 0; i < pathSize; ++i) {
                if (path[i] != '\\' && (i == 0 || path[i - 1] == '\\')) {
                    shared += i < prefix ? 1 : 0;
                    ++depth;
                }
            }
            if (depth > size_t(MaxKeyDepth)) {
                fail("key deeper than 512 levels");
                current = nullptr;
                continue;
            }
            lastNodes.resize(shared);
            current = shared > 0 ? lastNodes.back() : root;
            for (int begin = prefix; begin < pathSize;) {
                const char *separator =
                    static_cast<const char *>(std::memchr(path + begin, '\\', size_t(pathSize - begin)));
                const int stop = separator ? int(separator - path) : pathSize;
                if (stop > begin) {
                    // Decoded up to what the count leaves for a key (its name
                    // and its folded copy, two bytes a unit each), so that
                    // the name and its fold never take more; counted once
                    // it is made. A short name is decoded whatever room is
                    // left: it may name a key that is there, which costs
                    // nothing more.
                    NameSink name;
                    while (!appendDecoded(path + begin, stop - begin, &name,
                                          qMax<qint64>((room() - keyCost(0)) / 4, 256))) {
                        if (!giveBackSome())
                            return ReadResult::TooLarge;
                        name.text = QString();
                    }
                    name.text.squeeze();
                    bool added = false;
                    current = current->childOrAdd(name.text, ms, nullptr, &added);
                    if (added && !fits(keyCost(name.text.size())))
                        return ReadResult::TooLarge;
                    if (added)
                        *cost += keyCost(name.text.size());
                    lastNodes.push_back(current);
                }
                begin = stop + 1;
            }
            lastPath = path;
            lastPathSize = pathSize;
            current->lastWriteMs = ms;
            continue;
        }
        if (!current) {
            fail("value outside a key");
            continue;
        }
        // The name, then the data, each decoded up to what the count leaves
        // (and again, once what the caller gives back makes more room).
        NameSink name;
        int pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else {
            Parsed read;
            while ((read = unquote(line, length, &pos, &name, (room() - valueCost(0, 0)) / 2)) == Parsed::TooLarge) {
                if (!giveBackSome())
                    return ReadResult::TooLarge;
                name.text = QString();
                pos = 0;
            }
            if (read != Parsed::Ok) {
                fail("unreadable value name");
                continue;
            }
            name.text.squeeze();
        }
        RegistryValue value;
        if (pos >= length || line[pos] != '=') {
            fail("unreadable value");
            continue;
        }
        Parsed read;
        while ((read = parseValue(line + pos + 1, length - pos - 1, &value,
                                  room() - valueCost(name.text.size(), 0))) == Parsed::TooLarge) {
            if (!giveBackSome())
                return ReadResult::TooLarge;
        }
        if (read != Parsed::Ok) {
            fail("unreadable value");
            continue;
        }
        auto &values = current->values;
        const int index = values.size() < LookedUp ? current->valueIndex(name.text) : -1;
        qint64 grows = valueCost(name.text.size(), value.data.size());
        if (index >= 0)
            grows -= valueCost(values[size_t(index)].first.size(), values[size_t(index)].second.data.size());
        if (!fits(grows))
            return ReadResult::TooLarge;
        *cost += grows;
        if (index >= 0) {
            values[size_t(index)].second = std::move(value);
        } else {
            values.emplace_back(std::move(name.text), std::move(value));
            if (values.size() == LookedUp)
                unchecked.push_back(current);
        }
    }
    for (RegistryNode *node : unchecked)
        *cost -= mergeSameNames(node);
    if (errors && undescribed > 0)
        *errors << QStringLiteral("and %1 more unreadable lines").arg(undescribed);
    return good ? ReadResult::Whole : ReadResult::LinesLeftOut;
}

} // namespace RegistryText

} // namespace Platform
