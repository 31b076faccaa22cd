#include "secretmask.h"
#include "logtext.h"
#include "secretnames.h"

#include <algorithm>
#include <vector>

namespace {

bool isNameCharacter(ushort c)
{
    if (c >= 0x80)
        return QChar(c).isLetterOrNumber();
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
        || c == '.';
}

bool isBlank(ushort c)
{
    return c == ' ' || c == '\t';
}

bool isQuote(ushort c)
{
    return c == '"' || c == '\'';
}

bool isLineEnd(ushort c)
{
    return c == '\n' || c == '\r';
}

bool isLetterOrDigit(ushort c)
{
    if (c >= 0x80)
        return QChar(c).isLetterOrNumber();
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAsciiLetter(ushort c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isUpperHexDigit(ushort c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// What ends a word after a name's string or an option, leaving nothing to
// mask: another operator, a closing bracket, a control character.
bool isOperator(ushort c)
{
    return c < ' ' || c == '&' || c == '|' || c == ';' || c == '<' || c == '>' || c == ')' || c == ']' || c == '}';
}

int skipBlanks(const ushort *chars, int size, int from)
{
    while (from < size && isBlank(chars[from]))
        ++from;
    return from;
}

// The backslashes just before chars[at].
int backslashesBefore(const ushort *chars, int at)
{
    int run = 0;
    while (at - run > 0 && chars[at - run - 1] == '\\')
        ++run;
    return run;
}

// Whether the double-quoted text that opens at chars[open] reads as the
// debug stream quotes a QString: closed on its line, no control character
// as it is, and each backslash the start of one of the stream's escapes
// ("\"", "\\", "\b", "\f", "\n", "\r", "\t", "\xHH", "\uHHHH",
// "\UHHHHHHHH"). Where it does not ("C:\Users" in a line logged as it is),
// its backslashes are characters of the text.
bool isStreamQuoted(const ushort *chars, int size, int open)
{
    const auto hex = [&](int from, int count) {
        if (from + count > size)
            return false;
        for (int i = from; i < from + count; ++i) {
            if (!isUpperHexDigit(chars[i]))
                return false;
        }
        return true;
    };
    for (int at = open + 1; at < size; ++at) {
        const ushort c = chars[at];
        if (c == '"')
            return true;
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            return false;
        if (c != '\\')
            continue;
        if (at + 1 >= size)
            return false;
        switch (chars[at + 1]) {
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
            at += 1;
            break;
        case 'x':
            if (!hex(at + 2, 2))
                return false;
            at += 3;
            break;
        case 'u':
            if (!hex(at + 2, 4))
                return false;
            at += 5;
            break;
        case 'U':
            if (!hex(at + 2, 8))
                return false;
            at += 9;
            break;
        default:
            return false;
        }
    }
    return false;
}

// Whether a letter may begin a string's prefix ("b'", "rb'", "f'", "u'").
bool isStringPrefixLetter(ushort c)
{
    switch (c | 0x20) {
    case 'b': case 'f': case 'r': case 'u':
        return true;
    default:
        return false;
    }
}

// Whether a quote at chars[at] may open a string by what stands before
// it: nothing, or neither a letter or digit (then it ends a word: "users'",
// "27\"") nor another quote ("\"\"\"").
bool opensAfter(const ushort *chars, int at)
{
    return at == 0 || !(isLetterOrDigit(chars[at - 1]) || isQuote(chars[at - 1]));
}

// Whether the single quote at chars[at] is the apostrophe of a contraction
// ("it's", "don't", "you're"): after a letter or digit, before one or two
// letters that end a word. Before a longer word it opens a string
// ("f'token: '").
bool isApostrophe(const ushort *chars, int size, int at)
{
    if (at == 0 || !isLetterOrDigit(chars[at - 1]))
        return false;
    int letters = 0;
    while (letters < 3 && at + 1 + letters < size && isLetterOrDigit(chars[at + 1 + letters]))
        ++letters;
    return letters >= 1 && letters <= 2;
}

// Where a position stands inside a double-quoted text that reads as the
// stream's quoting (isStreamQuoted): the nearest quote before it on its line
// that no backslash escapes opens that text, where it may open one
// (opensAfter; else it closes an earlier string). Nothing
// earlier on the line counts. The text is read forward once, as far as
// asked, and each quote is checked once.
class StreamRegions
{
public:
    StreamRegions(const ushort *chars, int size) : m_chars(chars), m_size(size) {}
    bool contains(int position);

private:
    const ushort *m_chars;
    int m_size;
    int m_read = 0;
    int m_backslashes = 0;
    std::vector<int> m_marks;          // a quote at i: i; a line end at i: ~i
    std::vector<signed char> m_quoted;  // for each mark: -1 not yet known, 0, 1
};

bool StreamRegions::contains(int position)
{
    position = qMin(position, m_size);
    for (; m_read < position; ++m_read) {
        const ushort c = m_chars[m_read];
        if (c == '\\') {
            ++m_backslashes;
            continue;
        }
        if ((c == '"' && m_backslashes % 2 == 0) || isLineEnd(c)) {
            m_marks.push_back(c == '"' ? m_read : ~m_read);
            m_quoted.push_back(-1);
        }
        m_backslashes = 0;
    }
    const auto after = std::lower_bound(m_marks.begin(), m_marks.end(), position,
                                        [](int mark, int at) { return (mark < 0 ? ~mark : mark) < at; });
    if (after == m_marks.begin())
        return false;
    const std::size_t index = std::size_t(after - m_marks.begin()) - 1;
    const int open = m_marks[index];
    if (open < 0 || !opensAfter(m_chars, open))
        return false;
    if (m_quoted[index] < 0)
        m_quoted[index] = isStreamQuoted(m_chars, m_size, open) ? 1 : 0;
    return m_quoted[index] == 1;
}

// Where the value at from opens with a quote, how many characters the
// quote takes: 1 for '"' or '\'', 2 for '\"' (in a text quoted once
// more), 4 for '\\\"' (quoted once more inside that); else 0. *level: the
// quoting the value's characters are read with (-1: not yet known).
int quoteLength(const ushort *chars, int size, int from, int *level)
{
    if (from < size && isQuote(chars[from])) {
        *level = chars[from] == '"' ? 0 : -1;
        return 1;
    }
    int backslashes = 0;
    while (from + backslashes < size && backslashes < 4 && chars[from + backslashes] == '\\')
        ++backslashes;
    if ((backslashes != 1 && backslashes != 3) || from + backslashes >= size || chars[from + backslashes] != '"')
        return 0;
    *level = backslashes == 1 ? 1 : 2;
    return backslashes + 1;
}

// A quote as it opens or closes a string: its character and the
// backslashes written before it (0, or 1 for '\"', 3 for '\\\"').
struct QuoteForm
{
    ushort quote = 0;
    int backslashes = 0;

    int length() const { return backslashes + 1; }
    bool operator==(const QuoteForm &other) const
    {
        return quote == other.quote && backslashes == other.backslashes;
    }
};

// The quote that opens at from (quoteLength), or one whose quote is 0.
QuoteForm quoteAt(const ushort *chars, int size, int from)
{
    int level = 0;
    const int length = quoteLength(chars, size, from, &level);
    if (length == 0)
        return {};
    return {chars[from + length - 1], length - 1};
}

// Whether a string opens at chars[at]: a quote, or one escaped once ('\"'
// in a text quoted once more).
bool opensString(const ushort *chars, int size, int at)
{
    return at < size && (isQuote(chars[at]) || (chars[at] == '\\' && at + 1 < size && chars[at + 1] == '"'));
}

// Where one or two letters at from are glued to a quote, a string's prefix
// ("b\"abc\"", "rb'abc'") where the quote opens one: how many.
int stringPrefixLength(const ushort *chars, int size, int from)
{
    int letters = 0;
    while (letters < 2 && from + letters < size && isAsciiLetter(chars[from + letters]))
        ++letters;
    return letters > 0 && opensString(chars, size, from + letters) ? letters : 0;
}

// What quotedChar reads where the text around a quoted value ends (a real
// line end, or a bare quote of a text it is quoted in), and where a line of
// a text the stream quoted ends ("\n", "\r").
constexpr int kTextEnd = -1;
constexpr int kLineEnd = -2;

// One character at *at of a text quoted `level` times: as it is (0), or
// written in the text one level down with "\\" for a backslash and "\""
// for a quote, whose bare quote ends it. Returns the character (escaped
// ones as themselves: "\t" is 't'), kTextEnd or kLineEnd.
int quotedChar(const ushort *chars, int size, int *at, int level)
{
    if (*at >= size)
        return kTextEnd;
    if (level == 0) {
        const ushort c = chars[(*at)++];
        return isLineEnd(c) ? kTextEnd : c;
    }
    int c = quotedChar(chars, size, at, level - 1);
    if (c == '"')
        return kTextEnd;
    if (c != '\\')
        return c;
    c = quotedChar(chars, size, at, level - 1);
    return level == 1 && (c == 'n' || c == 'r') ? kLineEnd : c;
}

// How far past the end of a URL's authority a later '@' is looked for.
constexpr int kMostUserInfoTail = 1024;

// One text being masked. The masked text is made as the text is read:
// what comes before each value, then "***" in its place.
class Masker
{
public:
    explicit Masker(const QString &text)
        : m_text(text), m_chars(text.utf16()), m_size(text.size()), m_regions(m_chars, m_size)
    {
    }

    // At a sign ('=' or ':') or a dash: masks what it introduces and
    // returns where the search for the next one goes on (past the sign).
    int atSign(int at);
    int atDash(int at);

    bool masked() const { return m_copied > 0; }
    QString result();

private:
    bool streamQuoted(int position) { return m_regions.contains(position); }
    bool mask(int start, int end);
    int lineEndPast(int at);
    int skipSpace(int from, bool *lineEndAllowed);
    bool nameStringOpensWith(int nameStart, QuoteForm form, int *opener);
    int valueAfterClosedString(int quote, int closed);
    int valueOfClosedString(int quote, QuoteForm form, int opener);
    bool closesEnclosing(int string, int closed, QuoteForm form, int opener);
    int valueEnd(int from, int *valueStart);
    int urlPasswordEnd(int at, int *passwordStart, int *userInfoEnd);

    const QString &m_text;
    const ushort *m_chars;
    const int m_size;
    StreamRegions m_regions;
    QString m_out;
    int m_copied = 0;  // the text before this is in m_out
};

bool Masker::mask(int start, int end)
{
    if (end <= start || start < m_copied)
        return false;
    // Masked by whoever logged it: "***" on the value's first line (a
    // value may run past an escaped line end, onto a line of its own).
    int stars = 0;
    for (int at = start; at < end; ++at) {
        const ushort c = m_chars[at];
        if (c == '\\' && at + 1 < end && (m_chars[at + 1] == 'n' || m_chars[at + 1] == 'r'))
            break;
        stars = c == '*' ? stars + 1 : 0;
        if (stars == 3)
            return false;
    }
    if (m_out.isNull())
        m_out.reserve(m_size);
    m_out.append(m_text.constData() + m_copied, start - m_copied);
    m_out.append(QLatin1String("***"));
    m_copied = end;
    return true;
}

QString Masker::result()
{
    m_out.append(m_text.constData() + m_copied, m_size - m_copied);
    return m_out;
}

// Where a line ends at chars[at] ('\n', '\r', "\r\n", and in a text the
// stream quoted their escapes), the index past it; else -1.
int Masker::lineEndPast(int at)
{
    if (at >= m_size)
        return -1;
    const ushort c = m_chars[at];
    if (c == '\r')
        return at + 1 < m_size && m_chars[at + 1] == '\n' ? at + 2 : at + 1;
    if (c == '\n')
        return at + 1;
    if (c != '\\' || at + 1 >= m_size || (m_chars[at + 1] != 'n' && m_chars[at + 1] != 'r') || !streamQuoted(at))
        return -1;
    if (m_chars[at + 1] == 'r' && at + 3 < m_size && m_chars[at + 2] == '\\' && m_chars[at + 3] == 'n')
        return at + 4;
    return at + 2;
}

// Past the blanks at from, in a text the stream quoted its escaped tabs
// too, and while *lineEndAllowed (then cleared) one line end.
int Masker::skipSpace(int from, bool *lineEndAllowed)
{
    for (;;) {
        from = skipBlanks(m_chars, m_size, from);
        if (from + 1 < m_size && m_chars[from] == '\\' && m_chars[from + 1] == 't' && streamQuoted(from)) {
            from += 2;
            continue;
        }
        if (lineEndAllowed && *lineEndAllowed) {
            const int past = lineEndPast(from);
            if (past >= 0) {
                *lineEndAllowed = false;
                from = past;
                continue;
            }
        }
        return from;
    }
}

// Whether the string that holds the name at nameStart opens with a quote
// of the form (the one found after its sign): the quote just before the
// name, or the nearest quote of that kind before it on its line where that
// one opens a string of words ("'Enter the token: '"): not glued to a word
// before it (but for a string's one- or two-letter prefix: "f'"), and not
// followed by a blank. A quote that ends a word ("users'", "O'Brien",
// "27\"") or a string before ("x=\" \" token: ") opens none. *opener: where
// the quote (its backslashes included) begins.
bool Masker::nameStringOpensWith(int nameStart, QuoteForm form, int *opener)
{
    int quote = nameStart - 1;
    while (quote >= 0 && m_chars[quote] != form.quote && !isLineEnd(m_chars[quote]))
        --quote;
    if (quote < 0 || m_chars[quote] != form.quote)
        return false;
    const int run = backslashesBefore(m_chars, quote);
    if (form.backslashes == 0 ? run % 2 != 0 : run != form.backslashes)
        return false;
    *opener = quote - form.backslashes;
    if (quote == nameStart - 1)
        return true;
    if ((quote + 1 < m_size && isBlank(m_chars[quote + 1])) || isApostrophe(m_chars, m_size, quote))
        return false;
    int prefix = 0;
    while (prefix < 2 && *opener - prefix > 0 && isStringPrefixLetter(m_chars[*opener - prefix - 1]))
        ++prefix;
    return opensAfter(m_chars, *opener - prefix);
}

// Where the string holding a secret's name closes right after its sign
// (quote at chars[quote], closed past it), the start of the value: the
// next string or word after blanks (escaped tabs too), a comma, a
// concatenation ('+', '.', '..', '~') and an opening '(' or '[', on the
// same line or the next. -1 where another operator follows ("&&", "||",
// '|', ';', '<', '>', a closing bracket) or nothing: no value. A quote
// followed at once by a word ("\"token:\"abc") opens the value after all:
// quote is returned.
int Masker::valueAfterClosedString(int quote, int closed)
{
    bool lineEnd = true;
    int next = skipSpace(closed, &lineEnd);
    if (next < m_size && m_chars[next] == ',')
        next = skipSpace(next + 1, &lineEnd);
    int past = next;
    if (past < m_size && (m_chars[past] == '+' || m_chars[past] == '~'))
        ++past;
    else if (past < m_size && m_chars[past] == '.')
        past += past + 1 < m_size && m_chars[past + 1] == '.' ? 2 : 1;
    next = skipSpace(past, &lineEnd);
    if (next < m_size && (m_chars[next] == '(' || m_chars[next] == '['))
        next = skipSpace(next + 1, &lineEnd);
    if (opensString(m_chars, m_size, next))
        return next;
    if (next >= m_size || isOperator(m_chars[next]))
        return -1;
    return next == closed ? quote : next;
}

// Whether the quote at chars[string], found where a value after a closed
// name's string may open, closes the text around that string instead: a
// quote of another kind right after it ("'password='\""), one escaped
// fewer times ("\\\"token:\\\" \"" in a text quoted once more), or in a
// text the stream quoted around the name's string, its closing quote.
bool Masker::closesEnclosing(int string, int closed, QuoteForm form, int opener)
{
    const QuoteForm value = quoteAt(m_chars, m_size, string);
    if (value.quote == 0)
        return false;
    if (string == closed && !(value == form))
        return true;
    return value.quote == '"'
        && (value.backslashes < form.backslashes
            || (value.backslashes == 0 && form.quote == '\'' && streamQuoted(opener)));
}

// After a name's string closed by the quote at chars[quote] (of the form,
// opened at opener): where the value begins (a string's prefix stays
// outside it, and before a quote that closes the text around, it is a
// word), or -1: no value.
int Masker::valueOfClosedString(int quote, QuoteForm form, int opener)
{
    const int closed = quote + form.length();
    const int value = valueAfterClosedString(quote, closed);
    if (value < 0 || value == quote)
        return value;
    const int string = value + stringPrefixLength(m_chars, m_size, value);
    if (!closesEnclosing(string, closed, form, opener))
        return string;
    return string > value ? value : -1;
}

// The end of the value that begins at from. A quoted value (quoteLength)
// ends at its closing quote, escapes skipped ("''" in single quotes is a
// quote of the value), or where its text ends without one (its line, the
// text quoted around it). A single-quoted value in a text that reads as the
// stream's quoting is read as the text inside has it, like a value quoted
// once more. Such a text may also be one logged as it is whose backslashes
// happen to read as escapes ("'C:\new\temp'"): past an escaped line end, a
// quoted value runs on to its own quote where that quote reads as a closing
// one; where none follows, or the next one opens a string ("say 'hi'"), it
// ends at that line end, and no later line is taken in. Any other value
// ends at a blank or control character, ',', ';', a quote, ')', ']', '}',
// and in a text the stream quoted at an escaped quote, line end or tab
// (escaped tabs it begins with are its own: the text may be one logged as
// it is, whose value is "\tabc"); in text logged as it is, and in a value
// that begins with a drive ("C:\new"), a backslash is a character like any
// other.
int Masker::valueEnd(int from, int *valueStart)
{
    const auto streamQuotedHere = [this, from] { return streamQuoted(from); };
    int level = 0;
    const int open = quoteLength(m_chars, m_size, from, &level);
    if (open == 0) {
        int at = from;
        while (at + 1 < m_size && m_chars[at] == '\\' && m_chars[at + 1] == 't' && streamQuotedHere())
            at += 2;
        const bool path = from + 2 < m_size && isAsciiLetter(m_chars[from]) && m_chars[from + 1] == ':'
            && m_chars[from + 2] == '\\' && !(from + 3 < m_size && m_chars[from + 3] == '\\');
        for (; at < m_size; ++at) {
            const ushort c = m_chars[at];
            if (c <= ' ' || c == ',' || c == ';' || isQuote(c) || c == ')' || c == ']' || c == '}')
                break;
            if (c == '\\' && streamQuotedHere()) {
                const ushort next = at + 1 < m_size ? m_chars[at + 1] : 0;
                if (next == '"' || (!path && (next == 'n' || next == 'r' || next == 't')))
                    break;  // an escaped quote, line end or tab
                ++at;       // any other escape, both halves in the value
            }
        }
        *valueStart = from;
        return at;
    }
    const ushort quote = m_chars[from + open - 1];
    *valueStart = from + open;
    int lineEnd = -1;  // the first escaped line end
    bool escape = false;
    for (int at = *valueStart; at < m_size;) {
        const int start = at;
        if (level < 0 && (m_chars[at] == '"' || m_chars[at] == '\\'))
            level = streamQuotedHere() ? 1 : 0;
        const int c = quotedChar(m_chars, m_size, &at, qMax(level, 0));
        if (c == kTextEnd)
            return lineEnd >= 0 ? lineEnd : start;
        if (lineEnd >= 0) {
            // Past a line end, or a path's backslash ("'C:\new\temp'"): the
            // value runs on to its quote where that quote reads as a closing
            // one (no letter or digit after it); one that opens a string
            // ("say 'hi'") means the value never closed and ends with its
            // line. A contraction's apostrophe is neither.
            if (c != quote || (quote == '\'' && isApostrophe(m_chars, m_size, at - 1)))
                continue;
            int next = at;
            const int after = quotedChar(m_chars, m_size, &next, qMax(level, 0));
            return after >= 0 && isLetterOrDigit(ushort(after)) ? lineEnd : start;
        }
        if (c == kLineEnd) {
            lineEnd = start;
        } else if (escape) {
            escape = false;
        } else if (c == '\\') {
            escape = true;
        } else if (c == quote) {
            int next = at;
            if (quote == '\'' && quotedChar(m_chars, m_size, &next, qMax(level, 0)) == '\'') {
                at = next;  // "''": a quote of the value
                continue;
            }
            return start;
        }
    }
    return lineEnd >= 0 ? lineEnd : m_size;
}

// At a "://" (colon at 'at'): the password of the URL's user-info
// ("scheme://user:pw@host"), whatever the user's name. Sets *passwordStart
// and returns its end, or returns -1 where the URL has none; sets
// *userInfoEnd to the '@' that ends the user-info (-1: none).
//
// A password written as it is may hold '@', '/', '?', '#' or a backslash,
// so the user-info runs from the authority's first ':' to the URL's last
// '@' (within kMostUserInfoTail characters past the authority's end, up to
// a blank, a control character, '"', '<' or '>', or, where the stream
// quoted the text, an escape other than "\\"). The authority ends at the
// first '/', '?', '#' or backslash. A port followed by one of those and a
// later '@' ("http://h:8080/a@b") cannot be told from a password of digits
// ("https://u:1234#5@h"): it is masked as one.
int Masker::urlPasswordEnd(int at, int *passwordStart, int *userInfoEnd)
{
    *userInfoEnd = -1;
    if (at == 0 || at + 2 >= m_size || m_chars[at + 1] != '/' || m_chars[at + 2] != '/')
        return -1;
    const ushort scheme = m_chars[at - 1];
    if (!((scheme >= 'a' && scheme <= 'z') || (scheme >= 'A' && scheme <= 'Z') || (scheme >= '0' && scheme <= '9')
          || scheme == '+' || scheme == '-' || scheme == '.'))
        return -1;
    const int authority = at + 3;
    int colon = -1;         // the authority's first ':' (none in "[::1]:80")
    int authorityEnd = -1;  // the first '/', '?', '#' or backslash
    int authorityAt = -1;   // the authority's last '@'
    int lastAt = -1;        // the URL's last '@'
    for (int i = authority; i < m_size; ++i) {
        const int here = i;
        const ushort c = m_chars[i];
        if (c <= ' ' || c == '"' || c == '<' || c == '>' || (c >= 0x7f && c <= 0x9f))
            break;
        if (authorityEnd >= 0
            && (colon < 0 || (authorityAt >= 0 && colon > authorityAt) || here - authorityEnd > kMostUserInfoTail))
            break;  // no password ("u@h:80"), or far enough
        if (c == '\\' && streamQuoted(at)) {
            if (i + 1 >= m_size || m_chars[i + 1] != '\\')
                break;  // an escaped quote or blank
            ++i;        // an escaped backslash
        }
        if (c == '/' || c == '?' || c == '#' || c == '\\') {
            if (authorityEnd < 0)
                authorityEnd = here;
        } else if (c == '@') {
            lastAt = here;
            if (authorityEnd < 0)
                authorityAt = here;
        } else if (c == ':' && colon < 0 && authorityEnd < 0 && m_chars[authority] != '[') {
            colon = here;
        }
    }
    *userInfoEnd = authorityAt;
    if (colon < 0)
        return -1;
    const int end = authorityAt > colon || (authorityAt < 0 && lastAt > colon) ? lastAt : -1;
    if (end < 0)
        return -1;
    *passwordStart = colon + 1;
    *userInfoEnd = end;
    return end;
}

int Masker::atSign(int at)
{
    // Each '=', '=>', ':' or ':=' that follows a secret's name ("password=",
    // "refresh_token: ", "\"apiKey\": ", "'token': ", "\\\"token\\\": ",
    // "'password' => ") is followed by a value; "::" and "==" are no such
    // sign, and a "://" may bring a URL's password.
    const ushort separator = m_chars[at];
    if (at + 1 < m_size && m_chars[at + 1] == separator)
        return at + 2;
    if (at > 0 && m_chars[at - 1] == separator)
        return at + 1;
    if (separator == ':') {
        int passwordStart = 0;
        int userInfoEnd = -1;
        const int passwordEnd = urlPasswordEnd(at, &passwordStart, &userInfoEnd);
        if (userInfoEnd >= 0)  // the user's name is no secret's name: its ':' is passed
            return mask(passwordStart, passwordEnd) ? passwordEnd : userInfoEnd + 1;
    }
    int nameEnd = at;
    while (nameEnd > 0 && isBlank(m_chars[nameEnd - 1]))
        --nameEnd;
    bool nameQuoted = false;
    if (nameEnd > 0 && isQuote(m_chars[nameEnd - 1])) {
        nameQuoted = true;
        --nameEnd;
        while (nameEnd > 0 && m_chars[nameEnd - 1] == '\\')
            --nameEnd;  // '\"', or '\\\"' in a text quoted once more
    }
    int nameStart = nameEnd;
    while (nameStart > 0 && isNameCharacter(m_chars[nameStart - 1]))
        --nameStart;
    if (nameEnd - nameStart < 5
        || !SecretNames::isSecretName(reinterpret_cast<const QChar *>(m_chars) + nameStart, nameEnd - nameStart))
        return at + 1;
    int from = at + 1;
    if (from < m_size && m_chars[from] == (separator == '=' ? '>' : '='))
        ++from;  // "=>", ":="
    from = skipBlanks(m_chars, m_size, from);
    // An escaped tab ("\t") where the stream quoted the text is passed
    // like a blank; a word keeps those just before it: the text may be
    // one logged as it is, whose value is "\tabc".
    int word = from;
    while (from + 1 < m_size && m_chars[from] == '\\' && m_chars[from + 1] == 't' && streamQuoted(from)) {
        from = skipBlanks(m_chars, m_size, from + 2);
        if (isBlank(m_chars[from - 1]))
            word = from;
    }
    // A sign at the end of its line: the value may stand on the next one.
    const int nextLine = lineEndPast(from);
    if (nextLine >= 0)
        from = word = skipSpace(nextLine, nullptr);
    const int afterSign = from;
    const QuoteForm quote = quoteAt(m_chars, m_size, from);
    int opener = -1;
    if (!nameQuoted && nextLine < 0 && quote.quote != 0 && nameStringOpensWith(nameStart, quote, &opener)) {
        const int value = valueOfClosedString(from, quote, opener);
        if (value < 0)
            return at + 1;
        from = value;
    }
    if (from == afterSign && quote.quote == 0)
        from = word;
    if (from >= m_size || (from == afterSign && quote.quote == 0 && nextLine >= 0 && isOperator(m_chars[from])))
        return at + 1;
    int valueStart = from;
    const int end = valueEnd(from, &valueStart);
    return mask(valueStart, end) ? end : at + 1;
}

int Masker::atDash(int at)
{
    // A secret's name written as an option ("--password x", "-Token x"):
    // at the start of a line, after a blank, an opening bracket, a comma or
    // a quote (then as a string of its own: "'--password', 'x'").
    if (at > 0) {
        const ushort before = m_chars[at - 1];
        const bool escapedBlank = at > 1 && m_chars[at - 2] == '\\'
            && (before == 't' || before == 'n' || before == 'r') && streamQuoted(at);
        if (!isBlank(before) && !isLineEnd(before) && !isQuote(before) && before != '(' && before != '['
            && before != '{' && before != ',' && !escapedBlank)
            return at + 1;
    }
    int name = at + 1;
    if (name < m_size && m_chars[name] == '-')
        ++name;
    if (name >= m_size || !isAsciiLetter(m_chars[name]))
        return name;
    int nameEnd = name;
    while (nameEnd < m_size && isNameCharacter(m_chars[nameEnd]))
        ++nameEnd;
    if (!isLetterOrDigit(m_chars[nameEnd - 1])
        || !SecretNames::isSecretName(reinterpret_cast<const QChar *>(m_chars) + name, nameEnd - name))
        return nameEnd;
    int value = -1;
    if (at > 0 && isQuote(m_chars[at - 1])) {
        const QuoteForm form{m_chars[at - 1], backslashesBefore(m_chars, at - 1)};
        if (form.backslashes == 0 || form.backslashes == 1 || form.backslashes == 3) {
            if (quoteAt(m_chars, m_size, nameEnd) == form) {
                value = valueOfClosedString(nameEnd, form, at - 1 - form.backslashes);
                if (value < 0 || value == nameEnd)
                    return nameEnd + form.length();
            }
        }
    }
    if (value < 0) {
        if (nameEnd >= m_size
            || !(isBlank(m_chars[nameEnd])
                 || (m_chars[nameEnd] == '\\' && nameEnd + 1 < m_size && m_chars[nameEnd + 1] == 't'
                     && streamQuoted(nameEnd))))
            return nameEnd;  // "--password=x" has a sign; "--password" alone nothing
        value = skipSpace(nameEnd, nullptr);
        if (value >= m_size || isOperator(m_chars[value]))
            return nameEnd;
    }
    int valueStart = value;
    const int end = valueEnd(value, &valueStart);
    return mask(valueStart, end) ? end : nameEnd;
}

} // namespace

bool SecretMask::maskIn(QString &text)
{
    Masker masker(text);
    const ushort *chars = text.utf16();
    const int size = text.size();
    for (int at = LogText::indexOfAny(chars, size, 0, '=', ':', '-'); at >= 0;) {
        const int next = chars[at] == '-' ? masker.atDash(at) : masker.atSign(at);
        at = LogText::indexOfAny(chars, size, qMax(next, at + 1), '=', ':', '-');
    }
    if (!masker.masked())
        return false;
    text = masker.result();
    return true;
}

QString SecretMask::masked(const QString &text)
{
    QString result = text;
    maskIn(result);
    return result;
}
