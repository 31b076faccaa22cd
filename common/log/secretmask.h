#pragma once

// The values of credentials in a log statement's text, replaced by "***".
// Every statement goes through it (Logger::maskSecrets), in whichever form
// the text takes: written as it is, or a QString item that the debug stream
// wrote between double quotes with its escapes ("\"", "\\", "\n", "\t").
//
// What is masked:
// - the value after "=", "=>", ":" or ":=" that follows a secret's name
//   (SecretNames), quoted or not: "refresh_token: abc, x" ->
//   "refresh_token: ***, x", "\"password\": \"a b\"" -> "\"password\":
//   \"***\"", "{'token' => 'abc'}" -> "{'token' => '***'}". Blanks around
//   the sign stay, escaped tabs too ("token:\\t***"). Where the sign ends
//   its line, the value may stand on the next line after blanks
//   ("\"token\":\n    \"abc\"");
// - where the string holding the name closes right after its sign, the next
//   string or word after blanks, a comma, a concatenation ('+', '.', '..',
//   '~') or an opening bracket, on the same or the next line
//   ("print(\"token:\", \"abc\")" -> "print(\"token:\", \"***\")"; nothing
//   before another operator: "echo \"token:\" && x"). Whether the string
//   closes there is read from around the name alone: the quote just before
//   the name (or the nearest one before it that opens a string of words,
//   "'Enter the token: '") and the same quote after the sign. Quotes
//   earlier on the line count for nothing ("the users' files; print(...)");
// - a secret's name written as an option ("--password", "-Token"), as a
//   word or as a string of its own ("'--password', 'abc'"): the next word
//   or string, and nothing after it;
// - the password of a URL's user-info, which may hold '@', '/', '?', '#' or
//   '\\' as they are ("https://admin:***@host"). A port followed by one of
//   those and a later '@' reads as such a password and is masked too.
//
// What a value is: a string's prefix glued to its quote stays before it
// ("b'***'", "u'***'", "rb\"***\"", "f'***'", "L\"***\"", "@\"***\"",
// "$'***'"); a value that opens with a bracket, or with '$' or '@' glued to
// one, is masked inside it to its matching bracket on the line, strings
// inside read as strings ("-Password (***)", "$(***)"), or where it does
// not close there to the end of its line; so is a value in backquotes
// ("`***`") or triple double quotes ("\"\"\"***\"\"\"").
//
// Where a value ends: a quoted one at its closing quote, escapes skipped
// ("'it\\'s'"; in single quotes "''" is a quote of the value), else at the
// end of its line; a word glued after that quote is masked too
// ("\"***\"***"). A word ends at a blank, ',', ';', ')', ']' or '}'
// ("p&ss#word" is one value), and at a quote that closes the string holding
// the name ("echo 'password=***'") or opens no string; a string glued to it
// is part of it ("Hx7'qWz9'", "QStringLiteral(\"abc\")"), and so is a
// quote between two letters or digits ("it's"). In text logged as it is a
// backslash is a character of the value ("C:\\new\\pw"). Inside a
// double-quoted text that reads as the stream's quoting, a word also ends
// at an escaped line end or tab ("\"password=abc\\nnext\"" keeps
// "\\nnext"); one that begins with a drive ("C:\\new") is read as a path
// logged as it is. A quoted value there runs past an escaped line end only
// to a quote of its own kind that reads as a closing one.
//
// A value that already holds "***" on its first line was masked by whoever
// logged it and stays. The masked text is built in one pass: the time grows
// with the length of the text.

#include <QString>

class SecretMask
{
public:
    static QString masked(const QString &text);
    // The same in place; true when something was masked.
    static bool maskIn(QString &text);
};
