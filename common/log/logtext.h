#pragma once

#include <QByteArray>
#include <QString>

// The bytes of finished log lines as files hold them.
class LogText
{
public:
    // Appends the text in UTF-8 to *out. Plain ASCII, what most lines are,
    // is copied without the encoder; *out keeps its allocation when it is
    // reused from line to line.
    static void appendUtf8(const QString &text, QByteArray *out);
    // The line in UTF-8 followed by '\n', in place of what *out held.
    static void encodeLine(const QString &line, QByteArray *out);

    // Whether the text is printable ASCII (0x20 to 0x7e) without '"' and
    // '\\': what the debug stream writes unescaped between its quotes.
    static bool isPlainPrintable(const QString &text);
    // The index of the first of the two characters at or after from, or -1.
    static int indexOfEither(const QString &text, int from, char16_t first, char16_t second);
};
