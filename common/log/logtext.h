#pragma once

#include <QByteArray>
#include <QString>

// The bytes of finished log lines as files hold them.
class LogText
{
public:
    // Appends the text in UTF-8 to *out, the bytes QString::toUtf8 makes.
    // Plain ASCII, what most lines are, is copied; characters below 0x800
    // (Cyrillic and the like) are encoded eight at a time where the
    // processor can; only text from a surrogate on goes through Qt's
    // encoder.
    static void appendUtf8(const QString &text, QByteArray *out);
    // appendUtf8 with each character that a log line does not carry as it
    // is escaped ("\r", "\x1b"): a control character but the tab, DEL or a
    // C1 control (0x7f to 0x9f). A line end is kept and followed by
    // kIndent, so every line of a log file that does not begin with a
    // blank is one the logger began. Text without such characters costs
    // what appendUtf8 costs.
    static void appendEscapedUtf8(const QString &text, QByteArray *out);
    static constexpr char kIndent[] = "    ";

    // The line in UTF-8 followed by '\n', in place of what *out held.
    static void encodeLine(const QString &line, QByteArray *out);

    // Whether the debug stream writes the text as it is between its quotes:
    // no '"', no '\\' and only characters that QChar::isPrint calls
    // printable (so no surrogates: QDebug looks at a pair on its own).
    static bool isDebugPlain(const QString &text);
    // The index of the first of the three ASCII characters in chars[from,
    // length), or -1.
    static int indexOfAny(const ushort *chars, int length, int from, char first, char second, char third);
};
