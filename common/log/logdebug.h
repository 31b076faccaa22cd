#pragma once

// The debug stream of a log statement: it writes what QDebug writes, in the
// statement's text. A QString item whose characters QDebug would write as
// they are (LogText::isDebugPlain) goes between its quotes at once, without
// QDebug's look at each character; every other item, and every QString
// that needs escaping, goes through QDebug itself. Items that QDebug's own
// operators or the items' operators stream carry on as a QDebug, which
// writes the same text.

#include <QDebug>
#include <QString>

#include <type_traits>
#include <utility>

class LogDebug : public QDebug
{
public:
    // Writes into *text, which outlives the stream and its copies.
    explicit LogDebug(QString *text) : QDebug(text), m_text(text) {}

    LogDebug &operator<<(const QString &value);
    template <typename T, typename = std::enable_if_t<!std::is_same<std::decay_t<T>, QString>::value>>
    LogDebug &operator<<(T &&value)
    {
        static_cast<QDebug &>(*this) << std::forward<T>(value);
        return *this;
    }

    // QDebug's modes, returning this stream.
    LogDebug &space()
    {
        QDebug::space();
        return *this;
    }
    LogDebug &nospace()
    {
        QDebug::nospace();
        return *this;
    }
    LogDebug &maybeSpace()
    {
        QDebug::maybeSpace();
        return *this;
    }
    LogDebug &quote()
    {
        QDebug::quote();
        return *this;
    }
    LogDebug &noquote()
    {
        QDebug::noquote();
        return *this;
    }
    LogDebug &resetFormat()
    {
        QDebug::resetFormat();
        return *this;
    }
    LogDebug &verbosity(int level)
    {
        QDebug::verbosity(level);
        return *this;
    }
    using QDebug::verbosity;

private:
    QString *m_text;
};
