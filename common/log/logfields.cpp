/*
 * Appends each item to the statement's text as the debug stream writes it by default, each
 * followed by a blank: C strings as they are, integers in decimal, QStrings quoted and escaped.
 */
#include "logfields.h"
#include "logtext.h"

#include <QDebug>

#include <cstring>

LogFields &LogFields::operator<<(const char *text)
{
    // A null text adds only the blank.
    if (text) {
        const std::size_t length = std::strlen(text);
        bool ascii = true;
        for (std::size_t i = 0; i < length && ascii; ++i)
            ascii = static_cast<unsigned char>(text[i]) < 0x80;
        // Pure ASCII is taken as Latin-1 without decoding; any byte of 0x80 or above reads the
        // whole text as UTF-8.
        if (ascii)
            m_text += QLatin1String(text, int(length));
        else
            m_text += QString::fromUtf8(text, int(length));
    }
    m_text += QLatin1Char(' ');
    return *this;
}

LogFields &LogFields::operator<<(int value)
{
    return *this << qint64(value);
}

LogFields &LogFields::operator<<(qint64 value)
{
    // Room for the 19 digits of the largest magnitude and a minus sign.
    char digits[24];
    int at = int(sizeof digits);
    // In unsigned arithmetic, so the smallest value does not overflow.
    quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    // Digits fill from the end backward; -305 gives '5', '0', '3', then '-', leaving "-305". The
    // do-while writes "0" for zero.
    do {
        digits[--at] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[--at] = '-';
    m_text += QLatin1String(digits + at, int(sizeof digits) - at);
    m_text += QLatin1Char(' ');
    return *this;
}

LogFields &LogFields::operator<<(const QString &value)
{
    // Characters that need no escaping are quoted directly, skipping the stream's per-character
    // pass.
    if (LogText::isDebugPlain(value)) {
        m_text += QLatin1Char('"');
        m_text += value;
        m_text += QLatin1Char('"');
    } else {
        // The stream's own escaping, appended to the text.
        QDebug(&m_text).nospace() << value;
    }
    m_text += QLatin1Char(' ');
    return *this;
}
