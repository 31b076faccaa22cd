#include "registrynode.h"

#include "secretnames.h"

#include <QList>
#include <QtEndian>

#include <algorithm>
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

RegistryNode *RegistryNode::childOrAdd(const QString &name, qint64 nowMs, QString *foldedName)
{
    QString folded = fold(name);
    auto at = children.end();
    if (!children.empty() && !(std::prev(children.end())->first < folded)) {
        at = children.lower_bound(folded);
        if (at != children.end() && at->first == folded) {
            if (foldedName)
                *foldedName = folded;
            return at->second.get();
        }
    }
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

// Reads a quoted text starting at text[*pos] == '"'; *pos ends after the
// closing quote. What *out holds when the text cannot be read is undefined.
bool unquote(QStringRef text, int *pos, QString *out)
{
    if (*pos >= text.size() || text.at(*pos) != QLatin1Char('"'))
        return false;
    out->clear();
    const QChar *chars = text.constData();
    int i = *pos + 1;
    int run = i;  // the start of the characters not yet copied
    while (i < text.size()) {
        const QChar c = chars[i];
        if (c == QLatin1Char('"')) {
            out->append(chars + run, i - run);
            *pos = i + 1;
            return true;
        }
        if (c != QLatin1Char('\\')) {
            ++i;
            continue;
        }
        out->append(chars + run, i - run);
        if (i + 1 >= text.size())
            return false;
        const QChar e = chars[i + 1];
        i += 2;
        switch (e.unicode()) {
        case '\\': *out += QLatin1Char('\\'); break;
        case '"': *out += QLatin1Char('"'); break;
        case 'n': *out += QLatin1Char('\n'); break;
        case 'r': *out += QLatin1Char('\r'); break;
        case 't': *out += QLatin1Char('\t'); break;
        case 'u': {
            bool ok = false;
            const ushort code = text.mid(i, 4).toUShort(&ok, 16);
            if (!ok || i + 4 > text.size())
                return false;
            *out += QChar(code);
            i += 4;
            break;
        }
        default:
            return false;
        }
        run = i;
    }
    return false;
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
    out->append(QString::fromRawData(text + i, size - i).toUtf8());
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
        if (c >= 0x20 && c != '\\' && c != '"' && c != 0x7f)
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
};

// Writes a key and the keys below it. The public part has every key and
// the values that are not secret; the private part only the keys that hold
// secret values, with those values. Returns the number of values written.
int writeNode(const RegistryNode &node, TextWriter *writer)
{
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
            if (entry.first.isEmpty())
                out += '@';
            else
                appendQuoted(&out, entry.first);
            out += '=';
            appendValueText(&out, entry.second, &writer->scratch);
            out += '\n';
            ++written;
        }
        out += '\n';
    }
    const int base = writer->path.size();
    if (base > 0)
        writer->path += '\\';
    const int childBase = writer->path.size();
    for (const auto &child : node.children) {
        writer->path.truncate(childBase);
        appendUtf8(&writer->path, child.second->name.constData(), child.second->name.size());
        written += writeNode(*child.second, writer);
    }
    writer->path.truncate(base);
    return written;
}

bool parseHex(QStringRef text, QByteArray *out)
{
    out->clear();
    const QStringRef trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return true;
    const QVector<QStringRef> parts = trimmed.split(QLatin1Char(','));
    out->reserve(parts.size());
    for (const QStringRef &part : parts) {
        bool ok = false;
        const uint byte = part.trimmed().toUInt(&ok, 16);
        if (!ok || byte > 0xff)
            return false;
        out->append(char(byte));
    }
    return true;
}

bool parseValue(QStringRef text, RegistryValue *value)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    const QStringRef kind = text.left(colon);
    const QStringRef rest = text.mid(colon + 1);
    int pos = 0;
    QString s;
    if (kind == QLatin1String("sz") || kind == QLatin1String("expand")) {
        if (!unquote(rest, &pos, &s) || pos != rest.size())
            return false;
        *value = kind == QLatin1String("sz") ? RegistryValue::string(s) : RegistryValue::expandString(s);
        return true;
    }
    if (kind == QLatin1String("multi")) {
        QStringList texts;
        while (pos < rest.size()) {
            if (!unquote(rest, &pos, &s))
                return false;
            texts << s;
            if (pos < rest.size()) {
                if (rest.at(pos) != QLatin1Char(','))
                    return false;
                ++pos;
            }
        }
        *value = RegistryValue::multiString(texts);
        return true;
    }
    bool ok = false;
    if (kind == QLatin1String("dword")) {
        const uint n = rest.toUInt(&ok);
        if (ok)
            *value = RegistryValue::dword(n);
        return ok;
    }
    if (kind == QLatin1String("qword")) {
        const qulonglong n = rest.toULongLong(&ok);
        if (ok)
            *value = RegistryValue::qword(n);
        return ok;
    }
    QByteArray bytes;
    if (kind == QLatin1String("hex")) {
        if (!parseHex(rest, &bytes))
            return false;
        *value = RegistryValue::binary(bytes);
        return true;
    }
    if (kind.startsWith(QLatin1String("hex(")) && kind.endsWith(QLatin1Char(')'))) {
        const uint type = kind.mid(4, kind.size() - 5).toUInt(&ok, 16);
        if (!ok || !parseHex(rest, &bytes))
            return false;
        *value = RegistryValue::raw(type, bytes);
        return true;
    }
    return false;
}

} // namespace

QByteArray write(const RegistryNode &root, Part part, int *values, int *skipped)
{
    TextWriter writer;
    writer.part = part;
    writer.out.reserve(1 << 16);
    writer.out += part == Part::Private
        ? "; registry hive, secret values (owner only): one key a section, values as \"name\"=type:data\n\n"
        : "; registry hive; edit with care: one key a section, values as \"name\"=type:data\n\n";
    const int written = writeNode(root, &writer);
    if (values)
        *values = written;
    if (skipped)
        *skipped = writer.skipped;
    return writer.out;
}

bool read(const QByteArray &bytes, RegistryNode *root, QStringList *errors)
{
    const QString text = QString::fromUtf8(bytes);
    const QVector<QStringRef> lines = text.splitRef(QLatin1Char('\n'));
    RegistryNode *current = nullptr;
    bool good = true;
    auto fail = [&](int lineNo, const QString &why) {
        good = false;
        if (errors)
            *errors << QStringLiteral("line %1: %2").arg(lineNo).arg(why);
    };
    // The path of the last key line and the node of each of its names: a
    // key line mostly follows a sibling, and the names they share lead to
    // the same nodes. The time of the last key line (keys written together
    // share it).
    QStringRef lastPath;
    std::vector<RegistryNode *> lastNodes;
    QString lastTimeText;
    QDateTime lastTime;
    for (int i = 0; i < lines.size(); ++i) {
        QStringRef line = lines.at(i);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (std::all_of(line.cbegin(), line.cend(), [](QChar c) { return c.isSpace(); })
            || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            QStringRef path;
            qint64 ms = 0;
            if (line.endsWith(QLatin1Char(']'))) {
                path = line.mid(1, line.size() - 2);
            } else {
                int close = line.size() - 2;  // the last "] "
                while (close >= 0 && !(line.at(close) == QLatin1Char(']') && line.at(close + 1) == QLatin1Char(' ')))
                    --close;
                if (close >= 0) {
                    const QStringRef timeText = line.mid(close + 2).trimmed();
                    if (lastTimeText.isNull() || timeText != lastTimeText) {
                        lastTimeText = timeText.toString();
                        lastTime = QDateTime::fromString(lastTimeText, Qt::ISODateWithMs);
                    }
                }
                if (close < 0 || !lastTime.isValid()) {
                    fail(i + 1, QStringLiteral("unreadable key line"));
                    current = nullptr;
                    continue;
                }
                path = line.mid(1, close - 1);
                ms = lastTime.toMSecsSinceEpoch();
            }
            // The text both paths begin with, up to a separator (or the end)
            // in both; its names are the first names of the last path.
            const int limit = qMin(path.size(), lastPath.size());
            int same = 0;
            int prefix = 0;
            while (same < limit && path.at(same) == lastPath.at(same)) {
                if (path.at(same) == QLatin1Char('\\'))
                    prefix = same + 1;
                ++same;
            }
            if (same == limit && (same == path.size() || path.at(same) == QLatin1Char('\\'))
                && (same == lastPath.size() || lastPath.at(same) == QLatin1Char('\\')))
                prefix = same;
            size_t shared = 0;  // the names in that text
            for (int at = 0; at < prefix; ++at) {
                if (path.at(at) != QLatin1Char('\\') && (at == 0 || path.at(at - 1) == QLatin1Char('\\')))
                    ++shared;
            }
            lastNodes.resize(shared);
            current = shared > 0 ? lastNodes.back() : root;
            for (const QStringRef &part : path.mid(prefix).split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
                current = current->childOrAdd(part.toString(), ms);
                lastNodes.push_back(current);
            }
            lastPath = path;
            current->lastWriteMs = ms;
            continue;
        }
        if (!current) {
            fail(i + 1, QStringLiteral("value outside a key"));
            continue;
        }
        QString name;
        int pos = 0;
        if (line.startsWith(QLatin1Char('@'))) {
            pos = 1;
        } else if (!unquote(line, &pos, &name)) {
            fail(i + 1, QStringLiteral("unreadable value name"));
            continue;
        }
        RegistryValue value;
        if (pos >= line.size() || line.at(pos) != QLatin1Char('=') || !parseValue(line.mid(pos + 1), &value)) {
            fail(i + 1, QStringLiteral("unreadable value"));
            continue;
        }
        const int index = current->valueIndex(name);
        if (index >= 0)
            current->values[size_t(index)].second = value;
        else
            current->values.emplace_back(name, value);
    }
    return good;
}

} // namespace RegistryText

} // namespace Platform
