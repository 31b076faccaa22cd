#include "logger.h"
#include "logtext.h"
#include "logtimestamp.h"
#include "rotatingfiledestination.h"
#include "secretnames.h"
#include "signalsafetext.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qint64 kMaxFileSize = 32768;
constexpr int kMaxBackups = 10;
constexpr qint64 kAgentCoreMaxFileSize = 1048576;
constexpr int kAgentCoreMaxBackups = 3;
// One statement writes at most this many characters of its items, so a
// huge value (a set id, a script) cannot take the logs past their
// rotation bound.
constexpr int kMaxLineCharacters = 64 * 1024;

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

bool isLetterOrDigit(ushort c)
{
    if (c >= 0x80)
        return QChar(c).isLetterOrNumber();
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isUpperHexDigit(ushort c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

int skipBlanks(const ushort *chars, int size, int from)
{
    while (from < size && isBlank(chars[from]))
        ++from;
    return from;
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

// The quoting of the text where a secret's value begins, read forward once
// from the text's start as far as the values need (nothing for a text
// without a secret's name): whether the position is inside a double-quoted
// text (the stream quotes each QString item so), inside a string quoted
// once more in it ('\"'), inside a single-quoted string (isApostrophe
// tells the quote from an apostrophe); each from the start of its line.
class Quoting
{
public:
    void advance(const ushort *chars, int size, int to);
    // The opening quote of the double-quoted text, or -1.
    int region() const { return m_region; }
    bool inInner() const { return m_inner; }
    bool inSingle() const { return m_single; }
    // The backslashes just before the position.
    int backslashes() const { return m_backslashes; }
    // Whether the position is inside a double-quoted text that reads as
    // the stream's quoting (isStreamQuoted).
    bool inStreamQuoted(const ushort *chars, int size)
    {
        if (m_region < 0)
            return false;
        if (m_checked != m_region) {
            m_checked = m_region;
            m_streamQuoted = isStreamQuoted(chars, size, m_region);
        }
        return m_streamQuoted;
    }

private:
    int m_at = 0;
    int m_region = -1;
    bool m_inner = false;
    bool m_single = false;
    int m_backslashes = 0;
    int m_checked = -1;
    bool m_streamQuoted = false;
};

void Quoting::advance(const ushort *chars, int size, int to)
{
    for (; m_at < to; ++m_at) {
        const ushort c = chars[m_at];
        if (c == '\\') {
            ++m_backslashes;
            continue;
        }
        const int run = m_backslashes;
        m_backslashes = 0;
        if (c == '\n' || c == '\r') {
            m_region = -1;
            m_inner = m_single = false;
        } else if (c == '"') {
            if (run % 2 == 0) {
                m_region = m_region < 0 ? m_at : -1;
                m_inner = m_single = false;
            } else if (run % 4 == 1) {
                m_inner = !m_inner;  // '\"', not '\\\"' (an escaped quote in there)
            }
        } else if (c == '\'') {
            if (run % 2 == 0 && !isApostrophe(chars, size, m_at))
                m_single = !m_single;
        } else if (run % 2 == 1 && (c == 'n' || c == 'r') && m_region >= 0) {
            m_inner = m_single = false;  // a line end of the quoted text
        }
    }
}

// Where the quote at chars[from] closes the string the position is in
// ("print(\"token:\", ...)"), the index past it; else -1 (it opens one).
int closingQuoteEnd(const ushort *chars, int size, int from, const Quoting &quoting)
{
    if (from >= size)
        return -1;
    const ushort c = chars[from];
    if (c == '"' && quoting.backslashes() % 2 == 0 && quoting.region() >= 0)
        return from + 1;
    if (c == '\'' && quoting.backslashes() % 2 == 0 && quoting.inSingle())
        return from + 1;
    if (c == '\\' && from + 1 < size && chars[from + 1] == '"' && quoting.backslashes() % 4 == 0 && quoting.inInner())
        return from + 2;
    return -1;
}

// Whether a string opens at chars[at]: a quote, or one escaped once ('\"'
// in a text quoted once more).
bool opensString(const ushort *chars, int size, int at)
{
    return at < size && (isQuote(chars[at]) || (chars[at] == '\\' && at + 1 < size && chars[at + 1] == '"'));
}

bool isAsciiLetter(ushort c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Past the blanks at from, and where the stream quoted the text
// (streamQuoted()), its escaped tabs ("\t").
template <typename StreamQuoted>
int skipBlanksAndTabs(const ushort *chars, int size, int from, const StreamQuoted &streamQuoted)
{
    from = skipBlanks(chars, size, from);
    while (from + 1 < size && chars[from] == '\\' && chars[from + 1] == 't' && streamQuoted())
        from = skipBlanks(chars, size, from + 2);
    return from;
}

// Where the string holding a secret's name closes right after its sign
// (quote at chars[quote], closed past it), the start of the value: the
// next string or word after blanks (escaped tabs too: skipBlanksAndTabs)
// and a comma, a concatenation ('+', '.', '..', '~') and an opening '(' or
// '['. -1 where another operator follows ("&&", "||", '|', ';', '<', '>',
// a closing bracket) or nothing: no value. A quote followed at once by a
// word ("\"token:\"abc") opens the value after all: quote is returned.
template <typename StreamQuoted>
int valueAfterClosedString(const ushort *chars, int size, int quote, int closed, const StreamQuoted &streamQuoted)
{
    int next = skipBlanksAndTabs(chars, size, closed, streamQuoted);
    if (next < size && chars[next] == ',')
        next = skipBlanksAndTabs(chars, size, next + 1, streamQuoted);
    int past = next;
    if (past < size && (chars[past] == '+' || chars[past] == '~'))
        ++past;
    else if (past < size && chars[past] == '.')
        past += past + 1 < size && chars[past + 1] == '.' ? 2 : 1;
    next = skipBlanksAndTabs(chars, size, past, streamQuoted);
    if (next < size && (chars[next] == '(' || chars[next] == '['))
        next = skipBlanksAndTabs(chars, size, next + 1, streamQuoted);
    if (opensString(chars, size, next))
        return next;
    if (next >= size)
        return -1;
    const ushort c = chars[next];
    if (c < ' ' || c == '&' || c == '|' || c == ';' || c == '<' || c == '>' || c == ')' || c == ']' || c == '}')
        return -1;
    return next == closed ? quote : next;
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
        return c == '\n' || c == '\r' ? kTextEnd : c;
    }
    int c = quotedChar(chars, size, at, level - 1);
    if (c == '"')
        return kTextEnd;
    if (c != '\\')
        return c;
    c = quotedChar(chars, size, at, level - 1);
    return level == 1 && (c == 'n' || c == 'r') ? kLineEnd : c;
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

// The end of the value that begins at from. A quoted value (quoteLength)
// ends at its closing quote, escapes skipped, or where its text ends
// without one (its line, the text quoted around it). A single-quoted value
// in a text that reads as the stream's quoting (streamQuoted()) is read as
// the text inside has it, like a value quoted once more. Such a text may
// also be one logged as it is whose backslashes happen to read as escapes
// ("'C:\new\temp'"): past an escaped line end, a quoted value runs on to
// its own quote where that quote reads as a closing one; where none
// follows, or the next one opens a string ("say 'hi'"), it ends at that
// line end, and no later line is taken in. Any other value ends at a blank or
// control character, ',', ';', a quote, ')', ']', '}', and in a text the
// stream quoted at an escaped quote ("\""), never at an escaped line end
// or tab; in text logged as it is, a backslash is a character like any
// other ("C:\new"). streamQuoted is asked only where a backslash or a
// quote makes it matter.
template <typename StreamQuoted>
int valueEnd(const ushort *chars, int size, int from, const StreamQuoted &streamQuoted, int *valueStart)
{
    int level = 0;
    const int open = quoteLength(chars, size, from, &level);
    if (open == 0) {
        int at = from;
        for (; at < size; ++at) {
            const ushort c = chars[at];
            if (c <= ' ' || c == ',' || c == ';' || isQuote(c) || c == ')' || c == ']' || c == '}')
                break;
            if (c == '\\' && streamQuoted()) {
                if (at + 1 < size && chars[at + 1] == '"')
                    break;  // an escaped quote
                ++at;       // any other escape, both halves in the value
            }
        }
        *valueStart = from;
        return at;
    }
    const ushort quote = chars[from + open - 1];
    *valueStart = from + open;
    int lineEnd = -1;  // the first escaped line end
    bool escape = false;
    for (int at = *valueStart; at < size;) {
        const int start = at;
        if (level < 0 && (chars[at] == '"' || chars[at] == '\\'))
            level = streamQuoted() ? 1 : 0;
        const int c = quotedChar(chars, size, &at, qMax(level, 0));
        if (c == kTextEnd)
            return lineEnd >= 0 ? lineEnd : start;
        if (lineEnd >= 0) {
            // Past a line end, or a path's backslash ("'C:\new\temp'"): the
            // value runs on to its quote where that quote reads as a closing
            // one (no letter or digit after it); one that opens a string
            // ("say 'hi'") means the value never closed and ends with its
            // line. A contraction's apostrophe is neither.
            if (c != quote || (quote == '\'' && isApostrophe(chars, size, at - 1)))
                continue;
            int next = at;
            const int after = quotedChar(chars, size, &next, qMax(level, 0));
            return after >= 0 && isLetterOrDigit(ushort(after)) ? lineEnd : start;
        }
        if (c == kLineEnd) {
            lineEnd = start;
        } else if (escape) {
            escape = false;
        } else if (c == '\\') {
            escape = true;
        } else if (c == quote) {
            return start;
        }
    }
    return lineEnd >= 0 ? lineEnd : size;
}

// Whether chars[from, end) is a port: one to five digits.
bool isPort(const ushort *chars, int from, int end)
{
    if (end - from < 1 || end - from > 5)
        return false;
    for (int i = from; i < end; ++i) {
        if (chars[i] < '0' || chars[i] > '9')
            return false;
    }
    return true;
}

// How far past the end of a URL's authority a later '@' is looked for.
constexpr int kMostUserInfoTail = 1024;

// At a "://" (colon at 'at'): the password of the URL's user-info
// ("scheme://user:pw@host"), whatever the user's name. Sets *passwordStart
// and returns its end, or returns -1 where the URL has none; sets
// *userInfoEnd to the '@' that ends the user-info (-1: none).
//
// A password written as it is may hold '@', '/', '?', '#' or a backslash,
// so the user-info runs from the authority's first ':' to the URL's last
// '@' (within kMostUserInfoTail characters past the authority's end, up to
// a blank, a control character, '"', '<' or '>', or, where the stream
// quoted the text (streamQuoted()), an escape other than "\\"). The
// authority ends at the first '/', '?', '#' or backslash; where it holds
// no '@', its ':' begins a port when one to five digits and that end follow
// ("http://h:8080/a@b", "https://h:8443?to=me@x"), else a password
// ("https://u:p#ss@h"). The one reading this gets wrong: a password of at
// most five digits followed at once by one of those ends
// ("https://u:1234#5@h") is taken for a port.
template <typename StreamQuoted>
int urlPasswordEnd(const ushort *chars, int size, int at, const StreamQuoted &streamQuoted, int *passwordStart,
                   int *userInfoEnd)
{
    *userInfoEnd = -1;
    if (at == 0 || at + 2 >= size || chars[at + 1] != '/' || chars[at + 2] != '/')
        return -1;
    const ushort scheme = chars[at - 1];
    if (!((scheme >= 'a' && scheme <= 'z') || (scheme >= 'A' && scheme <= 'Z') || (scheme >= '0' && scheme <= '9')
          || scheme == '+' || scheme == '-' || scheme == '.'))
        return -1;
    const int authority = at + 3;
    int colon = -1;         // the authority's first ':' (none in "[::1]:80")
    int authorityEnd = -1;  // the first '/', '?', '#' or backslash
    int authorityAt = -1;   // the authority's last '@'
    int lastAt = -1;        // the URL's last '@'
    for (int i = authority; i < size; ++i) {
        const int here = i;
        const ushort c = chars[i];
        if (c <= ' ' || c == '"' || c == '<' || c == '>' || (c >= 0x7f && c <= 0x9f))
            break;
        if (authorityEnd >= 0
            && (colon < 0 || (authorityAt >= 0 && colon > authorityAt) || here - authorityEnd > kMostUserInfoTail))
            break;  // no password ("u@h:80"), or far enough
        if (c == '\\' && streamQuoted()) {
            if (i + 1 >= size || chars[i + 1] != '\\')
                break;  // an escaped quote or blank
            ++i;        // an escaped backslash
        }
        if (c == '/' || c == '?' || c == '#' || c == '\\') {
            if (authorityEnd < 0) {
                authorityEnd = here;
                if (colon >= 0 && authorityAt < 0 && isPort(chars, colon + 1, here))
                    break;  // "host:port/", "host:port?a=b@c"
            }
        } else if (c == '@') {
            lastAt = here;
            if (authorityEnd < 0)
                authorityAt = here;
        } else if (c == ':' && colon < 0 && authorityEnd < 0 && chars[authority] != '[') {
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

} // namespace

bool Logger::maskSecretsIn(QString &text)
{
    // Each '=', '=>', ':' or ':=' that follows a secret's name ("password=",
    // "refresh_token: ", "\"apiKey\": ", "'token': ", "\\\"token\\\": ",
    // "'password' => ") is followed by a value that becomes "***", and so is
    // the password of a URL's user-info ("https://user:***@host"). Where
    // the string that holds the name closes right after the sign
    // ("print(\"token:\", \"abc\")", "echo \"password=\" x"), the value is
    // the next string or word after a comma or blanks, a concatenation or
    // an opening bracket (valueAfterClosedString). A value that already
    // holds "***" on its first line was masked by whoever logged it and
    // stays. "::" and "==" are no such sign.
    bool masked = false;
    const ushort *chars = text.utf16();
    int size = text.size();
    // The quoting is read only as far as a value needs it.
    Quoting quoting;
    const auto streamQuotedAt = [&](int position) {
        return [&quoting, &chars, &size, position] {
            quoting.advance(chars, size, position);
            return quoting.inStreamQuoted(chars, size);
        };
    };
    const auto mask = [&](int start, int end) {
        if (end <= start)
            return false;
        // Masked by whoever logged it: "***" on the value's first line (a
        // value may run past an escaped line end, onto a line of its own).
        int firstLine = start;
        while (firstLine < end && !(chars[firstLine] == '\\' && firstLine + 1 < end
                                    && (chars[firstLine + 1] == 'n' || chars[firstLine + 1] == 'r')))
            ++firstLine;
        if (QStringView(text).mid(start, firstLine - start).contains(QLatin1String("***")))
            return false;
        text.replace(start, end - start, QLatin1String("***"));
        chars = text.utf16();
        size = text.size();
        masked = true;
        return true;
    };
    for (int at = LogText::indexOfEither(chars, size, 0, '=', ':'); at >= 0;
         at = LogText::indexOfEither(chars, size, at + 1, '=', ':')) {
        const ushort separator = chars[at];
        if (at + 1 < size && chars[at + 1] == separator) {
            ++at;
            continue;
        }
        if (at > 0 && chars[at - 1] == separator)
            continue;
        if (separator == ':') {
            int passwordStart = 0;
            int userInfoEnd = -1;
            const int passwordEnd = urlPasswordEnd(chars, size, at, streamQuotedAt(at), &passwordStart, &userInfoEnd);
            if (userInfoEnd >= 0) {
                // The user's name is no secret's name: its ':' is passed.
                at = mask(passwordStart, passwordEnd) ? passwordStart + 3 : userInfoEnd;
                continue;
            }
        }
        int nameEnd = at;
        while (nameEnd > 0 && isBlank(chars[nameEnd - 1]))
            --nameEnd;
        bool nameQuoted = false;
        if (nameEnd > 0 && isQuote(chars[nameEnd - 1])) {
            nameQuoted = true;
            --nameEnd;
            while (nameEnd > 0 && chars[nameEnd - 1] == '\\')
                --nameEnd;  // '\"', or '\\\"' in a text quoted once more
        }
        int nameStart = nameEnd;
        while (nameStart > 0 && isNameCharacter(chars[nameStart - 1]))
            --nameStart;
        if (nameEnd - nameStart < 5
            || !SecretNames::isSecretName(reinterpret_cast<const QChar *>(chars) + nameStart, nameEnd - nameStart))
            continue;
        int from = at + 1;
        if (from < size && chars[from] == (separator == '=' ? '>' : '='))
            ++from;  // "=>", ":="
        from = skipBlanks(chars, size, from);
        // An escaped tab ("\t") where the stream quoted the text is passed
        // like a blank; a word keeps those just before it: the text may be
        // one logged as it is, whose value is "\tabc".
        int word = from;
        while (from + 1 < size && chars[from] == '\\' && chars[from + 1] == 't' && streamQuotedAt(from)()) {
            from = skipBlanks(chars, size, from + 2);
            if (isBlank(chars[from - 1]))
                word = from;
        }
        const int afterSign = from;
        if (!nameQuoted && from < size && (isQuote(chars[from]) || chars[from] == '\\')) {
            quoting.advance(chars, size, from);
            const int closed = closingQuoteEnd(chars, size, from, quoting);
            if (closed >= 0) {
                const int value = valueAfterClosedString(chars, size, from, closed, streamQuotedAt(closed));
                if (value < 0)
                    continue;
                if (value != from) {
                    // A string's prefix stays outside the value; before a
                    // quote that closes (the text's end), it is a word.
                    const int string = value + stringPrefixLength(chars, size, value);
                    quoting.advance(chars, size, string);
                    if (closingQuoteEnd(chars, size, string, quoting) < 0)
                        from = string;
                    else if (string > value)
                        from = value;
                    else
                        continue;  // the text around it closes too: no value
                }
            }
        }
        int level = 0;
        if (from == afterSign && quoteLength(chars, size, from, &level) == 0)
            from = word;
        int valueStart = from;
        const int end = valueEnd(chars, size, from, streamQuotedAt(from), &valueStart);
        if (mask(valueStart, end))
            at = valueStart + 2;
    }
    return masked;
}

// The loggers of the process's modules, for a crash line. One module
// installs the crash handler; the lines that batches of the other modules
// keep must not be lost with the process. Each module carries this
// function, and the dynamic linker resolves its exported name to the first
// module that defines it (the manager library a program is linked with),
// so the modules it loads share that module's list. A module outside its
// reach (loaded by a program that exports nothing) keeps a list of its own.
struct AgentLogCrashList
{
    struct Entry
    {
        std::atomic<void (*)(void *) noexcept> write;
        std::atomic<void *> logger;
    };
    Entry entries[32];
};

extern "C" __attribute__((visibility("default"))) AgentLogCrashList *agent_log_crash_list()
{
    // Trivially destructible: valid until the process ends.
    static AgentLogCrashList list;
    return &list;
}

QString Logger::maskSecrets(const QString &text)
{
    QString masked = text;
    maskSecretsIn(masked);
    return masked;
}

void Logger::makeFolderPrivate(const QByteArray &path)
{
    struct stat info {};
    if (::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && !(info.st_mode & S_IWOTH))
        ::chmod(path.constData(), 0700);
}

Logger::Logger()
{
    m_destinations.reserve(2);
    // A crash line before the first statement needs the offset too.
    LogTimestamp::utcOffsetSeconds(LogTimestamp::currentUtcMsecs());
    for (AgentLogCrashList::Entry &entry : agent_log_crash_list()->entries) {
        void *expected = nullptr;
        if (entry.logger.compare_exchange_strong(expected, this)) {
            entry.write.store(&Logger::writeKeptLines);
            break;
        }
    }
}

Logger::~Logger()
{
    for (AgentLogCrashList::Entry &entry : agent_log_crash_list()->entries) {
        void *expected = this;
        if (entry.logger.compare_exchange_strong(expected, nullptr)) {
            entry.write.store(nullptr);
            break;
        }
    }
}

Logger &Logger::instance()
{
    static Logger logger;
    return logger;
}

void Logger::setupLogFile(const QString &fileName)
{
    setupFileDestination(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tovlogs")),
                         fileName, kMaxFileSize, kMaxBackups);
}

void Logger::setupLogFile(const QString &folder, const QString &fileName)
{
    setupFileDestination(QDir(QCoreApplication::applicationDirPath()).filePath(folder), fileName,
                         kAgentCoreMaxFileSize, kAgentCoreMaxBackups);
}

void Logger::setupFileDestination(const QString &folderPath, const QString &fileName,
                                  qint64 maxFileSize, int maxBackups)
{
    if (m_setupDone)
        return;
    // A folder that cannot be made is not reported here: the file
    // destination reports the file it cannot open.
    QDir().mkpath(folderPath);
    // Root's logs are root's alone: the folder is made private even when an
    // earlier version left it open (never a shared folder such as /tmp).
    // The programs' own folder is never made private: other users' processes
    // (a procedure run in a user's session) start programs from it.
    const QString folder = QFileInfo(folderPath).canonicalFilePath();
    if (::geteuid() == 0 && folder != QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath())
        makeFolderPrivate(QFile::encodeName(folderPath));
    setLevel(Trace);
    if (!fileName.isEmpty()) {
        m_filePath = QDir(folderPath).filePath(fileName);
        addDestination(std::make_shared<RotatingFileDestination>(m_filePath, maxFileSize, maxBackups));
    }
    m_setupDone = true;
}

void Logger::addDestination(std::shared_ptr<LogDestination> destination)
{
    m_destinations.push_back(std::move(destination));
}

void Logger::write(const QString &line, int level)
{
    QMutexLocker lock(&m_mutex);
    for (const auto &destination : m_destinations)
        destination->write(line, level);
}

void Logger::writeLines(const char *utf8, const LogLineEnd *lines, std::size_t count)
{
    QMutexLocker lock(&m_mutex);
    for (const auto &destination : m_destinations)
        destination->writeLines(utf8, lines, count);
}

void LogDestination::writeLines(const char *utf8, const LogLineEnd *lines, std::size_t count)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        write(QString::fromUtf8(utf8 + start, int(lines[i].end - start - 1)), lines[i].level);
        start = lines[i].end;
    }
}

void Logger::writeKeptLines(void *logger) noexcept
{
    Logger *self = static_cast<Logger *>(logger);
    for (BatchSlot &slot : self->m_batchSlots) {
        if (!slot.taken.load(std::memory_order_acquire) || !slot.data)
            continue;
        const std::size_t size = slot.size.load(std::memory_order_acquire);
        if (size == 0)
            continue;
        for (const auto &destination : self->m_destinations)
            destination->writeFromSignalHandler(slot.data.get(), size);
    }
}

void Logger::writeFromSignalHandler(int level, const char *message) noexcept
{
    // What open batches keep comes first: it was logged before. A batch
    // being written out this moment may appear twice, never be lost.
    bool listed = false;
    for (AgentLogCrashList::Entry &entry : agent_log_crash_list()->entries) {
        void *logger = entry.logger.load(std::memory_order_acquire);
        void (*write)(void *) noexcept = entry.write.load(std::memory_order_acquire);
        if (logger && write)
            write(logger);
        listed = listed || logger == this;
    }
    if (!listed)
        writeKeptLines(this);
    char buffer[1024];
    SignalSafeText line(buffer, sizeof buffer - 1);
    if (m_includeLevel)
        line.append(tagText(level)).append(" ");
    if (m_includeTimestamp) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const long long msecs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000
            + static_cast<long long>(LogTimestamp::lastUtcOffsetSeconds()) * 1000;
        line.appendTimestamp(msecs).append(" ");
    }
    line.append(message).append(" ");
    // The spare byte keeps room for the line end even when the text was cut.
    buffer[line.size()] = '\n';
    for (const auto &destination : m_destinations)
        destination->writeFromSignalHandler(buffer, line.size() + 1);
}

const char *Logger::tagText(int level)
{
    switch (level) {
    case Trace: return "[TRACE]";
    case Debug: return "[DEBUG]";
    case Info: return "[INFO] ";
    case Warn: return "[WARN] ";
    case Error: return "[ERROR]";
    case Fatal: return "[FATAL]";
    case Off: return "";
    default: return "[INFO] ";
    }
}

QString Logger::tag(int level)
{
    return QString::fromLatin1(tagText(level));
}

namespace {

// The batch open on this thread for this module's logger, if any.
thread_local LogBatch *t_batch = nullptr;

} // namespace

LogBatch::LogBatch()
{
    if (t_batch)
        return;  // the outer batch keeps the lines
    t_batch = this;
    m_owner = true;
    Logger &logger = Logger::instance();
    for (Logger::BatchSlot &slot : logger.m_batchSlots) {
        bool expected = false;
        if (slot.taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            if (!slot.data)
                slot.data.reset(new char[Logger::kBatchBytes]);
            m_slot = &slot;
            break;
        }
    }
}

LogBatch::~LogBatch()
{
    if (!m_owner)
        return;
    flush();
    t_batch = nullptr;
    if (m_slot)
        m_slot->taken.store(false, std::memory_order_release);
}

void LogBatch::flush()
{
    if (!m_slot || m_slot->lines.empty())
        return;
    Logger::instance().writeLines(m_slot->data.get(), m_slot->lines.data(), m_slot->lines.size());
    m_slot->lines.clear();
    m_slot->size.store(0, std::memory_order_release);
}

bool LogBatch::add(const QByteArray &line, int level)
{
    const std::size_t size = std::size_t(line.size());
    if (m_slot->size.load(std::memory_order_relaxed) + size > Logger::kBatchBytes)
        flush();
    if (size > Logger::kBatchBytes)
        return false;  // a line this long goes on its own
    const std::size_t at = m_slot->size.load(std::memory_order_relaxed);
    std::memcpy(m_slot->data.get() + at, line.constData(), size);
    m_slot->lines.push_back({at + size, level});
    // Published after the bytes: a signal handler reads whole lines only.
    m_slot->size.store(at + size, std::memory_order_release);
    return true;
}

namespace {

// The statement text and stream of a thread, and the text and bytes its
// lines are finished in.
struct ThreadStream
{
    // Reserved, so the bytes keep their allocation from line to line (a
    // QByteArray resized to nothing lets it go otherwise).
    ThreadStream() { bytes.reserve(1024); }

    QString text;
    LogDebug debug{&text};
    QString line;
    QByteArray bytes;
    bool inUse = false;
};

// Plain values, usable until the thread is gone: a statement of a static
// destructor runs after the thread's own objects have been destroyed.
thread_local ThreadStream *t_stream = nullptr;
thread_local bool t_streamGone = false;

struct ThreadStreamOwner
{
    ~ThreadStreamOwner()
    {
        delete t_stream;
        t_stream = nullptr;
        t_streamGone = true;
    }
};

// The thread's stream, or null when it is in use by an outer statement or
// already destroyed.
ThreadStream *freeThreadStream()
{
    if (!t_stream && !t_streamGone) {
        thread_local ThreadStreamOwner owner;
        t_stream = new ThreadStream;
    }
    return t_stream && !t_stream->inUse ? t_stream : nullptr;
}

} // namespace

LogLine::LogLine(int level)
    : m_level(level),
      m_shared(freeThreadStream() != nullptr),
      m_debug(m_shared ? t_stream->debug : LogDebug(&m_own))
{
    if (m_shared) {
        t_stream->inUse = true;
        t_stream->text.resize(0);
        m_debug.resetFormat();
    }
}

QString &LogLine::sharedText()
{
    return t_stream->text;
}

LogLine::LogLine(int level, const QByteArray &prefix) : LogLine(level)
{
    QString &text = m_shared ? t_stream->text : m_own;
    text += QLatin1String(prefix.constData(), prefix.size());
    text += QLatin1Char(' ');
}

LogLine::~LogLine()
{
    Logger &logger = Logger::instance();
    // The statement's text is its own: cut and masked in place.
    QString &text = m_shared ? t_stream->text : m_own;
    const int fullSize = text.size();
    const bool cut = fullSize > kMaxLineCharacters;
    if (cut)
        text.truncate(kMaxLineCharacters);
    Logger::maskSecretsIn(text);
    if (cut)
        text += QStringLiteral(" [... cut: %1 characters in all]").arg(fullSize);
    char stamp[LogTimestamp::kMaxLength];
    std::size_t stampLength = 0;
    if (logger.m_includeTimestamp)
        stampLength = LogTimestamp::format(LogTimestamp::currentUtcMsecs(), stamp);

    // The line is made in UTF-8 at once, in the thread's bytes.
    QByteArray ownBytes;
    QByteArray &bytes = m_shared ? t_stream->bytes : ownBytes;
    bytes.resize(0);
    if (logger.m_includeLevel) {
        bytes += Logger::tagText(m_level);
        bytes += ' ';
    }
    if (logger.m_includeTimestamp) {
        bytes.append(stamp, int(stampLength));
        bytes += ' ';
    }
    // Text from outside (a procedure's output, a server's identifiers)
    // cannot start a line of its own nor steer a terminal.
    LogText::appendEscapedUtf8(text, &bytes);
    bytes += '\n';
    if (!t_batch || !t_batch->keeps() || !t_batch->add(bytes, m_level)) {
        if (t_batch)
            t_batch->flush();  // what it keeps came first
        const LogLineEnd end{std::size_t(bytes.size()), m_level};
        logger.writeLines(bytes.constData(), &end, 1);
    }
    if (m_shared)
        t_stream->inUse = false;
}
