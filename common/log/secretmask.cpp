#include "secretmask.h"
#include "logtext.h"
#include "secretnames.h"

#include <QVarLengthArray>

#include <algorithm>
#include <utility>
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
// more), 4 for '\\\"' (quoted once more inside that), 8 for '\\\\\\\"' (and
// once more); else 0. *level: the quoting the value's characters are read
// with (-1: not yet known).
int quoteLength(const ushort *chars, int size, int from, int *level)
{
    if (from < size && isQuote(chars[from])) {
        *level = chars[from] == '"' ? 0 : -1;
        return 1;
    }
    int backslashes = 0;
    while (from + backslashes < size && backslashes < 8 && chars[from + backslashes] == '\\')
        ++backslashes;
    if ((backslashes != 1 && backslashes != 3 && backslashes != 7) || from + backslashes >= size
        || chars[from + backslashes] != '"')
        return 0;
    *level = backslashes == 1 ? 1 : backslashes == 3 ? 2 : 3;
    return backslashes + 1;
}

// A quote as it opens or closes a string: its character and the
// backslashes written before it (0, or 1 for '\"', 3 for '\\\"', 7).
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

// Whether c may stand in a string's prefix beside an 'r' ("rb", "Rb",
// "fr", "ur", "LR").
bool isPrefixBesideR(ushort c)
{
    return (c | 0x20) == 'l' || (isStringPrefixLetter(c) && (c | 0x20) != 'r');
}

// Where a string's prefix at from is glued to a quote that opens a string
// ("b'abc'", "u'abc'", "rb\"abc\"", "f'abc'", "L\"abc\"", "u8\"abc\"",
// "@\"abc\"", "$'abc'", "$@\"abc\""): how many characters it takes; else 0.
int stringPrefixLength(const ushort *chars, int size, int from)
{
    if (from + 1 >= size)
        return 0;
    const ushort first = chars[from];
    const ushort second = chars[from + 1];
    const bool sigil = first == '$' || first == '@';
    const bool two = ((first | 0x20) == 'r' && isPrefixBesideR(second))
        || ((second | 0x20) == 'r' && isPrefixBesideR(first)) || ((first | 0x20) == 'u' && second == '8')
        || (sigil && (second == '$' || second == '@') && second != first);
    if (two && opensString(chars, size, from + 2))
        return 2;
    const bool one = sigil || isStringPrefixLetter(first) || (first | 0x20) == 'l';
    return one && opensString(chars, size, from + 1) ? 1 : 0;
}

// Where a value opens with a bracket ('(', '[', '{'), or with a '$' or '@'
// glued to one ("$(cmd)", "@{a=1}", "${VAR}"): the bracket's index; else -1.
int openingBracketAt(const ushort *chars, int size, int from)
{
    const auto opening = [&](int at) {
        return at < size && (chars[at] == '(' || chars[at] == '[' || chars[at] == '{');
    };
    if (opening(from))
        return from;
    if (from < size && (chars[from] == '$' || chars[from] == '@') && opening(from + 1))
        return from + 1;
    return -1;
}

ushort closingBracket(ushort opening)
{
    return opening == '(' ? ')' : opening == '[' ? ']' : '}';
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
    bool mask(int start, int end, bool keepMasked = true);
    int lineEndPast(int at);
    int skipSpace(int from, bool *lineEndAllowed);
    bool nameStringOpensWith(int nameStart, QuoteForm form, int *opener);
    int valueAfterClosedString(int quote, int closed);
    int valueOfClosedString(int quote, QuoteForm form, int opener);
    bool closesEnclosing(int string, int closed, QuoteForm form, int opener);
    int maskValue(int from, int holder, bool prefixRead);
    bool closesHolder(int at, QuoteForm form, int holder);
    bool holderOpensWith(int holder, QuoteForm form);
    int quotedEnd(int from, int *valueStart);
    int wordEnd(int from, int holder);
    int gluedStringEnd(int at, QuoteForm form);
    int bracketEnd(int open);
    int backquotedEnd(int open);
    int tripleQuotedEnd(int from, QuoteForm form);
    int urlPasswordEnd(int at, int *passwordStart, int *userInfoEnd);

    const QString &m_text;
    const ushort *m_chars;
    const int m_size;
    StreamRegions m_regions;
    QString m_out;
    int m_copied = 0;  // the text before this is in m_out
    // nameStringOpensWith for the name last asked about, by quote form: a
    // value's quotes ask it again and again, and each asking may read back
    // to the start of the line
    int m_holderAsked = -1;
    QVarLengthArray<std::pair<QuoteForm, bool>, 8> m_holderOpens;
};

// Replaces chars[start, end) with "***", unless keepMasked and it holds
// "***" already.
bool Masker::mask(int start, int end, bool keepMasked)
{
    if (end <= start || start < m_copied)
        return false;
    // Masked by whoever logged it: "***" on the value's first line (a
    // value may run past an escaped line end, onto a line of its own).
    int stars = 0;
    for (int at = start; keepMasked && at < end; ++at) {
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
// followed by a space (a tab may begin a string of words, as it is or
// escaped: "'\\tthe token: '"). A quote that ends a word ("users'",
// "O'Brien", "27\"") or a string before ("x=\" \" token: ") opens none.
// *opener: where the quote (its backslashes included) begins.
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
    if ((quote + 1 < m_size && m_chars[quote + 1] == ' ') || isApostrophe(m_chars, m_size, quote))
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
// same line or the next; where a word that is no string's prefix follows
// the bracket on its line ("(Get-Secret x)"), the bracket, whose inside is
// the value. -1 where another operator follows ("&&", "||", '|', ';', '<',
// '>', a closing bracket) or nothing: no value. A quote followed at once by
// a word ("\"token:\"abc") opens the value after all: quote is returned.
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
    int bracket = -1;
    if (next < m_size && (m_chars[next] == '(' || m_chars[next] == '[')) {
        bracket = next;
        const bool lineEndBefore = lineEnd;
        next = skipSpace(next + 1, &lineEnd);
        if (lineEnd != lineEndBefore)
            bracket = -1;  // the bracket ends its line: its string or word on the next
    }
    if (opensString(m_chars, m_size, next) || (next < m_size && stringPrefixLength(m_chars, m_size, next) > 0))
        return next;
    if (next >= m_size || isOperator(m_chars[next]))
        return -1;
    if (bracket >= 0)
        return bracket;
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

// The end of a value in backquotes opened at chars[open] ("`cmd`"): its
// closing backquote, or the end of its line (in a text the stream quoted,
// an escaped line end or its closing quote).
int Masker::backquotedEnd(int open)
{
    const bool stream = streamQuoted(open);
    for (int at = open + 1; at < m_size; ++at) {
        const ushort c = m_chars[at];
        if (c == '`' || isLineEnd(c) || (stream && c == '"'))
            return at;
        if (stream && c == '\\') {
            if (at + 1 < m_size && (m_chars[at + 1] == 'n' || m_chars[at + 1] == 'r'))
                return at;
            ++at;  // an escape, both halves
        }
    }
    return m_size;
}

// The end of a triple-quoted value ("\"\"\"abc\"\"\"") that begins at from
// with three double quotes of the form: where three of them close it, or
// the end of its line (the text quoted around it). Three single quotes read
// as doubled ones already ("'''abc'''" -> "'***'").
int Masker::tripleQuotedEnd(int from, QuoteForm form)
{
    int level = 0;
    quoteLength(m_chars, m_size, from, &level);
    for (int at = from + 3 * form.length(); at < m_size;) {
        const int start = at;
        const int c = quotedChar(m_chars, m_size, &at, level);
        if (c == kTextEnd || c == kLineEnd)
            return start;
        if (c == '\\') {
            quotedChar(m_chars, m_size, &at, level);  // an escape, both halves
            continue;
        }
        if (c != form.quote)
            continue;
        int next = at;
        if (quotedChar(m_chars, m_size, &next, level) == form.quote
            && quotedChar(m_chars, m_size, &next, level) == form.quote)
            return start;
    }
    return m_size;
}

// Masks the value that begins at from and returns the index past it, or
// -1 where nothing was masked. holder: where the text that holds the
// secret's name begins (the name, or the quote that opens the name's own
// string), for a quote in the value that may close that text.
//
// A value that opens with a bracket (bracketEnd) is masked inside it:
// "(***)", "$(***)"; so is one in backquotes ("`***`") or triple double
// quotes ("\"\"\"***\"\"\""). A string's prefix glued to a quote that opens
// a string ("b'abc'", "rb\"abc\"") stays before it: "b'***'" (unless
// prefixRead: the caller has read it); before a quote that closes the
// holding text it is a word ("echo 'password=b'"). A quoted value
// (quotedEnd) is masked between its quotes, and a word glued after its
// closing quote ("\"abc\"def", "\"ab\"\"cd\"") is masked too; any other
// value is a word (wordEnd).
int Masker::maskValue(int from, int holder, bool prefixRead)
{
    // A bracket's inside is masked whole, "***" in it or not: the search
    // goes on past it, never through it again.
    const int bracket = openingBracketAt(m_chars, m_size, from);
    if (bracket >= 0) {
        const int end = bracketEnd(bracket);
        return mask(bracket + 1, end, false) ? end : -1;
    }
    if (!prefixRead) {
        const int prefix = stringPrefixLength(m_chars, m_size, from);
        if (prefix > 0 && !closesHolder(from + prefix, quoteAt(m_chars, m_size, from + prefix), holder))
            from += prefix;
    }
    if (from < m_size && m_chars[from] == '`') {
        const int end = backquotedEnd(from);
        return mask(from + 1, end) ? end : -1;
    }
    int level = 0;
    const int open = quoteLength(m_chars, m_size, from, &level);
    if (open == 0) {
        const int end = wordEnd(from, holder);
        return mask(from, end) ? end : -1;
    }
    const QuoteForm opening = quoteAt(m_chars, m_size, from);
    if (opening.quote == '"' && quoteAt(m_chars, m_size, from + open) == opening
        && quoteAt(m_chars, m_size, from + 2 * open) == opening) {
        const int end = tripleQuotedEnd(from, opening);
        return mask(from + 3 * open, end) ? end : -1;
    }
    int valueStart = from;
    const int end = quotedEnd(from, &valueStart);
    // an empty string ("''abc") masks nothing, a word glued to it all the same
    const bool inside = mask(valueStart, end);
    const QuoteForm form = quoteAt(m_chars, m_size, from);
    if (!(quoteAt(m_chars, m_size, end) == form))
        return inside ? end : -1;
    const int past = end + form.length();
    if (past >= m_size || !(isLetterOrDigit(m_chars[past]) || opensString(m_chars, m_size, past)))
        return inside ? past : -1;
    const int tail = wordEnd(past, holder);
    if (tail > past && mask(past, tail))
        return tail;
    return inside ? past : -1;
}

// Whether the quote at chars[at] (of the form) closes the text that holds
// the secret's name rather than opening a string of the value: a bare '"'
// where the stream quoted the text (the item's own closing quote), or the
// closing quote of the string that holds the name (nameStringOpensWith).
bool Masker::closesHolder(int at, QuoteForm form, int holder)
{
    if (form.quote == 0)
        return false;
    if (form.quote == '"' && form.backslashes == 0 && streamQuoted(at))
        return true;
    return holder >= 0 && holderOpensWith(holder, form);
}

bool Masker::holderOpensWith(int holder, QuoteForm form)
{
    if (holder != m_holderAsked) {
        m_holderAsked = holder;
        m_holderOpens.clear();
    }
    for (const auto &asked : qAsConst(m_holderOpens)) {
        if (asked.first == form)
            return asked.second;
    }
    int opener = -1;
    const bool opens = nameStringOpensWith(holder, form, &opener);
    m_holderOpens.append({form, opens});
    return opens;
}

// The end of the quoted value (quoteLength) that begins at from: its
// closing quote, escapes skipped ("''" in single quotes is a quote of the
// value), or where its text ends without one (its line, the text quoted
// around it). *valueStart: past the opening quote. A single-quoted value
// in a text that reads as the stream's quoting is read as the text inside
// has it, like a value quoted once more. Such a text may also be one logged
// as it is whose backslashes happen to read as escapes ("'C:\new\temp'"):
// past an escaped line end, a quoted value runs on to its own quote where
// that quote reads as a closing one; where none follows, or the next one
// opens a string ("say 'hi'"), it ends at that line end, and no later line
// is taken in.
int Masker::quotedEnd(int from, int *valueStart)
{
    const auto streamQuotedHere = [this, from] { return streamQuoted(from); };
    int level = 0;
    const int open = quoteLength(m_chars, m_size, from, &level);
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

// The end of a word that begins at from: at a blank or control character,
// ',', ';', ')', ']', '}', and in a text the stream quoted at an escaped
// line end or tab; in text logged as it is, and in a word that begins with
// a drive ("C:\\new"), a backslash is a character like any other. A quote
// that closes the text holding the name ends it (closesHolder); else a
// string glued to the word ("Hx7'qWz9'", "ab\"cd\"") is part of it, and
// so is a quote between two letters or digits ("it's", "Hx7'qWz9"). Any
// other quote ends it.
int Masker::wordEnd(int from, int holder)
{
    const bool stream = streamQuoted(from);
    const bool path = from + 2 < m_size && isAsciiLetter(m_chars[from]) && m_chars[from + 1] == ':'
        && m_chars[from + 2] == '\\' && !(from + 3 < m_size && m_chars[from + 3] == '\\');
    for (int at = from; at < m_size; ++at) {
        const ushort c = m_chars[at];
        if (c <= ' ' || c == ',' || c == ';' || c == ')' || c == ']' || c == '}')
            return at;
        if (c == '\\' && stream) {
            const ushort next = at + 1 < m_size ? m_chars[at + 1] : 0;
            if (quoteAt(m_chars, m_size, at).quote == 0) {
                if (!path && (next == 'n' || next == 'r' || next == 't'))
                    return at;  // an escaped line end or tab
                ++at;           // any other escape, both halves in the value
                continue;
            }
        } else if (!isQuote(c) || (c == '\'' && isApostrophe(m_chars, m_size, at))) {
            continue;
        }
        const QuoteForm form = quoteAt(m_chars, m_size, at);
        if (closesHolder(at, form, holder))
            return at;
        const int past = gluedStringEnd(at, form);
        if (past >= 0) {
            at = past - 1;
            continue;
        }
        const int after = at + form.length();
        if (!(at > from && isLetterOrDigit(m_chars[at - 1]) && after < m_size && isLetterOrDigit(m_chars[after])))
            return at;
        at = after - 1;
    }
    return m_size;
}

// Where the quote at chars[at] (of the form), glued to a word, opens a
// string: the index past that string's closing quote; else -1. It opens
// none where what follows it ends a word (a blank: "' + name + '", ',',
// ';', a closing bracket: "', 'n'") or where the string does not close on
// its line.
int Masker::gluedStringEnd(int at, QuoteForm form)
{
    const int content = at + form.length();
    if (content >= m_size || m_chars[content] <= ' ' || m_chars[content] == ',' || m_chars[content] == ';'
        || m_chars[content] == ')' || m_chars[content] == ']' || m_chars[content] == '}' || lineEndPast(content) >= 0
        || (content + 1 < m_size && m_chars[content] == '\\' && m_chars[content + 1] == 't' && streamQuoted(at)))
        return -1;
    int valueStart = content;
    const int end = quotedEnd(at, &valueStart);
    if (end <= content || !(quoteAt(m_chars, m_size, end) == form))
        return -1;
    return end + form.length();
}

// The end of a bracketed value opened by chars[open] ('(', '[', '{'): its
// matching closing bracket on the line, brackets of every kind nested and
// strings inside read as strings ("(Get-Secret \"a)b\")"). Where it does
// not close on its line: that line's end, or the end of a text the stream
// quoted around it (a bare '"' that opens no string: one glued to a word
// before it or followed by a blank), so no later line is taken in.
int Masker::bracketEnd(int open)
{
    const bool stream = streamQuoted(open);
    std::vector<ushort> closing{closingBracket(m_chars[open])};
    for (int at = open + 1; at < m_size;) {
        const ushort c = m_chars[at];
        if (isLineEnd(c))
            return at;
        if (c == '\\' && stream) {
            const ushort next = at + 1 < m_size ? m_chars[at + 1] : 0;
            if (next == 'n' || next == 'r')
                return at;
            if (quoteAt(m_chars, m_size, at).quote == 0) {
                at += 2;  // an escape, both halves
                continue;
            }
        }
        const QuoteForm form = quoteAt(m_chars, m_size, at);
        if (form.quote != 0) {
            const bool prefixed = (at >= 1 && stringPrefixLength(m_chars, m_size, at - 1) == 1)
                || (at >= 2 && stringPrefixLength(m_chars, m_size, at - 2) == 2);
            const bool opens = (opensAfter(m_chars, at) || prefixed)
                && !(form.quote == '\'' && isApostrophe(m_chars, m_size, at));
            const bool bare = form.quote == '"' && form.backslashes == 0 && stream;
            const int content = at + form.length();
            if (bare && (!opens || content >= m_size || m_chars[content] <= ' '))
                return at;  // the end of the text the stream quoted
            if (!opens) {
                ++at;
                continue;
            }
            int valueStart = content;
            const int end = quotedEnd(at, &valueStart);
            if (!(quoteAt(m_chars, m_size, end) == form))
                return end;  // a string that does not close on its line
            at = end + form.length();
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            closing.push_back(closingBracket(c));
        } else if (c == closing.back()) {
            closing.pop_back();
            if (closing.empty())
                return at;
        }
        ++at;
    }
    return m_size;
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
    // Blanks may stand between the name and its sign, and where the stream
    // quoted the text escaped tabs ("token\\t: x").
    int nameEnd = at;
    for (;;) {
        while (nameEnd > 0 && isBlank(m_chars[nameEnd - 1]))
            --nameEnd;
        if (nameEnd < 2 || m_chars[nameEnd - 1] != 't' || backslashesBefore(m_chars, nameEnd - 1) % 2 == 0
            || !streamQuoted(nameEnd - 2))
            break;
        nameEnd -= 2;
    }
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
    // Blanks, and where the stream quoted the text escaped tabs, stand
    // before the value and stay ("token:\\t***"). A sign at the end of its
    // line: the value may stand on the next one.
    from = skipSpace(from, nullptr);
    const int nextLine = lineEndPast(from);
    if (nextLine >= 0)
        from = skipSpace(nextLine, nullptr);
    const int afterSign = from;
    const QuoteForm quote = quoteAt(m_chars, m_size, from);
    int holder = nameStart;
    if (nameQuoted && isQuote(m_chars[nameStart - 1]))
        holder = nameStart - 1 - backslashesBefore(m_chars, nameStart - 1);
    bool prefixRead = false;
    int opener = -1;
    if (!nameQuoted && nextLine < 0 && quote.quote != 0 && nameStringOpensWith(nameStart, quote, &opener)) {
        holder = opener;
        const int value = valueOfClosedString(from, quote, opener);
        if (value < 0)
            return at + 1;
        from = value;
        prefixRead = true;
    }
    if (from >= m_size || (from == afterSign && quote.quote == 0 && nextLine >= 0 && isOperator(m_chars[from])))
        return at + 1;
    const int end = maskValue(from, holder, prefixRead);
    return end >= 0 ? end : at + 1;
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
    int holder = at;
    if (at > 0 && isQuote(m_chars[at - 1])) {
        const QuoteForm form{m_chars[at - 1], backslashesBefore(m_chars, at - 1)};
        if (form.backslashes == 0 || form.backslashes == 1 || form.backslashes == 3 || form.backslashes == 7) {
            if (quoteAt(m_chars, m_size, nameEnd) == form) {
                holder = at - 1 - form.backslashes;
                value = valueOfClosedString(nameEnd, form, holder);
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
    const int end = maskValue(value, holder, holder != at);
    return end >= 0 ? end : nameEnd;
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
