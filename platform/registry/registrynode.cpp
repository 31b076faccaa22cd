#include "registrynode.h"

#include <QList>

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
    return raw;
}

int RegistryNode::valueIndex(const QString &name) const
{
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

namespace RegistryText {

namespace {

QString quote(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '"': out += QLatin1String("\\\""); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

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

// The plain text of a string value, when its data is exactly the text and
// one terminator with no NUL inside.
bool plainString(const RegistryValue &value, QString *text)
{
    const QString all = value.utf16();
    if (value.data.size() % 2 != 0 || all.isEmpty() || all.back() != QChar(0))
        return false;
    const QString body = all.left(all.size() - 1);
    if (body.contains(QChar(0)))
        return false;
    *text = body;
    return true;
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

QString valueText(const RegistryValue &value)
{
    QString text;
    QStringList texts;
    switch (value.type) {
    case RegSz:
        if (plainString(value, &text))
            return QStringLiteral("sz:") + quote(text);
        break;
    case RegExpandSz:
        if (plainString(value, &text))
            return QStringLiteral("expand:") + quote(text);
        break;
    case RegMultiSz:
        if (plainMulti(value, &texts)) {
            QStringList quoted;
            for (const QString &t : texts)
                quoted << quote(t);
            return QStringLiteral("multi:") + quoted.join(QLatin1Char(','));
        }
        break;
    case RegDword:
        if (value.data.size() == 4)
            return QStringLiteral("dword:") + QString::number(value.toNumber());
        break;
    case RegQword:
        if (value.data.size() == 8)
            return QStringLiteral("qword:") + QString::number(value.toNumber());
        break;
    case RegBinary:
        return QStringLiteral("hex:") + hexBytes(value.data);
    default:
        break;
    }
    return QStringLiteral("hex(%1):").arg(value.type, 0, 16) + hexBytes(value.data);
}

void writeNode(const RegistryNode &node, const QString &path, QString *out)
{
    *out += QLatin1Char('[') + path + QStringLiteral("] ")
        + QDateTime::fromMSecsSinceEpoch(node.lastWriteMs, Qt::UTC).toString(Qt::ISODateWithMs)
        + QLatin1Char('\n');
    for (const auto &entry : node.values) {
        *out += entry.first.isEmpty() ? QStringLiteral("@") : quote(entry.first);
        *out += QLatin1Char('=') + valueText(entry.second) + QLatin1Char('\n');
    }
    *out += QLatin1Char('\n');
    for (const auto &child : node.children) {
        const QString childPath = path.isEmpty() ? child.second->name
                                                 : path + QLatin1Char('\\') + child.second->name;
        writeNode(*child.second, childPath, out);
    }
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

QByteArray write(const RegistryNode &root)
{
    QString out = QStringLiteral("; registry hive; edit with care: one key a section, values as \"name\"=type:data\n\n");
    writeNode(root, QString(), &out);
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
