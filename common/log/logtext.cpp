#include "logtext.h"

#include <atomic>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#include <smmintrin.h>
#endif

namespace {

// The most bytes made room for at once to encode a text in (three bytes a
// character beyond ASCII); longer texts go through Qt's encoder.
constexpr qint64 kMostReserved = 256 * 1024 * 1024;

// Whether the character is one a log line does not carry as it is: a
// control character but the tab (a line end too), DEL or a C1 control.
bool isControl(ushort c)
{
    return (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f);
}

// Copies the characters as bytes while all are below 0x80; returns how
// many were copied, and sets *control when one of them is a control
// character (isControl).
int copyAscii(const ushort *chars, int length, char *out, bool *control)
{
    int i = 0;
    bool found = false;
#ifdef __SSE2__
    const __m128i high = _mm_set1_epi16(short(0xff80));
    const __m128i zero = _mm_setzero_si128();
    const __m128i below = _mm_set1_epi8(0x1f);
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i del = _mm_set1_epi8(0x7f);
    __m128i seen = zero;
    // Sixteen characters at a time; the last sixteen once more in place of
    // a tail copied one by one (copying and checking again is harmless).
    const auto block = [&](int at) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + at + 8));
        const __m128i both = _mm_and_si128(_mm_or_si128(a, b), high);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(both, zero)) != 0xffff)
            return false;
        const __m128i bytes = _mm_packus_epi16(a, b);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at), bytes);
        // Unsigned: a byte minus 0x1f saturates to 0 exactly when it is
        // below 0x20.
        const __m128i low = _mm_cmpeq_epi8(_mm_subs_epu8(bytes, below), zero);
        seen = _mm_or_si128(seen, _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(bytes, tab), low),
                                               _mm_cmpeq_epi8(bytes, del)));
        return true;
    };
    while (i + 16 <= length && block(i))
        i += 16;
    if (i < length && i >= 16 && length - i < 16 && block(length - 16))
        i = length;
    found = _mm_movemask_epi8(seen) != 0;
#endif
    for (; i < length; ++i) {
        const ushort c = chars[i];
        if (c >= 0x80)
            break;
        found |= isControl(c);
        out[i] = char(c);
    }
    *control = found;
    return i;
}

bool hasControl(const ushort *chars, int length)
{
    for (int i = 0; i < length; ++i) {
        if (isControl(chars[i]))
            return true;
    }
    return false;
}

// Encodes c (not a surrogate) in UTF-8 at p; returns the end.
inline uchar *encodeChar(ushort c, uchar *p)
{
    if (c < 0x80) {
        *p++ = uchar(c);
    } else if (c < 0x800) {
        *p++ = uchar(0xc0 | (c >> 6));
        *p++ = uchar(0x80 | (c & 0x3f));
    } else {
        *p++ = uchar(0xe0 | (c >> 12));
        *p++ = uchar(0x80 | ((c >> 6) & 0x3f));
        *p++ = uchar(0x80 | (c & 0x3f));
    }
    return p;
}

// Encodes chars[from, length) one by one, up to the first surrogate.
int encodeUtf8Scalar(const ushort *chars, int from, int length, uchar **out, bool *control)
{
    uchar *p = *out;
    bool found = false;
    int i = from;
    for (; i < length; ++i) {
        const ushort c = chars[i];
        if (c >= 0xd800 && c <= 0xdfff)
            break;
        found |= isControl(c);
        p = encodeChar(c, p);
    }
    *out = p;
    *control |= found;
    return i;
}

#if defined(__SSE2__) && defined(__GNUC__)
// Eight characters below 0x800 at a time (ASCII and the alphabets of two
// bytes, Cyrillic, Greek, Hebrew, Arabic): each becomes a 16-bit lane that
// holds its UTF-8 bytes in order (one byte and a spare one for ASCII), and
// one shuffle keeps the bytes. Row m of the table (bit i set: character i is
// ASCII) says which bytes to keep, and how many there are.
struct PackTable
{
    uchar shuffle[256][16];
    uchar length[256];
};

constexpr PackTable makePackTable()
{
    PackTable table{};
    for (int m = 0; m < 256; ++m) {
        int n = 0;
        for (int i = 0; i < 8; ++i) {
            table.shuffle[m][n++] = uchar(2 * i);
            if (!(m & (1 << i)))
                table.shuffle[m][n++] = uchar(2 * i + 1);
        }
        table.length[m] = uchar(n);
        for (; n < 16; ++n)
            table.shuffle[m][n] = 0x80;  // a zero byte, past the length
    }
    return table;
}

constexpr PackTable kPackTable = makePackTable();

// encodeUtf8Scalar with blocks of eight characters below 0x800 encoded
// together. *out has room for three bytes a character, so a block's
// sixteen bytes always fit.
__attribute__((target("sse4.1"))) int encodeUtf8Sse41(const ushort *chars, int from, int length, uchar **out,
                                                      bool *control)
{
    uchar *p = *out;
    int i = from;
    const __m128i above2 = _mm_set1_epi16(short(0xf800));
    const __m128i zero = _mm_setzero_si128();
    const __m128i ascii = _mm_set1_epi16(0x80);
    const __m128i low6 = _mm_set1_epi16(0x3f);
    const __m128i marks = _mm_set1_epi16(short(0x80c0));
    const __m128i space = _mm_set1_epi16(0x20);
    const __m128i beforeDel = _mm_set1_epi16(0x7e);
    const __m128i afterC1 = _mm_set1_epi16(0xa0);
    // Below the blank (the tab too), DEL and C1; the tab is told apart
    // afterwards, where one of them was seen.
    __m128i seen = zero;
    for (; i + 8 <= length; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + i));
        if (!_mm_testz_si128(v, above2)) {
            // Three bytes or a surrogate among them: one by one.
            const int end = encodeUtf8Scalar(chars, i, i + 8, &p, control);
            if (end < i + 8) {
                i = end;  // at a surrogate
                break;
            }
            continue;
        }
        // All below 0x800 from here: signed compares are safe.
        const __m128i isAscii = _mm_cmplt_epi16(v, ascii);
        // Lane: first byte 110xxxxx, second 10xxxxxx.
        const __m128i two = _mm_or_si128(_mm_or_si128(_mm_srli_epi16(v, 6), _mm_slli_epi16(_mm_and_si128(v, low6), 8)),
                                         marks);
        const __m128i lanes = _mm_blendv_epi8(two, v, isAscii);
        const int m = _mm_movemask_epi8(_mm_packs_epi16(isAscii, zero));
        const __m128i packed = _mm_shuffle_epi8(
            lanes, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kPackTable.shuffle[m])));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), packed);
        p += kPackTable.length[m];
        seen = _mm_or_si128(seen, _mm_or_si128(_mm_cmplt_epi16(v, space), _mm_and_si128(_mm_cmpgt_epi16(v, beforeDel),
                                                                                         _mm_cmplt_epi16(v, afterC1))));
    }
    if (!_mm_testz_si128(seen, seen))
        *control |= hasControl(chars + from, i - from);
    *out = p;
    return encodeUtf8Scalar(chars, i, length, out, control);
}
#endif

// Encodes chars[from, length) in UTF-8 at *out, which has room for three
// bytes a character, up to the first surrogate (a pair, or one on its own,
// is left to Qt's encoder); returns where it stopped and moves *out past
// the bytes. Sets *control when one of the characters is a control
// character (isControl).
int encodeUtf8(const ushort *chars, int from, int length, char **out, bool *control)
{
    uchar *p = reinterpret_cast<uchar *>(*out);
    int at;
#if defined(__SSE2__) && defined(__GNUC__)
    static const bool sse41 = __builtin_cpu_supports("sse4.1");
    if (sse41)
        at = encodeUtf8Sse41(chars, from, length, &p, control);
    else
#endif
        at = encodeUtf8Scalar(chars, from, length, &p, control);
    *out = reinterpret_cast<char *>(p);
    return at;
}

// Appends the text's characters from 'from' on (not ASCII) in UTF-8, as
// QString::toUtf8 writes them; sets *control when one of them is a control
// character (isControl).
void appendRestUtf8(const QString &text, int from, QByteArray *out, bool *control)
{
    const int length = text.size();
    const int start = out->size();
    if (qint64(start) + 3 * qint64(length - from) > kMostReserved) {
        // Too long to reserve the most it can take: Qt's encoder alone.
        *control |= hasControl(text.utf16() + from, length - from);
        out->append(text.midRef(from).toUtf8());
        return;
    }
    out->resize(start + 3 * (length - from));
    char *end = out->data() + start;
    const int at = encodeUtf8(text.utf16(), from, length, &end, control);
    out->resize(int(end - out->constData()));
    if (at < length) {
        *control |= hasControl(text.utf16() + at, length - at);
        out->append(text.midRef(at).toUtf8());
    }
}

// The text with each control character escaped ("\r", "\x1b"), but a line
// end kept and followed by the indentation.
QString escaped(const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar ch : text) {
        const ushort c = ch.unicode();
        if (c == '\n') {
            out += QLatin1Char('\n');
            out += QLatin1String(LogText::kIndent);
        } else if (c == '\r') {
            out += QLatin1String("\\r");
        } else if (isControl(c)) {
            const char escape[] = {'\\', 'x', hex[c >> 4], hex[c & 0xf]};
            out += QLatin1String(escape, 4);
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace

void LogText::appendUtf8(const QString &text, QByteArray *out)
{
    const int start = out->size();
    const int length = text.size();
    out->resize(start + length);
    bool control = false;
    const int copied = copyAscii(text.utf16(), length, out->data() + start, &control);
    if (copied == length)
        return;
    out->resize(start + copied);
    appendRestUtf8(text, copied, out, &control);
}

void LogText::appendEscapedUtf8(const QString &text, QByteArray *out)
{
    const int start = out->size();
    const int length = text.size();
    out->resize(start + length);
    bool control = false;
    const int copied = copyAscii(text.utf16(), length, out->data() + start, &control);
    if (!control && copied != length) {
        out->resize(start + copied);
        appendRestUtf8(text, copied, out, &control);
    }
    if (!control)
        return;
    out->resize(start);
    appendUtf8(escaped(text), out);
}

void LogText::encodeLine(const QString &line, QByteArray *out)
{
    out->resize(0);
    appendUtf8(line, out);
    out->append('\n');
}

namespace {

// Per page of 256 characters: 0 not yet looked at, 1 every character of
// it printable (QChar::isPrint), 2 not every one. Looked at once a page, by
// whichever thread needs it first (they find the same).
std::atomic<quint8> g_printablePages[256];

bool isPrintablePage(ushort page)
{
    quint8 kind = g_printablePages[page].load(std::memory_order_relaxed);
    if (kind == 0) {
        kind = 1;
        for (uint c = uint(page) << 8, end = c + 256; c < end && kind == 1; ++c) {
            if (!QChar::isPrint(c))
                kind = 2;
        }
        g_printablePages[page].store(kind, std::memory_order_relaxed);
    }
    return kind == 1;
}

// Whether the debug stream writes the character as it is in a quoted text.
bool isDebugPlainChar(ushort c)
{
    if (c < 0x80)
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    return isPrintablePage(c >> 8) || QChar::isPrint(uint(c));
}

} // namespace

bool LogText::isDebugPlain(const QString &text)
{
    const ushort *chars = text.utf16();
    const int length = text.size();
    int i = 0;
#ifdef __SSE2__
    const __m128i nonAscii = _mm_set1_epi16(short(0xff80));
    const __m128i zero = _mm_setzero_si128();
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // The page of the last character beyond ASCII that was looked at, when
    // every character of it is printable (never page 0, which holds the
    // control characters): text in one script with ASCII between its
    // words (blanks, digits) goes eight characters at a time too.
    __m128i page = _mm_set1_epi16(0x100);
    // Whether the eight characters at 'at' are printable ASCII or of that
    // page; looks at them one by one where they are not.
    const auto eight = [&](int at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + at));
        const __m128i bytes = _mm_packus_epi16(_mm_and_si128(v, _mm_set1_epi16(0x7f)), zero);
        const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, nonAscii), zero);
        const __m128i badAscii = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpeq_epi8(bytes, del)),
                                              _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        const __m128i good = _mm_or_si128(_mm_andnot_si128(_mm_unpacklo_epi8(badAscii, badAscii), ascii),
                                          _mm_cmpeq_epi16(_mm_srli_epi16(v, 8), page));
        if (_mm_movemask_epi8(good) == 0xffff)
            return true;
        for (int j = at; j < at + 8; ++j) {
            const ushort c = chars[j];
            if (!isDebugPlainChar(c))
                return false;
            if (c >= 0x100 && isPrintablePage(c >> 8))
                page = _mm_set1_epi16(short(c >> 8));
        }
        return true;
    };
    // Sixteen characters at a time while they are printable ASCII.
    for (; i + 16 <= length; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + i + 8));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(a, b), nonAscii), zero)) == 0xffff) {
            const __m128i bytes = _mm_packus_epi16(a, b);
            const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpeq_epi8(bytes, del)),
                                             _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
            if (_mm_movemask_epi8(bad) != 0)
                return false;
        } else if (!eight(i) || !eight(i + 8)) {
            return false;
        }
    }
    if (i + 8 <= length) {
        if (!eight(i))
            return false;
        i += 8;
    }
#endif
    for (; i < length; ++i) {
        if (!isDebugPlainChar(chars[i]))
            return false;
    }
    return true;
}

int LogText::indexOfAny(const ushort *chars, int length, int from, char first, char second, char third)
{
    int i = qMax(from, 0);
#ifdef __SSE2__
    // Sixteen characters at a time, packed into bytes: a character above
    // 0xff becomes 0x00 or 0xff, none of the three (ASCII) characters. The
    // last sixteen are looked at in place of a tail one by one.
    const __m128i a = _mm_set1_epi8(first);
    const __m128i b = _mm_set1_epi8(second);
    const __m128i c = _mm_set1_epi8(third);
    const auto hits = [&](int at) {
        const __m128i bytes = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + at)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + at + 8)));
        return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, a), _mm_cmpeq_epi8(bytes, b)),
                                                       _mm_cmpeq_epi8(bytes, c))));
    };
    if (length >= 16) {
        for (; i + 16 <= length; i += 16) {
            if (const unsigned found = hits(i))
                return i + __builtin_ctz(found);
        }
        if (i >= length)
            return -1;
        const int last = length - 16;
        const unsigned found = hits(last) >> (i - last);
        return found ? i + __builtin_ctz(found) : -1;
    }
#endif
    for (; i < length; ++i) {
        if (chars[i] == ushort(uchar(first)) || chars[i] == ushort(uchar(second)) || chars[i] == ushort(uchar(third)))
            return i;
    }
    return -1;
}
