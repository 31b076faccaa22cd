#pragma once

// The values of credentials in a log statement's text, replaced by "***".
// Every statement goes through it (Logger::maskSecrets).
//
// What it keeps, for any text:
// - every line end ("\n", "\r\n", "\r") and every line but a value's own;
// - the text before a secret's name; where a value ends is decided from the
//   name on, never from what stands earlier on the line;
// - a value that already holds "***" (masked by whoever logged it);
// - the time: it grows with the length of the text (no character is read
//   more than a bounded number of times).
//
// A span read two ways is masked by both: a double-quoted text whose
// backslashes all start one of the stream's escapes ("\\\"", "\\\\", "\\n",
// "\\t", "\\uHHHH", ...) may be a QString item as the debug stream wrote it
// ("\\n" a line end, "\\t" a blank) or text that only looks like one
// ("path=\"C:\\tokens\\token=abc\"", where "\\t" is no tab). What either
// reading takes for a value is masked: an item is one line of the log
// file, so a value may run past its "\\n", never past a real line end. Where
// a quote may close the string that holds a secret's name or open the
// value, and is glued to what follows, both readings are masked too
// ("\"ApiKey=\"a)b\"", "\"secret=b\"abc\"").
//
// What is masked:
// - the value after "=", "=>", ":" or ":=" that follows a secret's name
//   (SecretNames), quoted or not: "refresh_token: abc, x" ->
//   "refresh_token: ***, x", "\"password\": \"a b\"" -> "\"password\":
//   \"***\"", "{'token' => 'abc'}" -> "{'token' => '***'}". The name may
//   stand in a subscript ("os.environ[\"API_TOKEN\"] = \"***\"",
//   "config['password'] = '***'") or be a property ("$cfg.Password = ***").
//   Blanks around the sign stay. Where the sign ends its line (or a
//   backslash after it continues the line), a string that opens the next
//   line is the value ("\"token\":\n    \"abc\""); a bare word there is
//   none;
// - where the string holding the name closes right after its sign, the
//   next string or word after blanks, a comma, a concatenation ('+', '.',
//   '..', '~') or an opening bracket, on the same line or, a string, on the
//   next ("print(\"token:\", \"abc\")" -> "print(\"token:\", \"***\")";
//   nothing before another operator: "echo \"token:\" && x"). A quote after
//   the sign closes that string where the string opens at the name
//   ("'token:'"), or where only such separators stand between it and the
//   next quote ("'Enter the token: ', 'abc'"); else it opens the value
//   ("password=\"&abc\""). Where that next quote is doubled, it may be a
//   quote of the value ("$Token = '.''abc'"): both are masked;
// - a secret's name written as an option ("--password", "-Token"), as a
//   word or as a string of its own ("'--password', 'abc'"): the next word
//   or string, or the value after a sign ("--token := abc");
// - the password of a URL's user-info, which may hold '@', '/', '?', '#' or
//   '\\' as they are ("https://admin:***@host"). A port followed by one of
//   those and a later '@' reads as such a password and is masked too;
// - the text of an element named by a secret's name, past the opening tags
//   of elements inside it, to the next '<' on its line or the line's end
//   ("<password>***</password>", "<Password><Value>***</Value>"); where the
//   opening tag ends its line, the text of the elements that open the next
//   line ("<Password>\n  <Value>***</Value>").
//
// What a value is, and where it ends: a quoted string at its closing quote
// on its line, escapes read with it ("'it\\'s'"; in single quotes "''" is a
// quote of the value; a backslash never takes a line end), and a word glued
// after it too ("\"***\"***"). A double quote that the value's own
// language may escape, a backtick before it or the same quote after it
// ("-Password \"ab`\"cd\"", "@\"ab\"\"cd\""), is read both ways: as the
// closing quote and as a quote of the value; what either reading takes is
// masked ("-Password \"***\"", "@\"***\""). A string's prefix stays
// before it ("b'***'", "rb\"***\"", "$'***'", "@\"***\"", "L\"***\""); a
// bracket ('(', '[', '{', or '$' or '@' glued to one) is masked inside, to
// its matching bracket on the line, strings inside read as strings, both
// ways where a quote may be escaped ("-Password (***)", "$(***)"); so is
// what stands between backquotes or triple double quotes.
// A quote or bracket that does not close on its line takes the value to the
// end of that line, never further. Any other value is a word: it ends at a
// blank, ',', ';' or a closing bracket, in a URL's query at '&' too
// ("?access_token=***&page=2"), and at a quote that closes the string
// holding the name ("echo 'password=***'") or opens none; a string or
// bracket glued to it is part of it ("Hx7'qWz9'", "QStringLiteral(...)"),
// and so is a contraction's apostrophe ("it's"). Outside an item a
// backslash is a character of a word ("C:\\new\\pw").

#include <QString>

class SecretMask
{
public:
    static QString masked(const QString &text);
    // The same in place; true when something was masked.
    static bool maskIn(QString &text);
};
