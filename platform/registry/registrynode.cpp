#include "registrynode.h"

#include <QList>

#include <limits>

namespace Platform {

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
    const QString folded = fold(name);
    for (int i = 0; i < int(values.size()); ++i) {
        if (values[size_t(i)].first.size() == name.size() && fold(values[size_t(i)].first) == folded)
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

namespace {

ushort lowerAscii(QChar c)
{
    const ushort u = c.unicode();
    return u >= 'A' && u <= 'Z' ? ushort(u + ('a' - 'A')) : u;
}

// True when text[at...] holds the ASCII letters of rest (lower case),
// ignoring the case of ASCII letters.
bool continuesWith(const QChar *text, int size, int at, const char *rest)
{
    for (; *rest; ++rest, ++at) {
        if (at >= size || lowerAscii(text[at]) != ushort(*rest))
            return false;
    }
    return true;
}

} // namespace

bool RegistryNode::isSecret(const QString &keyName, const QString &valueName)
{
    // One pass over the name, looking at each letter that can begin one of
    // "passw", "token", "secret", "apikey", "api-key", "api_key".
    const QChar *text = valueName.constData();
    const int size = valueName.size();
    for (int i = 0; i < size; ++i) {
        switch (lowerAscii(text[i])) {
        case 'p':
            if (continuesWith(text, size, i + 1, "assw"))
                return true;
            break;
        case 't':
            if (continuesWith(text, size, i + 1, "oken"))
                return true;
            break;
        case 's':
            if (continuesWith(text, size, i + 1, "ecret"))
                return true;
            break;
        case 'a':
            if (continuesWith(text, size, i + 1, "pi")
                && (continuesWith(text, size, i + 3, "key") || continuesWith(text, size, i + 3, "-key")
                    || continuesWith(text, size, i + 3, "_key")))
                return true;
            break;
        default:
            break;
        }
    }
    // The enrolment token as the installer leaves it for the agent.
    return size == 1 && text[0] == QLatin1Char('2')
        && keyName.compare(QLatin1String("Pylo.Set.Cr"), Qt::CaseInsensitive) == 0;
}

RegistryNode *RegistryNode::findFolded(const QStringList &foldedPath) const
{
    const RegistryNode *node = this;
    for (const QString &part : foldedPath) {
        const auto it = node->children.find(part);
        if (it == node->children.end())
            return nullptr;
        node = it->second.get();
    }
    return const_cast<RegistryNode *>(node);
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
// closing quote.
bool unquote(const QString &text, int *pos, QString *out)
{
    if (*pos >= text.size() || text.at(*pos) != QLatin1Char('"'))
        return false;
    out->clear();
    int i = *pos + 1;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"')) {
            *pos = i + 1;
            return true;
        }
        if (c != QLatin1Char('\\')) {
            *out += c;
            ++i;
            continue;
        }
        if (i + 1 >= text.size())
            return false;
        const QChar e = text.at(i + 1);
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

QString hexBytes(const QByteArray &data)
{
    QString out;
    out.reserve(data.size() * 3);
    for (int i = 0; i < data.size(); ++i) {
        if (i)
            out += QLatin1Char(',');
        out += QStringLiteral("%1").arg(uchar(data.at(i)), 2, 16, QLatin1Char('0'));
    }
    return out;
}

// Appends text in quotes, escaping what must be.
void appendQuoted(QString *out, const QChar *text, int size)
{
    *out += QLatin1Char('"');
    int run = 0;
    for (int i = 0; i < size; ++i) {
        const ushort c = text[i].unicode();
        if (c >= 0x20 && c != '\\' && c != '"' && c != 0x7f)
            continue;
        out->append(text + run, i - run);
        run = i + 1;
        switch (c) {
        case '\\': *out += QLatin1String("\\\\"); break;
        case '"': *out += QLatin1String("\\\""); break;
        case '\n': *out += QLatin1String("\\n"); break;
        case '\r': *out += QLatin1String("\\r"); break;
        case '\t': *out += QLatin1String("\\t"); break;
        default: *out += QStringLiteral("\\u%1").arg(c, 4, 16, QLatin1Char('0'));
        }
    }
    out->append(text + run, size - run);
    *out += QLatin1Char('"');
}

void appendQuoted(QString *out, const QString &text)
{
    appendQuoted(out, text.constData(), text.size());
}

// Appends the text of a string value in its plain form and returns true,
// when its data is exactly the text and one terminator with no NUL inside.
bool appendPlainString(QString *out, const RegistryValue &value)
{
    const int size = value.data.size();
    if (size < 2 || size % 2 != 0)
        return false;
    const QString all = value.utf16();
    const int length = all.size() - 1;
    if (all.at(length) != QChar(0))
        return false;
    const QChar *text = all.constData();
    for (int i = 0; i < length; ++i) {
        if (text[i].isNull())
            return false;
    }
    appendQuoted(out, text, length);
    return true;
}

void appendValueText(QString *out, const RegistryValue &value)
{
    QStringList texts;
    const int mark = out->size();
    switch (value.type) {
    case RegSz:
        *out += QLatin1String("sz:");
        if (appendPlainString(out, value))
            return;
        break;
    case RegExpandSz:
        *out += QLatin1String("expand:");
        if (appendPlainString(out, value))
            return;
        break;
    case RegMultiSz:
        if (plainMulti(value, &texts)) {
            *out += QLatin1String("multi:");
            for (int i = 0; i < texts.size(); ++i) {
                if (i)
                    *out += QLatin1Char(',');
                appendQuoted(out, texts.at(i));
            }
            return;
        }
        break;
    case RegDword:
        if (value.data.size() == 4) {
            *out += QLatin1String("dword:") + QString::number(value.toNumber());
            return;
        }
        break;
    case RegQword:
        if (value.data.size() == 8) {
            *out += QLatin1String("qword:") + QString::number(value.toNumber());
            return;
        }
        break;
    case RegBinary:
        *out += QLatin1String("hex:") + hexBytes(value.data);
        return;
    default:
        break;
    }
    out->truncate(mark);
    *out += QStringLiteral("hex(%1):").arg(value.type, 0, 16) + hexBytes(value.data);
}

// The last-write times of keys as text; keys written together share one.
struct TimeTexts
{
    qint64 lastMs = std::numeric_limits<qint64>::min();
    QString lastText;

    const QString &text(qint64 ms)
    {
        if (ms != lastMs) {
            lastMs = ms;
            lastText = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
        }
        return lastText;
    }
};

// Writes a key and the keys below it. The public part has every key and
// the values that are not secret; the private part only the keys that hold
// secret values, with those values. Returns the number of values written.
int writeNode(const RegistryNode &node, const QString &path, Part part, TimeTexts *times, QString *out,
              int *skipped)
{
    int written = 0;
    int secrets = 0;
    if (part == Part::Private) {
        for (const auto &entry : node.values)
            secrets += RegistryNode::isSecret(node.name, entry.first) ? 1 : 0;
    }
    if (part != Part::Private || secrets > 0) {
        *out += QLatin1Char('[');
        *out += path;
        *out += QLatin1String("] ");
        *out += times->text(node.lastWriteMs);
        *out += QLatin1Char('\n');
        for (const auto &entry : node.values) {
            if (part != Part::Whole && (part == Part::Private) != RegistryNode::isSecret(node.name, entry.first)) {
                ++*skipped;
                continue;
            }
            if (entry.first.isEmpty())
                *out += QLatin1Char('@');
            else
                appendQuoted(out, entry.first);
            *out += QLatin1Char('=');
            appendValueText(out, entry.second);
            *out += QLatin1Char('\n');
            ++written;
        }
        *out += QLatin1Char('\n');
    }
    QString childPath = path;
    if (!path.isEmpty())
        childPath += QLatin1Char('\\');
    const int base = childPath.size();
    for (const auto &child : node.children) {
        childPath.truncate(base);
        childPath += child.second->name;
        written += writeNode(*child.second, childPath, part, times, out, skipped);
    }
    return written;
}

bool parseHex(const QString &text, QByteArray *out)
{
    out->clear();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return true;
    const QStringList parts = trimmed.split(QLatin1Char(','));
    out->reserve(parts.size());
    for (const QString &part : parts) {
        bool ok = false;
        const uint byte = part.trimmed().toUInt(&ok, 16);
        if (!ok || byte > 0xff)
            return false;
        out->append(char(byte));
    }
    return true;
}

bool parseValue(const QString &text, RegistryValue *value)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    const QString kind = text.left(colon);
    const QString rest = text.mid(colon + 1);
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
    QString out = part == Part::Private
        ? QStringLiteral("; registry hive, secret values (owner only): one key a section, values as \"name\"=type:data\n\n")
        : QStringLiteral("; registry hive; edit with care: one key a section, values as \"name\"=type:data\n\n");
    out.reserve(1 << 16);
    TimeTexts times;
    int left = 0;
    const int written = writeNode(root, QString(), part, &times, &out, &left);
    if (values)
        *values = written;
    if (skipped)
        *skipped = left;
    return out.toUtf8();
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
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i).toString();
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            QString path;
            qint64 ms = 0;
            if (line.endsWith(QLatin1Char(']'))) {
                path = line.mid(1, line.size() - 2);
            } else {
                const int close = line.lastIndexOf(QStringLiteral("] "));
                const QDateTime when = close < 0 ? QDateTime()
                    : QDateTime::fromString(line.mid(close + 2).trimmed(), Qt::ISODateWithMs);
                if (!when.isValid()) {
                    fail(i + 1, QStringLiteral("unreadable key line"));
                    current = nullptr;
                    continue;
                }
                path = line.mid(1, close - 1);
                ms = when.toMSecsSinceEpoch();
            }
            current = root;
            const QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
            for (const QString &part : parts) {
                RegistryNode *next = current->child(part);
                current = next ? next : current->addChild(part, ms);
            }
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
