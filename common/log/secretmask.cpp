#include "secretmask.h"
#include "secretnames.h"

#include <QVarLengthArray>

#include <algorithm>
#include <vector>

namespace {

bool isLineEnd(ushort c)
{
    return c == '\n' || c == '\r';
}

bool isBlank(ushort c)
{
    return c == ' ' || c == '\t';
}

bool isQuote(ushort c)
{
    return c == '"' || c == '\'';
}

bool isAsciiLetter(ushort c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isLetterOrDigit(ushort c)
{
    if (c >= 0x80)
        return QChar(c).isLetterOrNumber();
    return isAsciiLetter(c) || (c >= '0' && c <= '9');
}

bool isNameCharacter(ushort c)
{
    return isLetterOrDigit(c) || c == '_' || c == '-' || c == '.';
}

// Whether c may stand in an element's name ("Password", "ns:api-key").
bool isElementNameCharacter(ushort c)
{
    return isNameCharacter(c) || c == ':';
}

bool isUpperHexDigit(ushort c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool isOpeningBracket(ushort c)
{
    return c == '(' || c == '[' || c == '{';
}

ushort closingBracket(ushort opening)
{
    return opening == '(' ? ')' : opening == '[' ? ']' : '}';
}

// What ends a word: a blank or control character, ',', ';' or a closing
// bracket.
bool endsWord(ushort c)
{
    return c <= ' ' || c == ',' || c == ';' || c == ')' || c == ']' || c == '}';
}

// What stands where a value would, leaving nothing to mask: another
// operator, a closing bracket, a control character.
bool isOperator(ushort c)
{
    return c < ' ' || c == '&' || c == '|' || c == ';' || c == '<' || c == '>' || c == ')' || c == ']' || c == '}';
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

// Whether c may stand in a string's prefix beside an 'r' ("rb", "Rb",
// "fr", "ur", "LR").
bool isPrefixBesideR(ushort c)
{
    return (c | 0x20) == 'l' || (isStringPrefixLetter(c) && (c | 0x20) != 'r');
}

// A quote as it opens or closes a string: '"' or '\'' as it is, or '"'
// written as "\\\"" in a text quoted once more.
struct QuoteForm
{
    ushort quote = 0;
    int backslashes = 0;

    explicit operator bool() const { return quote != 0; }
    int length() const { return backslashes + 1; }
    bool operator==(const QuoteForm &other) const
    {
        return quote == other.quote && backslashes == other.backslashes;
    }
};

struct Range
{
    int start;
    int end;
};

// How deep decoded items are read inside one another ("\"{\\\"token\\\":
// ...}\""); deeper ones are read as the text around them.
constexpr int kMostDepth = 24;

// How far past the end of a URL's authority a later '@' is looked for.
constexpr int kMostUserInfoTail = 1024;

// The masking of one text: the statement's, or a QString item's decoded
// from the stream's quoting. It finds the ranges to replace with "***"; the
// text itself is not changed. The text is read once from its start, stopping
// at each '"', '=', ':', '-' and '>'; a value read is passed over, masked or
// left (where it holds "***"). An item is read both ways: decoded (by a
// Masker of its own) and as it is, by the same scan going on inside it; the
// scan then goes on past what either reading took, and reads the items that
// open in what it passed and close past it (itemsPassed). So every position
// is read a bounded number of times (once more for each item around it).
class Masker
{
public:
    Masker(const ushort *chars, int size, int depth) : m_c(chars), m_n(size), m_end(size), m_depth(depth) {}

    void run();
    const std::vector<Range> &ranges() const { return m_ranges; }

    // What a decoded item tells the text around it. Its text ends with a
    // secret's name and sign, or an option, whose value follows the item
    // (pending); certain: that name begins the item.
    bool pending = false;
    bool pendingCertain = false;

private:
    // Reads from `at`, stopping at each place a value may follow, until a
    // stop at or past `to`; returns where it stopped.
    int scan(int at, int to);
    // The scan's four stops.
    int atQuote(int at);
    int atSign(int at);
    int atDash(int at);
    int atTagEnd(int at);
    int itemsPassed(int stop, int end);
    bool mayOpenItem(int at) const;
    int itemClose(int at, bool *valid) const;

    int item(int open, int close);
    uint decodedAt(int at, int *length) const;
    void mergeRuns(std::size_t first);
    bool mayOpenValue(int quote) const;
    int closedString(int quote, bool certain, bool afterItem);
    int valueAfterClosed(int from, QuoteForm closing);
    int valueAt(int at, QuoteForm holder, bool query);
    int readValue(int at, QuoteForm holder, bool query);
    int quotedValue(int content, QuoteForm form, bool triple);

    struct Read
    {
        int c;
        int past;
        bool escaped;
    };
    Read next(int at, int level) const;
    int quotedEnd(int from, QuoteForm form, bool triple, bool *closed, int *past, bool ownEscapes = false) const;
    int bracketEnd(int open, bool *closed, bool ownEscapes = false, bool *mayBeOwn = nullptr) const;
    bool mayBeEscaped(int close, QuoteForm form) const;
    int wordEnd(int from, QuoteForm holder, bool query, bool *closed) const;
    int openingTagsEnd(int from) const;
    int urlPasswordEnd(int at, int *passwordStart, int *userInfoEnd) const;

    struct Between
    {
        int at;
        int bracket;
        bool nextLine;
    };
    Between skipBetween(int from) const;

    int lineEndLength(int at) const;
    int skipBlanks(int at) const;
    int skipSpace(int at, bool *lineEnd) const;
    int backslashesBefore(int at) const;
    QuoteForm quoteAt(int at) const;
    QuoteForm quoteEndingAt(int at) const;
    bool opensString(int at) const;
    bool opensStringAfter(int at) const;
    bool isApostrophe(int at) const;
    int stringPrefixLength(int from) const;
    int bracketAt(int at) const;
    int escapeLength(int at) const;
    bool mayHoldSecret(int from, int to) const;
    int starsFrom(int at);
    void addRange(int start, int end);

    const ushort *m_c;
    const int m_n;
    // Where reading a value stops: the text's end, or just past the first
    // "***" at or after the value's start (a value holding it is left).
    int m_end;
    const int m_depth;
    std::vector<Range> m_ranges;
    bool m_unordered = false;
    // The first "***" at or after m_starsFrom (m_n: none).
    int m_starsFrom = -1;
    int m_starsAt = -1;
    // Set by readValue: whether the value read closed (a quote or bracket
    // closed on its line, a word ended before the text did).
    bool m_valueClosed = false;
    // Past a string that holds "***" (readValue), else -1.
    int m_keptPast = -1;
    // Quotes before this open no item: they close a string of this text.
    int m_pairFrom = 0;
    // The closing quote of the item the scan is in (-1: none).
    int m_itemClose = -1;
    // Where the ranges of the item's text read as it is begin, a run in
    // order after those of its decoded reading (0: no item), and the first
    // range of that reading that may cover the next one.
    std::size_t m_runFrom = 0;
    std::size_t m_coveredBy = 0;
};

int Masker::lineEndLength(int at) const
{
    if (at >= m_n)
        return 0;
    if (m_c[at] == '\r')
        return at + 1 < m_n && m_c[at + 1] == '\n' ? 2 : 1;
    return m_c[at] == '\n' ? 1 : 0;
}

int Masker::skipBlanks(int at) const
{
    while (at < m_n && isBlank(m_c[at]))
        ++at;
    return at;
}

// Past blanks, and while *lineEnd (then cleared) one line end and the
// blanks after it.
int Masker::skipSpace(int at, bool *lineEnd) const
{
    at = skipBlanks(at);
    if (*lineEnd) {
        const int length = lineEndLength(at);
        if (length > 0) {
            *lineEnd = false;
            at = skipBlanks(at + length);
        }
    }
    return at;
}

int Masker::backslashesBefore(int at) const
{
    int run = 0;
    while (at - run > 0 && m_c[at - run - 1] == '\\')
        ++run;
    return run;
}

// The quote that opens at chars[at]: '"' or '\'', or "\\\"".
QuoteForm Masker::quoteAt(int at) const
{
    if (at < m_end && isQuote(m_c[at]))
        return {m_c[at], 0};
    if (at + 1 < m_end && m_c[at] == '\\' && m_c[at + 1] == '"')
        return {'"', 1};
    return {};
}

// The quote whose last character is chars[at] (a name's closing or opening
// quote, read backwards).
QuoteForm Masker::quoteEndingAt(int at) const
{
    if (at < 0 || !isQuote(m_c[at]))
        return {};
    return {m_c[at], m_c[at] == '"' && backslashesBefore(at) % 2 == 1 ? 1 : 0};
}

bool Masker::opensString(int at) const
{
    return quoteAt(at) || (at < m_end && m_c[at] == '`');
}

// Where a string's prefix at from is glued to a quote that opens a string
// ("b'abc'", "u'abc'", "rb\"abc\"", "f'abc'", "L\"abc\"", "u8\"abc\"",
// "@\"abc\"", "$'abc'", "$@\"abc\""): how many characters it takes; else 0.
int Masker::stringPrefixLength(int from) const
{
    if (from + 1 >= m_end)
        return 0;
    const ushort first = m_c[from];
    const ushort second = m_c[from + 1];
    const bool sigil = first == '$' || first == '@';
    const bool two = ((first | 0x20) == 'r' && isPrefixBesideR(second))
        || ((second | 0x20) == 'r' && isPrefixBesideR(first)) || ((first | 0x20) == 'u' && second == '8')
        || (sigil && (second == '$' || second == '@') && second != first);
    if (two && quoteAt(from + 2))
        return 2;
    const bool one = sigil || isStringPrefixLetter(first) || (first | 0x20) == 'l';
    return one && quoteAt(from + 1) ? 1 : 0;
}

// Whether the quote at chars[at] may open a string by what stands before
// it: nothing, or neither a letter nor a digit (after one it ends a word:
// "users'", "27\""), unless that is a string's prefix ("b'", "rb\"").
bool Masker::opensStringAfter(int at) const
{
    if (at == 0 || !isLetterOrDigit(m_c[at - 1]))
        return true;
    int letters = 0;
    while (letters < 3 && at - letters > 0 && isLetterOrDigit(m_c[at - letters - 1]))
        ++letters;
    return letters <= 2 && (at - letters == 0 || !isLetterOrDigit(m_c[at - letters - 1]))
        && stringPrefixLength(at - letters) == letters;
}

// Whether the single quote at chars[at] is the apostrophe of a contraction
// ("it's", "don't", "you're"): after a letter or digit, before one or two
// letters that end a word. Before a longer word it opens a string
// ("Hx7'qWz9'").
bool Masker::isApostrophe(int at) const
{
    if (at == 0 || !isLetterOrDigit(m_c[at - 1]))
        return false;
    int letters = 0;
    while (letters < 3 && at + 1 + letters < m_end && isLetterOrDigit(m_c[at + 1 + letters]))
        ++letters;
    return letters >= 1 && letters <= 2;
}

// The length of the stream's escape at chars[at] ("\\\"", "\\\\", "\\b",
// "\\f", "\\n", "\\r", "\\t", "\\xHH", "\\uHHHH", "\\UHHHHHHHH"), or 0.
int Masker::escapeLength(int at) const
{
    if (at + 1 >= m_n)
        return 0;
    const auto hex = [&](int count) {
        if (at + 2 + count > m_n)
            return false;
        for (int i = at + 2; i < at + 2 + count; ++i) {
            if (!isUpperHexDigit(m_c[i]))
                return false;
        }
        return true;
    };
    switch (m_c[at + 1]) {
    case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        return 2;
    case 'x':
        return hex(2) ? 4 : 0;
    case 'u':
        return hex(4) ? 6 : 0;
    case 'U':
        return hex(8) ? 10 : 0;
    default:
        return 0;
    }
}

// Where a value opens with a bracket, or with '$' or '@' glued to one
// ("$(cmd)", "@{a=1}", "${VAR}"): the bracket's index; else -1.
int Masker::bracketAt(int at) const
{
    if (isOpeningBracket(m_c[at]))
        return at;
    if ((m_c[at] == '$' || m_c[at] == '@') && at + 1 < m_end && isOpeningBracket(m_c[at + 1]))
        return at + 1;
    return -1;
}

// Whether chars[from, to) may hold a value to mask: a secret's name, or a
// URL.
bool Masker::mayHoldSecret(int from, int to) const
{
    if (SecretNames::isSecretName(reinterpret_cast<const QChar *>(m_c) + from, to - from))
        return true;
    for (int at = from; at + 2 < to; ++at) {
        if (m_c[at] == ':' && m_c[at + 1] == '/' && m_c[at + 2] == '/')
            return true;
    }
    return false;
}

// The first "***" at or after at (m_n: none). It knows the answer from
// m_starsFrom to m_starsAt, and reads no character of that stretch again
// (an item's text as it is is read after what follows the item).
int Masker::starsFrom(int at)
{
    if (m_starsFrom >= 0 && m_starsFrom <= at && at <= m_starsAt)
        return m_starsAt;
    const int known = m_starsFrom > at ? m_starsFrom : m_n;
    int found = at;
    while (found + 2 < m_n && found < known && !(m_c[found] == '*' && m_c[found + 1] == '*' && m_c[found + 2] == '*'))
        ++found;
    if (found + 2 >= m_n)
        m_starsAt = m_n;
    else if (found < known)
        m_starsAt = found;  // else from known on it is as it was
    m_starsFrom = at;
    return m_starsAt;
}

void Masker::addRange(int start, int end)
{
    if (end <= start)
        return;
    // In an item's text read as it is (its ranges in order): a range that
    // its decoded reading masked already is passed.
    while (m_coveredBy < m_runFrom && m_ranges[m_coveredBy].end < end)
        ++m_coveredBy;
    if (m_coveredBy < m_runFrom && m_ranges[m_coveredBy].start <= start)
        return;
    if (!m_ranges.empty()) {
        Range &last = m_ranges.back();
        if (m_ranges.size() == m_runFrom) {
            // the first range of an item's text read as it is (mergeRuns)
        } else if (start < last.start) {
            m_unordered = true;
        } else if (start <= last.end) {
            last.end = std::max(last.end, end);
            return;
        }
    }
    m_ranges.push_back({start, end});
}

// The next character of a value at `at`, read at a quoting level: as it
// is (0), or written with "\\\\" for a backslash and "\\\"" for a double
// quote, a bare double quote ending the text (1). A backslash and the
// character after it are read as one (escaped: that character); a
// backslash before a line end is read alone. The character is -1 where the
// line or the text ends: no value reads past a line end.
Masker::Read Masker::next(int at, int level) const
{
    const auto one = [this, level](int at) -> Read {
        if (at >= m_end || isLineEnd(m_c[at]) || (level > 0 && m_c[at] == '"'))
            return {-1, at, false};
        if (level > 0 && m_c[at] == '\\' && at + 1 < m_end && (m_c[at + 1] == '\\' || m_c[at + 1] == '"'))
            ++at;
        return {m_c[at], at + 1, false};
    };
    const Read read = one(at);
    if (read.c != '\\')
        return read;
    const Read escape = one(read.past);
    return escape.c < 0 ? read : Read{escape.c, escape.past, true};
}

// The end of the content of a quoted text that begins at from (closed by
// one quote of the form, or three where triple): where its closing quote
// begins (*closed, *past: past that quote), else where its line or the
// text ends. In single quotes "''" is a quote of the text. ownEscapes: in
// double quotes, the escapes of the languages that write a double quote
// otherwise than with a backslash are read too: "`" takes the character
// after it ("ab`\"cd", PowerShell) and "\"\"" is a quote of the text
// ("ab\"\"cd", a verbatim string; elsewhere two strings glued).
int Masker::quotedEnd(int from, QuoteForm form, bool triple, bool *closed, int *past, bool ownEscapes) const
{
    const int level = form.backslashes > 0 ? 1 : 0;
    const bool own = ownEscapes && form.quote == '"' && !triple;
    const auto isQuoteHere = [&](const Read &read) { return !read.escaped && read.c == form.quote; };
    for (int at = from;;) {
        const Read read = next(at, level);
        if (read.c < 0) {
            *closed = false;
            return at;
        }
        if (own && read.c == '`' && !read.escaped) {
            const Read escaped = next(read.past, level);
            at = escaped.c < 0 ? read.past : escaped.past;
            continue;
        }
        if (!isQuoteHere(read)) {
            at = read.past;
            continue;
        }
        int after = read.past;
        if (triple) {
            const Read second = next(after, level);
            const Read third = next(second.past, level);
            if (!isQuoteHere(second) || !isQuoteHere(third)) {
                at = read.past;
                continue;
            }
            after = third.past;
        } else if ((form.quote == '\'' || own) && isQuoteHere(next(after, level))) {
            at = next(after, level).past;  // "''": a quote of the text
            continue;
        }
        *closed = true;
        *past = after;
        return at;
    }
}

// The end of a bracketed text opened by chars[open] ('(', '[', '{'): its
// matching closing bracket on the line (*closed), brackets of every kind
// nested and strings inside read as strings ("(Get-Secret \"a)b\")"), with
// their own escapes where ownEscapes (quotedEnd); else where its line or
// the text ends. *mayBeOwn: a string inside closed at a quote that its own
// escapes may take (mayBeEscaped), so reading them may end elsewhere.
int Masker::bracketEnd(int open, bool *closed, bool ownEscapes, bool *mayBeOwn) const
{
    QVarLengthArray<ushort, 16> closing;
    closing.append(closingBracket(m_c[open]));
    for (int at = open + 1;;) {
        const Read read = next(at, 0);
        if (read.c < 0) {
            *closed = false;
            return at;
        }
        const ushort c = ushort(read.c);
        if (read.escaped) {
            at = read.past;
            continue;
        }
        if (c == '`' || (isQuote(c) && opensStringAfter(at) && !(c == '\'' && isApostrophe(at)))) {
            int past = 0;
            const int end = quotedEnd(read.past, QuoteForm{c, 0}, false, closed, &past, ownEscapes);
            if (!*closed)
                return end;
            if (mayBeOwn && mayBeEscaped(end, QuoteForm{c, 0}))
                *mayBeOwn = true;
            at = past;
            continue;
        }
        if (isOpeningBracket(c)) {
            closing.append(closingBracket(c));
        } else if (c == closing.back()) {
            closing.removeLast();
            if (closing.isEmpty()) {
                *closed = true;
                return at;
            }
        }
        at = read.past;
    }
}

// The end of a word that begins at from. It ends at a blank, a control
// character, ',', ';' or a closing bracket; in a URL's query (query) at
// '&' too; and at a quote of the holder's form (the string holding the
// name closes there), or one that opens no string (before what ends a
// word, or an empty string). A contraction's apostrophe ("it's") is part of
// it, and so is a string glued to it ("Hx7'qWz9'") or a bracket
// ("QStringLiteral(\"abc\")"); one that does not close on its line takes
// the word to that line's end. In text as it is, a backslash is a
// character of the word ("C:\\new\\pw").
int Masker::wordEnd(int from, QuoteForm holder, bool query, bool *closed) const
{
    int at = from;
    while (at < m_end) {
        const ushort c = m_c[at];
        if (endsWord(c) || (query && c == '&')) {
            *closed = true;
            return at;
        }
        if (isOpeningBracket(c)) {
            const int end = bracketEnd(at, closed);
            if (!*closed)
                return end;
            at = end + 1;
            continue;
        }
        if (c == '\\' && at + 1 < m_end && m_c[at + 1] == '\\') {
            at += 2;  // "\\\\" is one backslash: no "\\\"" starts at the second
            continue;
        }
        const QuoteForm form = quoteAt(at);
        if (!form || (form.quote == '\'' && isApostrophe(at))) {
            ++at;
            continue;
        }
        *closed = true;
        if (holder && form == holder)
            return at;
        const int content = at + form.length();
        int past = 0;
        if (content >= m_end || endsWord(m_c[content]))
            return at;  // a quote that opens no string
        const int end = quotedEnd(content, form, false, closed, &past);
        if (end == content && *closed)
            return at;  // an empty string
        if (!*closed)
            return end;
        at = past;
    }
    *closed = false;
    return at;
}

// Masks the value that begins at `at`, unless it holds "***" (masked by
// whoever logged it; a bracket's inside is masked whole all the same).
// Returns where the scan goes on: past the value, just past its "***"
// (the closing quote of a string that holds it opens no item), or at where
// there is none. holder: the quote of the string that holds the
// secret's name, if one opens right at the name.
int Masker::valueAt(int at, QuoteForm holder, bool query)
{
    if (at >= m_n)
        return at;
    const int stars = bracketAt(at) >= 0 ? m_n : starsFrom(at);
    m_end = stars < m_n ? stars + 3 : m_n;
    const std::size_t before = m_ranges.size();
    const bool unordered = m_unordered;
    const Range last = before > 0 ? m_ranges.back() : Range{0, 0};
    m_keptPast = -1;
    const int end = readValue(at, holder, query);
    const bool kept = m_end < m_n && end >= m_end;
    m_end = m_n;
    if (kept) {
        m_ranges.resize(before);
        if (before > 0)
            m_ranges.back() = last;
        m_unordered = unordered;
        m_valueClosed = false;
        m_pairFrom = std::max(m_pairFrom, m_keptPast);
        return stars + 3;
    }
    return end;
}

// The value's kinds: a bracket's inside ("(***)", "$(***)", "@{***}"),
// what stands between backquotes or triple double quotes, a quoted string
// (its prefix stays before it: "b'***'", and a word glued after it is
// masked too: "\"***\"***"), or a word.
int Masker::readValue(int at, QuoteForm holder, bool query)
{
    const int bracket = bracketAt(at);
    if (bracket >= 0) {
        // Read without the strings' own escapes and, where one may take a
        // closing quote, with them (quotedEnd): the one that runs further
        // is masked.
        bool mayBeOwn = false;
        int end = bracketEnd(bracket, &m_valueClosed, false, &mayBeOwn);
        bool closed = false;
        const int own = mayBeOwn ? bracketEnd(bracket, &closed, true) : end;
        if (own > end) {
            end = own;
            m_valueClosed = closed;
        }
        addRange(bracket + 1, end);
        return m_valueClosed ? end + 1 : end;
    }
    const int prefix = stringPrefixLength(at);
    const bool holderQuote = prefix > 0 && holder && quoteAt(at + prefix) == holder;
    if (holderQuote && mayOpenValue(at + prefix)) {
        // The prefix ends the name's string, or opens a string glued to
        // what follows ("\"secret=b\"abc\""): both are masked.
        addRange(at, at + prefix);
        return std::max(readValue(at + prefix, {}, query), at + prefix);
    }
    if (prefix > 0 && !holderQuote)
        at += prefix;
    if (m_c[at] == '`')
        return quotedValue(at + 1, QuoteForm{'`', 0}, false);
    const QuoteForm form = quoteAt(at);
    if (!form) {
        const int end = wordEnd(at, holder, query, &m_valueClosed);
        addRange(at, end);
        return end;
    }
    if (holder && form == holder) {
        m_valueClosed = true;
        return at;  // it closes the string holding the name
    }
    const int content = at + form.length();
    if (form.quote == '"' && quoteAt(content) == form && quoteAt(content + form.length()) == form)
        return quotedValue(content + 2 * form.length(), form, true);
    const int past = quotedValue(content, form, false);
    if (!m_valueClosed)
        return past;
    // A closing quote that the value's own language may escape ("ab`\"cd\"",
    // "@\"ab\"\"cd\""): the value is read on with those escapes too
    // (quotedEnd), unless that reading holds "***". What either reading
    // takes is masked: the quote and what follows it to where the other
    // reading's value ends, and the word glued after each.
    const int close = past - form.length();
    int further = past;  // past the value as the other reading takes it
    bool ownClosed = false;
    if (mayBeEscaped(close, form)) {
        int ownPast = 0;
        const int ownEnd = quotedEnd(content, form, false, &ownClosed, &ownPast, true);
        if (m_end < m_n && ownEnd >= m_end) {
            ownClosed = false;
        } else {
            addRange(close, ownEnd);
            further = ownClosed ? ownPast : ownEnd;
        }
    }
    int end = further;
    const auto gluedWord = [&](int from) {
        if (from < m_end && (isLetterOrDigit(m_c[from]) || quoteAt(from))) {
            const int tail = wordEnd(from, holder, query, &m_valueClosed);
            addRange(from, tail);
            end = std::max(end, tail);
        }
    };
    gluedWord(past);
    if (ownClosed && further > past)
        gluedWord(further);
    return end;
}

// The content of a quoted value from `content`, masked to its closing
// quote or to where its line ends; returns past the quote, or that end.
// Where it holds "***" (read as far as m_end), m_keptPast: past its closing
// quote, where it closes on its line.
int Masker::quotedValue(int content, QuoteForm form, bool triple)
{
    int past = 0;
    const int end = quotedEnd(content, form, triple, &m_valueClosed, &past);
    addRange(content, end);
    if (!m_valueClosed && end >= m_end && m_end < m_n) {
        const int bound = m_end;
        m_end = m_n;
        bool closed = false;
        quotedEnd(content, form, triple, &closed, &m_keptPast);
        if (!closed)
            m_keptPast = -1;
        m_end = bound;
    }
    return m_valueClosed ? past : end;
}

// Whether the quote that closes a double-quoted value at chars[close] may
// be one that the value's own language escapes: a backtick stands before
// it, or the same quote after it.
bool Masker::mayBeEscaped(int close, QuoteForm form) const
{
    return form.quote == '"' && ((close > 0 && m_c[close - 1] == '`') || quoteAt(close + form.length()) == form);
}

// What may stand between a name's closed string and its value: blanks, a
// comma, a concatenation ('+', '~', '.', '..'), an opening '(' or '[',
// and once a line end. at: what follows; bracket: the bracket passed, where
// it stands on the value's line (-1: none); nextLine: a line end passed.
Masker::Between Masker::skipBetween(int from) const
{
    bool lineEnd = true;
    int at = skipSpace(from, &lineEnd);
    if (at < m_n && m_c[at] == ',')
        at = skipSpace(at + 1, &lineEnd);
    if (at < m_n && (m_c[at] == '+' || m_c[at] == '~'))
        at = skipSpace(at + 1, &lineEnd);
    else if (at < m_n && m_c[at] == '.')
        at = skipSpace(at + (at + 1 < m_n && m_c[at + 1] == '.' ? 2 : 1), &lineEnd);
    int bracket = -1;
    if (at < m_n && (m_c[at] == '(' || m_c[at] == '[')) {
        const bool before = lineEnd;
        bracket = at;
        at = skipSpace(at + 1, &lineEnd);
        if (lineEnd != before)
            bracket = -1;  // the bracket ends its line: its string on the next
    }
    return {at, bracket, !lineEnd};
}

// After a name's string that closed (just before from): the value is the
// next string or word (skipBetween); on the next line only a string. Where
// a word that opens no string follows an opening bracket ("(Get-Secret
// x)"), the bracket is the value. Returns where the scan goes on, or -1
// where nothing is masked (another operator, the end of the text).
int Masker::valueAfterClosed(int from, QuoteForm closing)
{
    const Between between = skipBetween(from);
    const int at = between.at;
    if (at >= m_n)
        return -1;
    if (at == from && quoteAt(at) && !(quoteAt(at) == closing))
        return -1;  // a quote of another kind right after it closes the text around ("'\"token:\"'")
    if (opensString(at) || stringPrefixLength(at) > 0) {
        const int end = valueAt(at, {}, false);
        return end > at ? end : -1;
    }
    if (between.nextLine || isOperator(m_c[at]))
        return -1;
    const int value = between.bracket >= 0 ? between.bracket : at;
    const int end = valueAt(value, {}, false);
    return end > value ? end : -1;
}

// A quote at `quote` that may close the string holding a secret's name
// (or option) right after its sign: ("print('token:', 'abc')",
// "\"token:\" \"abc\""). Where that string surely opens at the name
// (certain), the value is the one after it (valueAfterClosed). Else the
// quote may open the value itself ("password=\"&abc\""): it is read as
// such, unless what stands from it to the next string is only what stands
// between a name's string and its value ("'Enter the token: ', 'abc'"; but
// where that string opens with a doubled quote, "'.''!abc'", it is read
// both ways), or, after an item (whose quote the stream wrote as a closing one), unless
// a blank follows it (as the stream writes the next item) or it does not
// close on its line with something inside.
int Masker::closedString(int quote, bool certain, bool afterItem)
{
    const QuoteForm form = quoteAt(quote);
    const int past = quote + form.length();
    bool after = certain;
    // The string met there may open with a doubled quote, one of the
    // value's own ("'.''!abc'", "'(''x'": what stood between is the
    // value's): the quote may open the value too.
    bool doubled = false;
    if (!after) {
        const Between between = skipBetween(past);
        after = between.nextLine ? opensString(between.at) : between.at > past && quoteAt(between.at) == form;
        doubled = after && !between.nextLine && quoteAt(between.at + form.length()) == form;
    }
    if (!after && afterItem) {
        bool closed = false;
        int end = 0;
        after = (past < m_n && isBlank(m_c[past])) || quotedEnd(past, form, false, &closed, &end) == past || !closed;
    }
    if (!after)
        return std::max(valueAt(quote, {}, false), past);
    // Glued to what follows, it may open the value as well ("\"ApiKey=\"a)b\"",
    // "\"token=\"\"\"a b\"\"\""), and before a doubled quote: what either
    // reading takes is masked.
    const int opened = mayOpenValue(quote) || doubled ? valueAt(quote, {}, false) : past;
    return std::max({valueAfterClosed(past, form), opened, past});
}

// Whether the quote at chars[quote], where it may close the string holding
// a secret's name, may open a value too: it is glued to what follows (no
// blank, comma, operator, concatenation, opening bracket or quote of
// another kind).
bool Masker::mayOpenValue(int quote) const
{
    const int past = quote + quoteAt(quote).length();
    if (past >= m_n)
        return false;
    const ushort c = m_c[past];
    return !endsWord(c) && !isOperator(c) && c != '+' && c != '~' && c != '.' && c != '(' && c != '['
        && !(isQuote(c) && c != m_c[quote]);
}

// At a "://" (colon at 'at'): the password of the URL's user-info
// ("scheme://user:pw@host"), whatever the user's name. Sets *passwordStart
// and returns its end, or returns -1 where the URL has none; sets
// *userInfoEnd to the '@' that ends the user-info (-1: none).
//
// A password written as it is may hold '@', '/', '?', '#' or a backslash,
// so the user-info runs from the authority's first ':' to the URL's last
// '@' (within kMostUserInfoTail characters past the authority's end, up to
// a blank, a control character, '"', '<' or '>'). The authority ends at the
// first '/', '?', '#' or backslash. A port followed by one of those and a
// later '@' ("http://h:8080/a@b") cannot be told from a password of digits
// ("https://u:1234#5@h"): it is masked as one.
int Masker::urlPasswordEnd(int at, int *passwordStart, int *userInfoEnd) const
{
    *userInfoEnd = -1;
    if (at == 0 || at + 2 >= m_n || m_c[at + 1] != '/' || m_c[at + 2] != '/')
        return -1;
    const ushort scheme = m_c[at - 1];
    if (!(isLetterOrDigit(scheme) || scheme == '+' || scheme == '-' || scheme == '.') || scheme >= 0x80)
        return -1;
    const int authority = at + 3;
    int colon = -1;         // the authority's first ':' (none in "[::1]:80")
    int authorityEnd = -1;  // the first '/', '?', '#' or backslash
    int authorityAt = -1;   // the authority's last '@'
    int lastAt = -1;        // the URL's last '@'
    for (int i = authority; i < m_n; ++i) {
        const ushort c = m_c[i];
        if (c <= ' ' || c == '"' || c == '<' || c == '>' || (c >= 0x7f && c <= 0x9f))
            break;
        if (authorityEnd >= 0
            && (colon < 0 || (authorityAt >= 0 && colon > authorityAt) || i - authorityEnd > kMostUserInfoTail))
            break;  // no password ("u@h:80"), or far enough
        if (c == '/' || c == '?' || c == '#' || c == '\\') {
            if (authorityEnd < 0)
                authorityEnd = i;
        } else if (c == '@') {
            lastAt = i;
            if (authorityEnd < 0)
                authorityAt = i;
        } else if (c == ':' && colon < 0 && authorityEnd < 0 && m_c[authority] != '[') {
            colon = i;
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

// Whether the double quote at chars[at] may open an item: bare, not glued
// after a letter or digit ("27\"" ends a word), and not one of a string of
// this text that an item or value closed.
bool Masker::mayOpenItem(int at) const
{
    return at >= m_pairFrom && backslashesBefore(at) % 2 == 0 && !(at > 0 && isLetterOrDigit(m_c[at - 1]))
        && m_depth < kMostDepth;
}

// The bare double quote that closes the item opened at chars[at] (-1: none
// on its line); *valid: every backslash before it starts one of the
// stream's escapes, and no control character stands there as it is.
int Masker::itemClose(int at, bool *valid) const
{
    bool escapes = true;
    int close = -1;
    for (int i = at + 1; i < m_n;) {
        const ushort c = m_c[i];
        if (c == '"') {
            close = i;
            break;
        }
        if (isLineEnd(c))
            break;
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            escapes = false;
        if (c != '\\') {
            ++i;
            continue;
        }
        const int length = escapeLength(i);
        escapes = escapes && length > 0;
        i += length > 0 ? length : 1;
    }
    if (valid)
        *valid = escapes;
    return close;
}

// A bare double quote that may open a QString item as the stream writes it
// (not glued after a letter or digit: "27\"" ends a word): the item runs to
// the next bare one on its line, which no letter, digit or quote follows. Where
// every backslash between starts one of the stream's escapes and no control
// character stands there as it is, the item is decoded, masked and its
// masked ranges taken back (item). Either way its text is read as it is too
// ("path=\"C:\\tokens\\token=abc\"": "\\t" is no tab there), and a value
// that the text as it is takes past the item's end is masked there
// ("\"password=(a\" b) c": to ')'); the scan goes on past what either
// reading took. Its closing quote opens no item.
int Masker::atQuote(int at)
{
    if (!mayOpenItem(at))
        return at + 1;
    bool valid = true;
    const int close = itemClose(at, &valid);
    if (close < 0)
        return at + 1;
    m_pairFrom = close + 1;
    if (!valid || (close + 1 < m_n && (isLetterOrDigit(m_c[close + 1]) || isQuote(m_c[close + 1]))))
        return at + 1;
    if (!mayHoldSecret(at + 1, close))
        return close + 1;
    const std::size_t first = m_ranges.size();
    const int after = item(at, close);
    m_runFrom = m_ranges.size();
    m_coveredBy = first;
    m_itemClose = close;
    const int asItIs = scan(at + 1, close + 1);
    m_itemClose = -1;
    mergeRuns(first);
    m_runFrom = 0;
    m_coveredBy = 0;
    return std::max(after, asItIs);
}

// The ranges from first on, in two runs each in order (an item's decoded
// reading, then its text as it is from m_runFrom), merged into one order
// with overlaps joined: linear, where sorting them at the end would not be.
void Masker::mergeRuns(std::size_t first)
{
    if (m_unordered || first == m_runFrom || m_runFrom == m_ranges.size())
        return;  // one run, or out of order for another reason: sorted at the end
    const auto begin = m_ranges.begin();
    std::inplace_merge(begin + std::ptrdiff_t(first), begin + std::ptrdiff_t(m_runFrom), m_ranges.end(),
                       [](const Range &a, const Range &b) { return a.start < b.start; });
    std::size_t kept = first > 0 ? first - 1 : 0;
    for (std::size_t i = kept + 1; i < m_ranges.size(); ++i) {
        if (m_ranges[i].start <= m_ranges[kept].end)
            m_ranges[kept].end = std::max(m_ranges[kept].end, m_ranges[i].end);
        else
            m_ranges[++kept] = m_ranges[i];
    }
    m_ranges.resize(kept + 1);
}

// The item between the quotes at open and close: decoded to the text it
// stands for, masked as any text, and its masked ranges taken back to the
// escapes that wrote them. Returns past the value that follows it, if its
// text ends with a name and sign (else past the item).
int Masker::item(int open, int close)
{
    // Without a backslash the item is its own text, read in place. Else it
    // is decoded; its masked ranges are taken back to the escapes by
    // walking them again beside the decoded text (a character written
    // "\\UHHHHHHHH" stands for two).
    const ushort *const content = m_c + open + 1;
    const bool escaped = std::find(content, m_c + close, ushort('\\')) != m_c + close;
    std::vector<ushort> text;
    if (escaped) {
        text.reserve(std::size_t(close - open));
        for (int at = open + 1; at < close;) {
            int length = 1;
            const uint code = decodedAt(at, &length);
            if (QChar::requiresSurrogates(code)) {
                text.push_back(QChar::highSurrogate(code));
                text.push_back(QChar::lowSurrogate(code));
            } else {
                text.push_back(ushort(code));
            }
            at += length;
        }
    }
    Masker inner(escaped ? text.data() : content, escaped ? int(text.size()) : close - open - 1, m_depth + 1);
    inner.run();
    int decoded = 0;
    int raw = open + 1;
    const auto rawAt = [&](int at) {  // asked at positions that grow
        while (escaped && raw < close) {
            int length = 1;
            const int count = QChar::requiresSurrogates(decodedAt(raw, &length)) ? 2 : 1;
            if (decoded + count > at)
                break;
            decoded += count;
            raw += length;
        }
        return escaped ? raw : open + 1 + at;
    };
    // room for the item's ranges, grown by doubling: one item of many
    // ranges takes one block, many items of few take amortized copies
    const std::size_t needed = m_ranges.size() + inner.ranges().size();
    if (needed > m_ranges.capacity())
        m_ranges.reserve(std::max(needed, 2 * m_ranges.capacity()));
    for (const Range &range : inner.ranges()) {
        const int start = rawAt(range.start);
        addRange(start, rawAt(range.end));
    }
    if (inner.pending)
        return std::max(close + 1, closedString(close, inner.pendingCertain, true));
    return close + 1;
}

// The character that the stream's escape (or a character as it is) at
// chars[at] stands for, and its length.
uint Masker::decodedAt(int at, int *length) const
{
    if (m_c[at] != '\\') {
        *length = 1;
        return m_c[at];
    }
    *length = escapeLength(at);
    const ushort kind = m_c[at + 1];
    switch (kind) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'x': case 'u': case 'U': {
        uint code = 0;
        for (int i = at + 2; i < at + *length; ++i)
            code = code * 16 + (m_c[i] <= '9' ? m_c[i] - '0' : m_c[i] - 'A' + 10);
        return code;
    }
    default:
        return kind;
    }
}

int Masker::atSign(int at)
{
    // Each '=', '=>', ':' or ':=' that follows a secret's name ("password=",
    // "refresh_token: ", "\"apiKey\": ", "'token': ", "'password' => ") is
    // followed by a value; "::" and "==" are no such sign, and a "://" may
    // bring a URL's password.
    const ushort sign = m_c[at];
    if (at + 1 < m_n && m_c[at + 1] == sign)
        return at + 2;
    if (at > 0 && m_c[at - 1] == sign)
        return at + 1;
    if (sign == ':') {
        int passwordStart = 0;
        int userInfoEnd = -1;
        const int passwordEnd = urlPasswordEnd(at, &passwordStart, &userInfoEnd);
        if (userInfoEnd >= 0) {  // the user's name is no secret's name: its ':' is passed
            if (passwordEnd < 0 || starsFrom(passwordStart) + 3 <= passwordEnd)
                return userInfoEnd + 1;
            addRange(passwordStart, passwordEnd);
            return passwordEnd;
        }
    }
    // The name, and blanks between it and its sign; a quote just before the
    // sign closes the name's own string ("\"password\": "), and so does a
    // subscript's closing bracket ("os.environ[\"API_TOKEN\"] = ",
    // "config['password'] = ", "ENV[:api_key]=").
    int nameEnd = at;
    while (nameEnd > 0 && isBlank(m_c[nameEnd - 1]))
        --nameEnd;
    const bool subscript = nameEnd > 0 && m_c[nameEnd - 1] == ']';
    if (subscript) {
        --nameEnd;
        while (nameEnd > 0 && isBlank(m_c[nameEnd - 1]))
            --nameEnd;
    }
    const QuoteForm nameQuote = quoteEndingAt(nameEnd - 1);
    if (nameQuote)
        nameEnd -= nameQuote.length();
    const bool nameClosed = nameQuote || subscript;
    int nameStart = nameEnd;
    while (nameStart > 0 && isNameCharacter(m_c[nameStart - 1]))
        --nameStart;
    if (nameEnd - nameStart < 5
        || !SecretNames::isSecretName(reinterpret_cast<const QChar *>(m_c) + nameStart, nameEnd - nameStart))
        return at + 1;
    int value = at + 1;
    if (value < m_n && m_c[value] == (sign == '=' ? '>' : '='))
        ++value;  // "=>", ":="
    value = skipBlanks(value);
    if (value >= m_n) {
        pending = !nameClosed;
        pendingCertain = nameStart == 0;
        return m_n;
    }
    // A sign that ends its line, or a backslash after it that continues the
    // line ("\"token\": \\"): only a string may stand on the next one.
    const int continued = m_c[value] == '\\' ? 1 : 0;
    const int lineEnd = lineEndLength(value + continued);
    if (lineEnd > 0) {
        const int next = skipBlanks(value + continued + lineEnd);
        if (!(opensString(next) || stringPrefixLength(next) > 0))
            return at + 1;
        return std::max(valueAt(next, {}, false), at + 1);
    }
    // The quote of a string that opens right at the name ("'token: abc'").
    const QuoteForm holder = nameClosed ? QuoteForm{} : quoteEndingAt(nameStart - 1);
    const QuoteForm quote = quoteAt(value);
    if (!nameClosed && quote)
        return closedString(value, holder == quote, value == m_itemClose);
    // In a URL's query a word ends at '&' ("?access_token=***&page=2").
    const bool query = !nameClosed && nameStart > 0 && (m_c[nameStart - 1] == '?' || m_c[nameStart - 1] == '&');
    return std::max(valueAt(value, holder, query), at + 1);
}

int Masker::atDash(int at)
{
    // A secret's name written as an option ("--password x", "-Token x"):
    // at the start of a line, after a blank (or an escaped one, "\\t"), an
    // opening bracket, a comma or a quote (then as a string of its own:
    // "'--password', 'x'").
    if (at > 0) {
        const ushort before = m_c[at - 1];
        const bool escapedBlank = at > 1 && m_c[at - 2] == '\\' && (before == 't' || before == 'n' || before == 'r');
        if (!isBlank(before) && !isLineEnd(before) && !isQuote(before) && before != '(' && before != '['
            && before != '{' && before != ',' && !escapedBlank)
            return at + 1;
    }
    int name = at + 1;
    if (name < m_n && m_c[name] == '-')
        ++name;
    if (name >= m_n || !isAsciiLetter(m_c[name]))
        return name;
    int nameEnd = name;
    while (nameEnd < m_n && isNameCharacter(m_c[nameEnd]))
        ++nameEnd;
    if (!isLetterOrDigit(m_c[nameEnd - 1])
        || !SecretNames::isSecretName(reinterpret_cast<const QChar *>(m_c) + name, nameEnd - name))
        return nameEnd;
    const QuoteForm opening = quoteEndingAt(at - 1);
    if (opening && quoteAt(nameEnd) == opening) {
        const int end = valueAfterClosed(nameEnd + opening.length(), opening);
        return end >= 0 ? end : nameEnd + opening.length();
    }
    const int value = skipBlanks(nameEnd);
    if (value >= m_n) {
        pending = true;
        pendingCertain = at == 0;
        return m_n;
    }
    if (value == nameEnd || isOperator(m_c[value]) || m_c[value] == '=' || m_c[value] == ':')
        return nameEnd;  // "--password=x", "--token := x" have a sign; "--password" alone nothing
    return std::max(valueAt(value, {}, false), nameEnd);
}

// Past the opening tags without attributes from from on ("<Value><b>"),
// else from.
int Masker::openingTagsEnd(int from) const
{
    while (from + 1 < m_n && m_c[from] == '<' && isAsciiLetter(m_c[from + 1])) {
        int end = from + 2;
        while (end < m_n && isElementNameCharacter(m_c[end]))
            ++end;
        if (end >= m_n || m_c[end] != '>')
            break;
        from = end + 1;
    }
    return from;
}

int Masker::atTagEnd(int at)
{
    // A secret's name as an element: at the '>' of its opening tag
    // ("<password>", "<ns:ApiKey>", "<Password encrypted=\"false\">"), the
    // element's text, past the opening tags of elements inside it
    // ("<Password><Value>x</Value>"), to the next '<' or the end of the
    // line. Where the tag ends its line (but for blanks), the text of the
    // elements that open the next line ("<Password>\n  <Value>x</Value>").
    // A text that holds "***" is left. The tag is read back from its '>' to
    // its '<', never past another '>' or a line end: no character is read
    // back by two stops.
    int open = at;
    while (open > 0 && m_c[open - 1] != '<' && m_c[open - 1] != '>' && !isLineEnd(m_c[open - 1]))
        --open;
    if (open == 0 || m_c[open - 1] != '<' || !isAsciiLetter(m_c[open]) || m_c[at - 1] == '/')
        return at + 1;
    int nameEnd = open;
    while (nameEnd < at && isElementNameCharacter(m_c[nameEnd]))
        ++nameEnd;
    if ((nameEnd < at && !isBlank(m_c[nameEnd]))
        || !SecretNames::isSecretName(reinterpret_cast<const QChar *>(m_c) + open, nameEnd - open))
        return at + 1;
    int from = openingTagsEnd(at + 1);
    const int blanks = skipBlanks(from);
    if (from == at + 1 && lineEndLength(blanks) > 0) {
        const int next = skipBlanks(blanks + lineEndLength(blanks));
        const int inside = openingTagsEnd(next);
        if (inside == next)
            return blanks;
        from = inside;
    }
    int end = from;
    while (end < m_n && m_c[end] != '<' && !isLineEnd(m_c[end]))
        ++end;
    if (starsFrom(from) >= end)
        addRange(from, end);
    return end;
}

int Masker::scan(int at, int to)
{
    while (at < to) {
        while (at < to && m_c[at] != '"' && m_c[at] != '=' && m_c[at] != ':' && m_c[at] != '-' && m_c[at] != '>')
            ++at;
        if (at >= to)
            break;
        const ushort c = m_c[at];
        const int next = c == '"' ? atQuote(at) : c == '-' ? atDash(at) : c == '>' ? atTagEnd(at) : atSign(at);
        at = m_itemClose < 0 ? itemsPassed(at, std::max(next, at + 1)) : std::max(next, at + 1);
    }
    return at;
}

// The stop at `stop` took the text up to `end`. An item that opens there
// and closes past it is read too ("\"password='a\" x \"password='b c\"":
// the first value, read as it is, takes "b"; the second item takes "b c"),
// and so is one that opens in what that item took, so the scan goes on
// past them all. An item that closes before `end` is passed, its quotes
// paired: the value that took it was masked (or holds "***"), and an item's
// value read as it is may run far past it (to its line's end), which
// reading every such item would do again. So every character is looked at
// once more here, and each item read still lies past the one before. An
// item's text as it is (m_itemClose) holds no quote that opens one: the
// scan around it looks through what its values took past it.
int Masker::itemsPassed(int stop, int end)
{
    const int pairFrom = m_pairFrom;
    for (int at = std::max(stop + 1, m_pairFrom);;) {
        while (at < end && m_c[at] != '"')
            ++at;
        if (at >= end)
            break;
        const int close = mayOpenItem(at) ? itemClose(at, nullptr) : -1;
        if (close < 0) {
            ++at;
            continue;
        }
        if (close < end) {
            m_pairFrom = close + 1;
            at = close + 1;
            continue;
        }
        if (!m_ranges.empty() && m_ranges.back().end > at)
            m_unordered = true;  // its ranges come before the stop's end: sorted at the end
        end = std::max(end, atQuote(at));
        at = std::max(at + 1, m_pairFrom);
    }
    // A quote that opened no item (its closing quote before a letter) pairs
    // none that the scan still reads: that one may open an item.
    m_pairFrom = std::max(pairFrom, std::min(m_pairFrom, end));
    return end;
}

void Masker::run()
{
    if (!mayHoldSecret(0, m_n))
        return;
    scan(0, m_n);
    if (m_unordered) {
        std::sort(m_ranges.begin(), m_ranges.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
        std::vector<Range> merged;
        for (const Range &range : m_ranges) {
            if (!merged.empty() && range.start <= merged.back().end)
                merged.back().end = std::max(merged.back().end, range.end);
            else
                merged.push_back(range);
        }
        m_ranges.swap(merged);
    }
}

} // namespace

bool SecretMask::maskIn(QString &text)
{
    Masker masker(text.utf16(), text.size(), 0);
    masker.run();
    const std::vector<Range> &ranges = masker.ranges();
    if (ranges.empty())
        return false;
    // The masked text is written once into a string of its final size: no
    // growing copy of a long text.
    int size = text.size();
    for (const Range &range : ranges)
        size += 3 - (range.end - range.start);
    QString out(size, Qt::Uninitialized);
    QChar *to = out.data();
    const QChar *from = text.constData();
    int copied = 0;
    for (const Range &range : ranges) {
        to = std::copy(from + copied, from + range.start, to);
        to = std::fill_n(to, 3, QLatin1Char('*'));
        copied = range.end;
    }
    std::copy(from + copied, from + text.size(), to);
    text = out;
    return true;
}

QString SecretMask::masked(const QString &text)
{
    QString result = text;
    maskIn(result);
    return result;
}
