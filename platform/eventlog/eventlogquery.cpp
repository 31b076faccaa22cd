/*
 * Turns event-log query text into shared, immutable match trees and tests records against them.
 * EventLogQuery::parse takes one of three forms: a null query, which selects every record of the
 * given channel; a bare filter such as *[System[EventID=4624]], applied to the given channel; or a
 * QueryList XML whose Select elements each carry their own channel and filter. FilterParser is a
 * recursive-descent parser that looks one token ahead, and advance() loads that token. matches()
 * walks a finished tree against an EventLogRecord. channelPaths() lists the channels that a parsed
 * query reads.
 */
#include "eventlogquery.h"

#include <QXmlStreamReader>

namespace Platform {

// And and Or use only children. Provider uses only name. Compare uses field, op and value. A null
// pointer in place of a Node means that the filter matches every record.
struct EventLogQuery::Node {
    enum Kind { And, Or, Provider, Compare };
    enum Field { EventId, Level, RecordId };
    enum Op { Eq, Ne, Lt, Le, Gt, Ge };

    Kind kind = And;
    QList<QSharedPointer<const Node>> children;
    QString name;
    Field field = EventId;
    Op op = Eq;
    quint64 value = 0;
};

namespace {

using NodePtr = QSharedPointer<const EventLogQuery::Node>;
using Node = EventLogQuery::Node;

// A token of kind End, with empty text, marks the end of the input.
struct Token {
    enum Kind { End, Symbol, Word, Number, String };
    Kind kind = End;
    QString text;
};

class FilterParser
{
public:
    // The first token is read here, so the parse methods can test m_token before they consume
    // anything.
    explicit FilterParser(const QString &text) : m_text(text) { advance(); }

    // The grammar is "*", optionally followed by [System[expr]]. A lone "*" succeeds and leaves
    // the condition null.
    bool parse(NodePtr *condition, QString *error)
    {
        *condition = NodePtr();
        bool ok = expectSymbol(QStringLiteral("*"));
        if (ok && isSymbol(QStringLiteral("["))) {
            advance();
            ok = expectWord(QStringLiteral("System")) && expectSymbol(QStringLiteral("["))
                && parseOr(condition) && expectSymbol(QStringLiteral("]"))
                && expectSymbol(QStringLiteral("]"));
        }
        if (ok && m_token.kind != Token::End)
            fail(QStringLiteral("unexpected text"));
        // This checks m_error and not ok, because advance() can record an unterminated quote while
        // the expect calls still report success.
        if (!m_error.isEmpty()) {
            if (error)
                *error = m_error;
            return false;
        }
        return true;
    }

private:
    bool parseOr(NodePtr *out)
    {
        return parseJoined(QStringLiteral("or"), Node::Or, out);
    }

    bool parseAnd(NodePtr *out)
    {
        return parseJoined(QStringLiteral("and"), Node::And, out);
    }

    // "or" binds more loosely than "and". A single operand is returned without a wrapper node. A
    // chain such as a or b or c becomes one Or node with three children. EventID=1 and Level=2 or
    // Level=3 becomes Or(And(EventID=1, Level=2), Level=3).
    bool parseJoined(const QString &word, Node::Kind kind, NodePtr *out)
    {
        NodePtr first;
        if (kind == Node::Or ? !parseAnd(&first) : !parsePrimary(&first))
            return false;
        if (!isWord(word)) {
            *out = first;
            return true;
        }
        QSharedPointer<Node> joined(new Node);
        joined->kind = kind;
        joined->children.append(first);
        while (isWord(word)) {
            advance();
            NodePtr next;
            if (kind == Node::Or ? !parseAnd(&next) : !parsePrimary(&next))
                return false;
            joined->children.append(next);
        }
        *out = joined;
        return true;
    }

    bool parsePrimary(NodePtr *out)
    {
        if (isSymbol(QStringLiteral("("))) {
            advance();
            return parseOr(out) && expectSymbol(QStringLiteral(")"));
        }
        // The only provider test accepted is Provider[@Name='x']. Its quoted name is kept exactly
        // as written.
        if (isWord(QStringLiteral("Provider"))) {
            advance();
            if (!expectSymbol(QStringLiteral("[")) || !expectSymbol(QStringLiteral("@"))
                || !expectWord(QStringLiteral("Name")) || !expectSymbol(QStringLiteral("=")))
                return false;
            if (m_token.kind != Token::String)
                return fail(QStringLiteral("a quoted provider name is expected"));
            QSharedPointer<Node> node(new Node);
            node->kind = Node::Provider;
            node->name = m_token.text;
            advance();
            *out = node;
            return expectSymbol(QStringLiteral("]"));
        }
        QSharedPointer<Node> node(new Node);
        node->kind = Node::Compare;
        if (isWord(QStringLiteral("EventID")))
            node->field = Node::EventId;
        else if (isWord(QStringLiteral("Level")))
            node->field = Node::Level;
        else if (isWord(QStringLiteral("EventRecordID")))
            node->field = Node::RecordId;
        else
            return fail(QStringLiteral("unknown term"));
        advance();
        static const struct {
            const char *text;
            Node::Op op;
        } ops[] = {{"=", Node::Eq}, {"!=", Node::Ne}, {"<", Node::Lt},
                   {"<=", Node::Le}, {">", Node::Gt}, {">=", Node::Ge}};
        bool found = false;
        // advance() already joins !=, <= and >= into single tokens, so at most one entry of the
        // table can equal the current symbol.
        for (const auto &candidate : ops) {
            if (isSymbol(QLatin1String(candidate.text))) {
                node->op = candidate.op;
                found = true;
            }
        }
        if (!found)
            return fail(QStringLiteral("a comparison is expected"));
        advance();
        bool ok = false;
        // toULongLong reports failure for text beyond 18446744073709551615, so an overflowing
        // number gets the same error as a token that is not a number.
        node->value = m_token.text.toULongLong(&ok);
        if (m_token.kind != Token::Number || !ok)
            return fail(QStringLiteral("a number is expected"));
        advance();
        *out = node;
        return true;
    }

    bool isSymbol(const QString &symbol) const
    {
        return m_token.kind == Token::Symbol && m_token.text == symbol;
    }
    bool isWord(const QString &word) const
    {
        return m_token.kind == Token::Word && m_token.text == word;
    }
    bool expectSymbol(const QString &symbol)
    {
        if (!isSymbol(symbol))
            return fail(QStringLiteral("\"%1\" is expected").arg(symbol));
        advance();
        return true;
    }
    bool expectWord(const QString &word)
    {
        if (!isWord(word))
            return fail(QStringLiteral("\"%1\" is expected").arg(word));
        advance();
        return true;
    }
    // Only the first message is kept, and it gives the start of the token under the cursor. The
    // method always returns false, so a caller can write return fail(...).
    bool fail(const QString &what)
    {
        if (m_error.isEmpty())
            m_error = QStringLiteral("%1 at position %2").arg(what).arg(m_tokenStart);
        return false;
    }

    // Blanks are skipped before each token. A character that is neither a quote, digit, letter nor
    // underscore becomes a one-character Symbol, apart from the three two-character operators.
    void advance()
    {
        while (m_pos < m_text.size() && m_text.at(m_pos).isSpace())
            ++m_pos;
        m_tokenStart = m_pos;
        m_token = Token();
        if (m_pos >= m_text.size())
            return;
        const QChar c = m_text.at(m_pos);
        // Both quote characters delimit a string, with no escapes, so the text runs to the next
        // matching quote. For example, 'a"b' yields a"b.
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            const int end = m_text.indexOf(c, m_pos + 1);
            if (end < 0) {
                fail(QStringLiteral("unterminated text"));
                m_pos = m_text.size();
                m_token.kind = Token::Symbol; // never matches what the parser expects
                return;
            }
            m_token.kind = Token::String;
            m_token.text = m_text.mid(m_pos + 1, end - m_pos - 1);
            m_pos = end + 1;
        } else if (c.isDigit()) {
            const int start = m_pos;
            while (m_pos < m_text.size() && m_text.at(m_pos).isDigit())
                ++m_pos;
            m_token.kind = Token::Number;
            m_token.text = m_text.mid(start, m_pos - start);
        } else if (c.isLetter() || c == QLatin1Char('_')) {
            const int start = m_pos;
            while (m_pos < m_text.size()
                   && (m_text.at(m_pos).isLetterOrNumber() || m_text.at(m_pos) == QLatin1Char('_')))
                ++m_pos;
            m_token.kind = Token::Word;
            m_token.text = m_text.mid(start, m_pos - start);
        } else {
            m_token.kind = Token::Symbol;
            const QString two = m_text.mid(m_pos, 2);
            if (two == QLatin1String("!=") || two == QLatin1String("<=") || two == QLatin1String(">=")) {
                m_token.text = two;
                m_pos += 2;
            } else {
                m_token.text = c;
                ++m_pos;
            }
        }
    }

    QString m_text;
    int m_pos = 0;
    int m_tokenStart = 0;
    Token m_token;
    QString m_error;
};

// The comparison is unsigned. Level=0 with Lt can never hold, and each field is widened to 64 bits
// before it is compared.
bool compare(quint64 actual, Node::Op op, quint64 value)
{
    switch (op) {
    case Node::Eq: return actual == value;
    case Node::Ne: return actual != value;
    case Node::Lt: return actual < value;
    case Node::Le: return actual <= value;
    case Node::Gt: return actual > value;
    case Node::Ge: return actual >= value;
    }
    return false;
}

// The XML must nest as QueryList, then Query, then Select. A Select without a Path attribute takes
// the Path of its Query.
bool parseStructured(const QString &text, QList<EventLogQuery::Selection> *selections, QString *error)
{
    QXmlStreamReader xml(text);
    // An XML reader error takes precedence over the given message. Because of this, a call with an
    // empty message reports the reader's own error.
    auto fail = [&](const QString &what) {
        if (error)
            *error = xml.hasError() ? xml.errorString() : what;
        return false;
    };
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("QueryList"))
        return fail(QStringLiteral("QueryList is expected"));
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("Query"))
            return fail(QStringLiteral("only Query elements may stand in a QueryList"));
        const QString queryPath = xml.attributes().value(QLatin1String("Path")).toString();
        int selects = 0;
        while (xml.readNextStartElement()) {
            if (xml.name() != QLatin1String("Select"))
                return fail(QStringLiteral("only Select elements may stand in a Query"));
            EventLogQuery::Selection selection;
            selection.channelPath = xml.attributes().value(QLatin1String("Path")).toString();
            if (selection.channelPath.isEmpty())
                selection.channelPath = queryPath;
            // With ErrorOnUnexpectedElement, any element inside a Select makes the reader fail, so
            // the filter is always plain text.
            const QString filter = xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
            if (xml.hasError())
                return fail(QString());
            if (selection.channelPath.isEmpty())
                return fail(QStringLiteral("a Select names no channel"));
            // The error text of the filter parser is passed on unchanged. Its position counts from
            // the start of that Select's text, not from the start of the document.
            if (!EventLogQuery::parseFilter(filter, &selection.condition, error))
                return false;
            selections->append(selection);
            ++selects;
        }
        if (selects == 0)
            return fail(QStringLiteral("a Query has no Select"));
    }
    // The outer loop stops at the end of the QueryList. Any start element or non-blank text after
    // that point fails the parse, while comments and blank space are accepted.
    if (!xml.hasError()) {
        // nothing but white space and comments may follow the QueryList
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement() || (xml.isCharacters() && !xml.isWhitespace()))
                return fail(QStringLiteral("text after the QueryList"));
        }
    }
    if (xml.hasError())
        return fail(QString());
    // This rejects a QueryList that has no Query child. A Query with no Select has already failed
    // above.
    if (selections->isEmpty())
        return fail(QStringLiteral("the QueryList has no Query"));
    return true;
}

} // namespace

// isNull separates a missing query from an empty one. An empty, non-null text goes to the filter
// parser, which fails because "*" is expected at position 0.
bool EventLogQuery::parse(const QString &text, bool isNull, const QString &channelPath,
                          EventLogQuery *query, QString *error)
{
    query->m_selections.clear();
    if (isNull) {
        query->m_selections.append(Selection{channelPath, NodePtr()});
        return true;
    }
    // Text whose first non-blank character is '<' is read as a QueryList. In that case channelPath
    // is ignored, since each Select names its own channel.
    if (text.trimmed().startsWith(QLatin1Char('<')))
        return parseStructured(text, &query->m_selections, error);
    Selection selection{channelPath, NodePtr()};
    if (!parseFilter(text, &selection.condition, error))
        return false;
    query->m_selections.append(selection);
    return true;
}

bool EventLogQuery::parseFilter(const QString &filter, QSharedPointer<const Node> *condition,
                                QString *error)
{
    return FilterParser(filter).parse(condition, error);
}

// An And whose child list is empty matches every record, and an Or whose child list is empty
// matches none. The parser never builds either node.
bool EventLogQuery::matches(const QSharedPointer<const Node> &condition, const EventLogRecord &record)
{
    if (!condition)
        return true;
    switch (condition->kind) {
    case Node::And:
        for (const NodePtr &child : condition->children) {
            if (!matches(child, record))
                return false;
        }
        return true;
    case Node::Or:
        for (const NodePtr &child : condition->children) {
            if (matches(child, record))
                return true;
        }
        return false;
    case Node::Provider:
        return record.provider == condition->name;
    case Node::Compare: {
        // The field chooses the record's eventId, level or recordId. The chosen value is widened
        // to quint64 before compare() tests it.
        const quint64 actual = condition->field == Node::EventId ? record.eventId
            : condition->field == Node::Level                   ? record.level
                                                                : record.recordId;
        return compare(actual, condition->op, condition->value);
    }
    }
    return false;
}

// Channels are listed in order of first appearance, and duplicates are dropped without regard to
// case. The first spelling is kept, so Application, application and System give Application and
// System.
QStringList EventLogQuery::channelPaths() const
{
    QStringList paths;
    for (const Selection &selection : m_selections) {
        if (!paths.contains(selection.channelPath, Qt::CaseInsensitive))
            paths.append(selection.channelPath);
    }
    return paths;
}

} // namespace Platform
