#include "logtext.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Copies the characters as bytes while all are below 0x80; returns how
// many were copied.
int copyAscii(const ushort *chars, int length, char *out)
{
    int i = 0;
#ifdef __SSE2__
    const __m128i high = _mm_set1_epi16(short(0xff80));
    for (; i + 16 <= length; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + i + 8));
        const __m128i both = _mm_and_si128(_mm_or_si128(a, b), high);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(both, _mm_setzero_si128())) != 0xffff)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < length; ++i) {
        if (chars[i] >= 0x80)
            return i;
        out[i] = char(chars[i]);
    }
    return i;
}

} // namespace

void LogText::appendUtf8(const QString &text, QByteArray *out)
{
    const int start = out->size();
    const int length = text.size();
    out->resize(start + length);
    const int copied = copyAscii(text.utf16(), length, out->data() + start);
    if (copied == length)
        return;
    out->resize(start + copied);
    out->append(text.midRef(copied).toUtf8());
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

int LogText::indexOfEither(const QString &text, int from, char16_t first, char16_t second)
{
    const ushort *chars = text.utf16();
    const int length = text.size();
    int i = qMax(from, 0);
#ifdef __SSE2__
    const __m128i a = _mm_set1_epi16(short(first));
    const __m128i b = _mm_set1_epi16(short(second));
    for (; i + 8 <= length; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + i));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(v, a), _mm_cmpeq_epi16(v, b)));
        if (hits != 0)
            return i + __builtin_ctz(unsigned(hits)) / 2;
    }
#endif
    for (; i < length; ++i) {
        if (chars[i] == first || chars[i] == second)
            return i;
    }
    return -1;
}
