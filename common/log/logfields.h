#pragma once

// The items of a statement written straight into its text, for statements
// on a hot path (a line per field of every update of a search). Each item
// comes out as the debug stream writes it in its default mode, followed by
// a blank: a text as it is, a number in decimal, a QString in double quotes
// with quotes, backslashes and unprintable characters escaped. Only these
// items can be streamed.
//
//   ACLOG_INFO_FIELDS() << "\tTitle: " << title;
//   writes what ACLOG_INFO() << "\tTitle: " << title; writes.

#include <QString>

class LogFields
{
public:
    explicit LogFields(QString &text) : m_text(text) {}

    LogFields &operator<<(const char *text);
    LogFields &operator<<(int value);
    LogFields &operator<<(qint64 value);
    LogFields &operator<<(const QString &value);

private:
    QString &m_text;
};
