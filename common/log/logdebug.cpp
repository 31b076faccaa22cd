#include "logdebug.h"
#include "logtext.h"

LogDebug &LogDebug::operator<<(const QString &value)
{
    // QDebug tells whether it quotes only by writing the quote: exactly one
    // character when it does and no field width pads it (its quoting of a
    // QString ignores the field width).
    const int before = m_text->size();
    QDebug::maybeQuote('"');
    if (m_text->size() == before + 1 && LogText::isDebugPlain(value)) {
        m_text->append(value);
        m_text->append(QLatin1Char('"'));
        QDebug::maybeSpace();
        return *this;
    }
    m_text->truncate(before);
    static_cast<QDebug &>(*this) << value;
    return *this;
}
