/*
 * Parses the text of a search criterion into alternatives of conjunctions and tests update records
 * against them. tokenize splits the text into words, quoted values and equals signs; parse then
 * reads terms of exactly three tokens joined by the keywords. Alternatives that are a single ASCII
 * UpdateID term are moved into a set of lower-case identifiers, so matches tries one hash lookup
 * before walking the remaining conjunctions. Each parse clears the previous result first, and
 * matches on a criterion with no alternatives and no identifiers returns false.
 */
#include "updatecriterion.h"

#include "updatestore.h"

namespace UpdateAgent {

namespace {

struct Token
{
    enum Kind { Word, Quoted, Equals } kind;
    QString text;
};

bool isAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

// Stops at the first character it cannot place and writes its position, an index into the text, to
// *error; tokens appended before that stay in *tokens.
bool tokenize(const QString &text, QList<Token> *tokens, QString *error)
{
    int i = 0;
    const int n = text.size();
    while (i < n) {
        const QChar c = text.at(i);
        if (c.isSpace()) {
            ++i;
        } else if (c == QLatin1Char('=')) {
            tokens->append({Token::Equals, QStringLiteral("=")});
            ++i;
        } else if (c == QLatin1Char('\'')) {
            // There is no escape: the value ends at the very next quote, so 'a''b' gives two
            // Quoted tokens "a" and "b", which parse then refuses because a quoted token cannot
            // join terms.
            const int end = text.indexOf(QLatin1Char('\''), i + 1);
            if (end < 0) {
                *error = QStringLiteral("unterminated quote at %1").arg(i);
                return false;
            }
            tokens->append({Token::Quoted, text.mid(i + 1, end - i - 1)});
            i = end + 1;
        } else if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')) {
            int end = i;
            while (end < n && (text.at(end).isLetterOrNumber() || text.at(end) == QLatin1Char('-')
                               || text.at(end) == QLatin1Char('_')))
                ++end;
            tokens->append({Token::Word, text.mid(i, end - i)});
            i = end;
        } else {
            *error = QStringLiteral("unexpected character '%1' at %2").arg(c).arg(i);
            return false;
        }
    }
    return true;
}

} // namespace

bool UpdateCriterion::parse(const QString &text, QString *error)
{
    QString localError;
    // err refers to the caller's string or to a local one, so every error path below writes in one
    // place whether or not a message was asked for.
    QString &err = error ? *error : localError;
    m_alternatives.clear();
    m_ids.clear();
    m_idTexts.clear();
    QList<Token> tokens;
    if (!tokenize(text, &tokens, &err))
        return false;
    if (tokens.isEmpty()) {
        err = QStringLiteral("empty criterion");
        return false;
    }
    QList<Term> conjunction;
    int i = 0;
    while (true) {
        // Each term takes three tokens; "IsInstalled=" has only two and fails here instead of
        // reading past the list.
        if (i + 3 > tokens.size()) {
            err = QStringLiteral("incomplete term at token %1").arg(i);
            return false;
        }
        const Token &name = tokens.at(i);
        const Token &equals = tokens.at(i + 1);
        const Token &value = tokens.at(i + 2);
        if (name.kind != Token::Word || equals.kind != Token::Equals || value.kind == Token::Equals) {
            err = QStringLiteral("malformed term at token %1").arg(i);
            return false;
        }
        Term term;
        const QString key = name.text.toLower();
        // IsInstalled takes only an unquoted 0 or 1, while Type and UpdateID take only quoted
        // values, so "IsInstalled='0'" and "Type=Software" are both unsupported terms.
        if (key == QLatin1String("isinstalled") && value.kind == Token::Word
            && (value.text == QLatin1String("0") || value.text == QLatin1String("1"))) {
            term = {Field::IsInstalled, value.text};
        } else if (key == QLatin1String("type") && value.kind == Token::Quoted) {
            term = {Field::Type, value.text};
        } else if (key == QLatin1String("updateid") && value.kind == Token::Quoted) {
            term = {Field::UpdateId, value.text};
        } else {
            err = QStringLiteral("unsupported term %1").arg(name.text);
            return false;
        }
        conjunction.append(term);
        i += 3;
        if (i == tokens.size())
            break;
        const Token &joiner = tokens.at(i);
        const QString word = joiner.kind == Token::Word ? joiner.text.toLower() : QString();
        // 'or' closes the current conjunction and 'and' just continues it, which is what makes
        // 'and' bind first: "IsInstalled=0 and Type='Driver' or UpdateID='x'" gives [[IsInstalled
        // 0, Type Driver], [UpdateId x]].
        if (word == QLatin1String("or")) {
            m_alternatives.append(conjunction);
            conjunction.clear();
        } else if (word != QLatin1String("and")) {
            err = QStringLiteral("expected 'and' or 'or' at token %1").arg(i);
            return false;
        }
        ++i;
        if (i == tokens.size()) {
            err = QStringLiteral("criterion ends with '%1'").arg(joiner.text);
            return false;
        }
    }
    m_alternatives.append(conjunction);
    // An installer's criterion names hundreds of identifiers: those are
    // found by lookup, not by comparing each update with each of them.
    for (int a = m_alternatives.size() - 1; a >= 0; --a) {
        // Walking from the last alternative down keeps removeAt from shifting alternatives not yet
        // visited.
        const QList<Term> &terms = m_alternatives.at(a);
        // Only an alternative made of one UpdateID term moves: in the example above [UpdateId x]
        // goes to m_ids as "x", while the two-term conjunction stays.
        if (terms.size() == 1 && terms.first().field == Field::UpdateId && isAscii(terms.first().value)) {
            m_ids.insert(terms.first().value.toLower());
            m_idTexts.append(terms.first().value);
            m_alternatives.removeAt(a);
        }
    }
    return true;
}

bool UpdateCriterion::matches(const UpdateRecord &update, bool installed) const
{
    if (!m_ids.isEmpty()) {
        // For ASCII the comparison without regard to case is one of lower
        // case; other identifiers are compared as the terms would be.
        if (isAscii(update.id)) {
            // lowerCaseId gives the same text as the QString::toLower used in parse, so the keys
            // agree.
            if (m_ids.contains(lowerCaseId(update.id)))
                return true;
        } else {
            for (const QString &id : m_idTexts) {
                if (update.id.compare(id, Qt::CaseInsensitive) == 0)
                    return true;
            }
        }
    }
    for (const QList<Term> &conjunction : m_alternatives) {
        // Every term of a conjunction must hold; the first failing term stops the inner loop, and
        // any conjunction that holds makes the whole criterion match.
        bool all = true;
        for (const Term &term : conjunction) {
            switch (term.field) {
            case Field::IsInstalled:
                all = installed == (term.value == QLatin1String("1"));
                break;
            case Field::Type:
                all = update.type.compare(term.value, Qt::CaseInsensitive) == 0;
                break;
            case Field::UpdateId:
                all = update.id.compare(term.value, Qt::CaseInsensitive) == 0;
                break;
            }
            if (!all)
                break;
        }
        if (all)
            return true;
    }
    return false;
}

} // namespace UpdateAgent
