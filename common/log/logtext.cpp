#include "logtext.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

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
    out->append(text.midRef(copied).toUtf8());
}

void LogText::appendEscapedUtf8(const QString &text, QByteArray *out)
{
    const int start = out->size();
    const int length = text.size();
    out->resize(start + length);
    const ushort *chars = text.utf16();
    bool control = false;
    const int copied = copyAscii(chars, length, out->data() + start, &control);
    if (!control && (copied == length || !hasControl(chars + copied, length - copied))) {
        if (copied != length) {
            out->resize(start + copied);
            out->append(text.midRef(copied).toUtf8());
        }
        return;
    }
    out->resize(start);
    appendUtf8(escaped(text), out);
}

void LogText::encodeLine(const QString &line, QByteArray *out)
{
    out->resize(0);
    appendUtf8(line, out);
    out->append('\n');
}

bool LogText::isPlainPrintable(const QString &text)
{
    const ushort *chars = text.utf16();
    const int length = text.size();
    int i = 0;
#ifdef __SSE2__
    // Signed compares: characters from 0x8000 count as below 0x20.
    const __m128i low = _mm_set1_epi16(0x20);
    const __m128i high = _mm_set1_epi16(0x7e);
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    for (; i + 8 <= length; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + i));
        const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(v, low), _mm_cmpgt_epi16(v, high)),
                                         _mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, backslash)));
        if (_mm_movemask_epi8(bad) != 0)
            return false;
    }
#endif
    for (; i < length; ++i) {
        const ushort c = chars[i];
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            return false;
    }
    return true;
}

int LogText::indexOfEither(const ushort *chars, int length, int from, char first, char second)
{
    int i = qMax(from, 0);
#ifdef __SSE2__
    // Sixteen characters at a time, packed into bytes: a character above
    // 0xff becomes 0x00 or 0xff, neither of the two (ASCII) characters. The
    // last sixteen are looked at in place of a tail one by one.
    const __m128i a = _mm_set1_epi8(first);
    const __m128i b = _mm_set1_epi8(second);
    const auto hits = [&](int at) {
        const __m128i bytes = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + at)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + at + 8)));
        return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, a), _mm_cmpeq_epi8(bytes, b))));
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
        if (chars[i] == ushort(uchar(first)) || chars[i] == ushort(uchar(second)))
            return i;
    }
    return -1;
}
