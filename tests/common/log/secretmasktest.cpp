#include "logger.h"
#include "secretnames.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <iterator>
#include <vector>

// Keeps the lines handed to it.
class CaptureDestination : public LogDestination
{
public:
    void write(const QString &line, int) override { lines << line; }
    QStringList lines;
};

// The masking of credentials in every form a log line carries them: text
// logged as it is, and QString items as the debug stream quotes them.
class SecretMaskTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void secretsAreMasked_data();
    void secretsAreMasked();
    void secretsInQuotedItems_data();
    void secretsInQuotedItems();
    void secretNamesInEveryForm_data();
    void secretNamesInEveryForm();
    void everyFormBesideStrayQuotesAndLinesAfter_data();
    void everyFormBesideStrayQuotesAndLinesAfter();
    void commandLineInAnArgumentList();
    void itemsAroundAValue();
    void linesKeptAndNothingBeforeTheNameCounts_data();
    void linesKeptAndNothingBeforeTheNameCounts();
    void noSecretShowsAndTheRestStays_data();
    void noSecretShowsAndTheRestStays();
    void generatedValuesInEveryContext();
    void arbitraryTextsKeepTheirLines();

private:
    std::shared_ptr<CaptureDestination> m_capture = std::make_shared<CaptureDestination>();
};

void SecretMaskTest::initTestCase()
{
    Logger::instance().addDestination(m_capture);
}

void SecretMaskTest::init()
{
    m_capture->lines.clear();
    Logger::instance().setLevel(Logger::Trace);
}

// The message of a captured line: what follows the tag and the time stamp.
static QString message(const QString &line)
{
    return line.mid(8 + 24);
}

// The text as the debug stream writes a QString item: quoted, escaped.
static QString quotedItem(const QString &text)
{
    QString item;
    QDebug(&item) << text;
    return item.trimmed();
}

// The text a QString item stands for: what quotedItem wrote, read back.
static QString decodedItem(const QString &item)
{
    if (item.size() < 2 || !item.startsWith(QLatin1Char('"')) || !item.endsWith(QLatin1Char('"')))
        return QStringLiteral("(not an item: %1)").arg(item);
    QString text;
    for (int at = 1; at < item.size() - 1; ++at) {
        if (item.at(at) != QLatin1Char('\\')) {
            text += item.at(at);
            continue;
        }
        const QChar kind = item.at(++at);
        const auto hex = [&](int digits) {
            const uint code = item.mid(at + 1, digits).toUInt(nullptr, 16);
            at += digits;
            return code;
        };
        switch (kind.unicode()) {
        case 'b': text += QChar('\b'); break;
        case 'f': text += QChar('\f'); break;
        case 'n': text += QChar('\n'); break;
        case 'r': text += QChar('\r'); break;
        case 't': text += QChar('\t'); break;
        case 'x': text += QChar(hex(2)); break;
        case 'u': text += QChar(hex(4)); break;
        case 'U': {
            const uint code = hex(8);
            text += QString::fromUcs4(&code, 1);
            break;
        }
        default: text += kind; break;
        }
    }
    return text;
}

// The lines of a text, each with its line end ("\n", "\r\n" or "\r").
static QStringList linesOf(const QString &text)
{
    QStringList lines;
    int start = 0;
    for (int at = 0; at < text.size(); ++at) {
        if (text.at(at) != QLatin1Char('\n') && text.at(at) != QLatin1Char('\r'))
            continue;
        if (text.at(at) == QLatin1Char('\r') && at + 1 < text.size() && text.at(at + 1) == QLatin1Char('\n'))
            ++at;
        lines << text.mid(start, at + 1 - start);
        start = at + 1;
    }
    lines << text.mid(start);
    return lines;
}

// The text with its line ends shown ("\\n", "\\r").
static QString shown(QString text)
{
    return text.replace(QLatin1Char('\n'), QLatin1String("\\n")).replace(QLatin1Char('\r'), QLatin1String("\\r"));
}

// Whether the text leaves a double-quoted string open: read from its
// start, a double quote that no backslash escapes opens one where no letter
// or digit stands before it, and closes the one open.
static bool opensString(const QString &text)
{
    bool open = false;
    int backslashes = 0;
    QChar before;
    for (const QChar c : text) {
        if (c == QLatin1Char('"') && backslashes % 2 == 0 && (open || !before.isLetterOrNumber()))
            open = !open;
        backslashes = c == QLatin1Char('\\') ? backslashes + 1 : 0;
        before = c;
    }
    return open;
}

// The text masked as it is, and as a QString item the stream quoted (read
// back from the item).
static QString maskedAsItem(const QString &text)
{
    return decodedItem(Logger::maskSecrets(quotedItem(text)));
}

// Whether the item is one the stream could have written.
static bool isItem(const QString &item)
{
    return quotedItem(decodedItem(item)) == item;
}

// A masked item as a line logs it before the item 1: a value that the item
// read as it is leaves open runs to the line's end and takes the rest.
static QString itemThenOne(const QString &item)
{
    return isItem(item) ? item + QStringLiteral(" 1 ") : item;
}

// QVERIFY with a message made only where the check fails: the generated
// cases check many texts.
#define VERIFY_OR_SAY(check, message)                                                      \
    do {                                                                                   \
        if (!(check))                                                                      \
            QFAIL(qPrintable(QStringLiteral(#check " failed: ") + (message)));              \
    } while (false)

void SecretMaskTest::secretsAreMasked_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    // In a URL's query a value ends at '&'; '#' belongs to it.
    QTest::newRow("query, first") << "http://h/a?mdmToken=abc123&subdomain=x" << "http://h/a?mdmToken=***&subdomain=x";
    QTest::newRow("query, access token") << "GET /api?access_token=x&page=2" << "GET /api?access_token=***&page=2";
    QTest::newRow("query, last, case") << "Error transferring http://h/a?x=1&MDMTOKEN=s%2Bk - server replied"
                                       << "Error transferring http://h/a?x=1&MDMTOKEN=*** - server replied";
    QTest::newRow("password and key") << "u?password=pw&apiKey=k#frag" << "u?password=***&apiKey=***";
    QTest::newRow("password and key, separated") << "u?password=pw;apiKey=k,frag" << "u?password=***;apiKey=***,frag";
    QTest::newRow("JSON") << "{\"mdmToken\": \"abc\", \"monitorId\": \"m\"}"
                          << "{\"mdmToken\": \"***\", \"monitorId\": \"m\"}";
    QTest::newRow("JSON inside a quoted value") << "\"{\\\"token\\\": \\\"abc\\\"}\""
                                                << "\"{\\\"token\\\": \\\"***\\\"}\"";
    QTest::newRow("JSON, blanks around the colon") << "{\"apiKey\" : \"k\"}" << "{\"apiKey\" : \"***\"}";
    QTest::newRow("JSON value with blanks and a quote") << "{\"password\": \"my \\\"pass\\\" word\", \"a\": 1}"
                                                       << "{\"password\": \"***\", \"a\": 1}";
    QTest::newRow("name and colon") << "refresh_token: abc123 expires in 60" << "refresh_token: *** expires in 60";
    QTest::newRow("name and colon, quoted value") << "[A::token-1] token: \"x\"" << "[A::token-1] token: \"***\"";
    QTest::newRow("header") << "X-Api-Key: k-123" << "X-Api-Key: ***";
    QTest::newRow("masked by the caller") << "MDM Token: \"secr*** (30 characters)\" and Subdomain: \"s\""
                                          << "MDM Token: \"secr*** (30 characters)\" and Subdomain: \"s\"";
    QTest::newRow("long text, name at its end") << "0123456789 0123456789 0123456789 pw-reset token=t"
                                                << "0123456789 0123456789 0123456789 pw-reset token=***";
    QTest::newRow("no credential") << "monitorId=m&tokens are fine" << "monitorId=m&tokens are fine";
    QTest::newRow("subscripts and elements of other names")
        << "cfg['user'] = 'bob'; x[token_count] == 3; <user>bob</user> <b>password</b>: see </password> above"
        << "cfg['user'] = 'bob'; x[token_count] == 3; <user>bob</user> <b>password</b>: see </password> above";
    QTest::newRow("ordinary words") << "The password was wrong, tokens expired: retry; secret sauce, api key"
                                    << "The password was wrong, tokens expired: retry; secret sauce, api key";
    QTest::newRow("prefix, time, comparison") << "[KEL::Token::get-12] at 10:00:00 token == null, Title: x"
                                              << "[KEL::Token::get-12] at 10:00:00 token == null, Title: x";
    QTest::newRow("name without a value") << "u?token=,next=1" << "u?token=,next=1";
    QTest::newRow("name without a value, query") << "u?token=&next=1" << "u?token=&next=1";
    QTest::newRow("already masked") << "mdmToken=***" << "mdmToken=***";
    // A value ends where it ends, and only there.
    QTest::newRow("single-quoted value") << "password='my secret'" << "password='***'";
    QTest::newRow("procedure's line") << "print('tokens_left=17')" << "print('tokens_left=***')";
    QTest::newRow("& and # in a value") << "password=p&ss#word" << "password=***";
    QTest::newRow("comma after a value") << "token:abc, other:def" << "token:***, other:def";
    QTest::newRow("closing brackets") << "(apikey=k1) [secret: s2] {token=t3}" << "(apikey=***) [secret: ***] {token=***}";
    QTest::newRow("URL user-info") << "https://admin:hunter2@host" << "https://admin:***@host";
    QTest::newRow("URL user-info, '@' and ':' in the password, port")
        << "get ftp://backup:p@ss:w0rd@10.0.0.1:21/x now" << "get ftp://backup:***@10.0.0.1:21/x now";
    QTest::newRow("URL user-info, secret's name as user, quoted")
        << "\"https://token:abc@h/a?b=1\" and http://h:80/x" << "\"https://token:***@h/a?b=1\" and http://h:80/x";
    QTest::newRow("URL user-info, empty password") << "https://token:@host/" << "https://token:@host/";
    QTest::newRow("URL user-info, masked by the caller") << "https://admin:***@host/x https://u:p@h"
                                                         << "https://admin:***@host/x https://u:***@h";
    QTest::newRow("Python mapping") << "{'password': 'hunter2'}" << "{'password': '***'}";
    QTest::newRow("escaped quote in single quotes") << "{'password': 'it\\'s', 'n': 1}"
                                                    << "{'password': '***', 'n': 1}";
    QTest::newRow("escaped quote in JSON") << "{\"password\": \"a\\\"b\"}" << "{\"password\": \"***\"}";
    QTest::newRow("unterminated quote") << "password='my secret" << "password='***";
    QTest::newRow("unterminated quote, next line") << "token: \"abc def\nnext line" << "token: \"***\nnext line";
    QTest::newRow("empty values") << "{\"password\": \"\", 'token': ''} password=; x" << "{\"password\": \"\", 'token': ''} password=; x";
    QTest::newRow("two secrets") << "user=x password='a b' token=c,d" << "user=x password='***' token=***,d";
    // Logged as it is, a backslash is a character of the value; only where
    // the stream quoted the text does "\n" end it (secretsInQuotedItems).
    QTest::newRow("backslashes") << "password=C:\\x\\\\y\\nnext" << "password=***";
    QTest::newRow("Windows path") << "password=C:\\new\\pw next" << "password=*** next";
    QTest::newRow("Windows path in a string") << "echo \"password=C:\\Users\\pw\" done"
                                              << "echo \"password=***\" done";
    QTest::newRow("backslash at a value's end") << "password=abc\\ {\"token\": \"a\\\\\", \"n\": 1}"
                                                << "password=*** {\"token\": \"***\", \"n\": 1}";
    QTest::newRow("escaped quote in JSON, no blank") << "{\"password\":\"a\\\"b\",\"n\":1}"
                                                     << "{\"password\":\"***\",\"n\":1}";
    // Where the string holding the name closes right after its sign, the
    // value is the next string or word after a comma or blanks.
    QTest::newRow("name's string closes") << "print(\"token:\", \"abc123\")" << "print(\"token:\", \"***\")";
    QTest::newRow("name's string closes, shell") << "echo \"password=\" \"hunter2\"" << "echo \"password=\" \"***\"";
    QTest::newRow("name's string closes, single quotes, blank")
        << "print('Enter the token: ', 'abc')" << "print('Enter the token: ', '***')";
    QTest::newRow("name's string closes, word") << "\"token:\" abc next" << "\"token:\" *** next";
    QTest::newRow("name's string closes, string prefix") << "print(f'token:', 'abc')" << "print(f'token:', '***')";
    QTest::newRow("name's string closes, apostrophes before") << "I'm sure it's done: echo 'password=' 'abc'"
                                                             << "I'm sure it's done: echo 'password=' '***'";
    QTest::newRow("name's string closes, no value") << "print(\"token:\") x = \"abc\""
                                                    << "print(\"token:\") x = \"abc\"";
    QTest::newRow("name's string closes inside another string") << "print('\"token:\"') echo \"'password='\" done"
                                                                << "print('\"token:\"') echo \"'password='\" done";
    QTest::newRow("quoted value right after the sign") << "token:\"abc def\" next" << "token:\"***\" next";
    QTest::newRow("quoted value after closed strings") << "x=\" \" it's token: \" b c\" next"
                                                       << "x=\" \" it's token: \"***\" next";
    // An unclosed quote ends at its line's end.
    QTest::newRow("unclosed quote, later lines") << "password='abc\nmode=fast level=3\nit's done"
                                                 << "password='***\nmode=fast level=3\nit's done";
    QTest::newRow("unclosed quote, escaped, later lines") << "{\"token\": \"abc\\\"\nit's \"done\""
                                                          << "{\"token\": \"***\nit's \"done\"";
    // A password written as it is may hold what ends a URL's authority.
    QTest::newRow("URL password with '#'") << "https://admin:p#ss@host/x" << "https://admin:***@host/x";
    QTest::newRow("URL password with '/'") << "https://admin:p/ss@host/x" << "https://admin:***@host/x";
    QTest::newRow("URL password with '?'") << "get https://admin:p?ss@host/x?a=1 now"
                                           << "get https://admin:***@host/x?a=1 now";
    QTest::newRow("URL password with a backslash") << "https://admin:p\\ss@host/x" << "https://admin:***@host/x";
    QTest::newRow("URL password with '@' and '#'") << "https://admin:9@x#y@host/" << "https://admin:***@host/";
    QTest::newRow("URL user without password") << "https://admin@host:443/x?to=a@b ssh://git@h:22/r@1"
                                               << "https://admin@host:443/x?to=a@b ssh://git@h:22/r@1";
    QTest::newRow("user@host without scheme") << "ssh admin@host:22, git@host:token/repo"
                                              << "ssh admin@host:22, git@host:token/repo";
    QTest::newRow("=>") << "{'password' => 'hunter2', 'n' => 1}" << "{'password' => '***', 'n' => 1}";
    QTest::newRow("=> without quotes") << "password => hunter2, token=>x" << "password => ***, token=>***";
    QTest::newRow("comparisons") << "tokens >= 3, password != x, token <= y" << "tokens >= 3, password != x, token <= y";
    QTest::newRow(":=") << "password := hunter2, token:=abc" << "password := ***, token:=***";
    // After the name's string: a concatenation, a string prefix, a bracket.
    QTest::newRow("name's string closes, concatenation")
        << "print(\"token:\" + \"abc123\") \"password=\"..\"pw2\" \"secret:\" ~ 'k3' \"apiKey=\" . k4 next"
        << "print(\"token:\" + \"***\") \"password=\"..\"***\" \"secret:\" ~ '***' \"apiKey=\" . *** next";
    QTest::newRow("name's string closes, string prefix or bracket")
        << "print(\"token:\", b\"abc123\", f\"x\") print('token:', u'k2') print(\"token:\", (\"k3\")) "
           "print(\"token:\", [rb'k4'])"
        << "print(\"token:\", b\"***\", f\"x\") print('token:', u'***') print(\"token:\", (\"***\")) "
           "print(\"token:\", [rb'***'])";
    QTest::newRow("name's string closes, other operators")
        << "echo \"password=\" && echo ok; echo \"token:\" || x; echo \"secret=\" | y > z"
        << "echo \"password=\" && echo ok; echo \"token:\" || x; echo \"secret=\" | y > z";
    // A double-quoted text whose backslashes all read as the stream's
    // escapes reads two ways: as a QString item ("\t" a tab, "\n" a line
    // end) and as it is (a backslash a character); what either takes for a
    // value is masked.
    QTest::newRow("escaped blank after the sign") << "print(\"Password:\\tabcSEC21\")" << "print(\"Password:***\")";
    QTest::newRow("string whose backslashes read as the stream's escapes")
        << "set \"password=C:\\new\\temp\" done; echo \"token='C:\\new\\temp'\""
        << "set \"password=***\" done; echo \"token='***'\"";
    QTest::newRow("raw text that looks like an item")
        << "path=\"C:\\tokens\\token=Hx7qWz9K\" x \"cmd\": \"mysql --password='Hx7qAb3\\nWz9KcD4'\""
        << "path=\"C:\\tokens\\token=***\" x \"cmd\": \"mysql --password='***'\"";
    QTest::newRow("quote before the name, then a bracket value holding a quote")
        << "\"password=(Hx7qWz9K \"-Zm3Qb8Lp) x" << "\"password=(***";
    // A quote that may close the name's string or open the value, glued to
    // what follows: both.
    QTest::newRow("quote before the name, then a string prefix") << "\"secret=b\"Kt2Nx6Fr4\" x" << "\"secret=***\"***\" x";
    QTest::newRow("quote before the name, then a value in quotes of its own")
        << "\"ApiKey=\"Dg7Dh3Gr3)Mh6Cp8Eq\"] \"Token=\"\"\"We4Fg9Nf Je9Gg4Db\"\"\") x"
        << "\"ApiKey=\"***\"] \"Token=\"\"\"***\"\"\") x";
    QTest::newRow("option, then a blank and a sign") << "x --token := Fm6Ch8My y; -Token = \"Kj3Ai7Vg\" -v"
                                                     << "x --token := *** y; -Token = \"***\" -v";
    QTest::newRow("backslash continuing the sign's line") << "\"token\":\\\n\"Xq8Lm3Vb\"\nnext"
                                                          << "\"token\":\\\n\"***\"\nnext";
    QTest::newRow("closing quotes before, escapes after") << "\"id\" password=a\\tb \"done\", x=\"\" token=c\\td \"e\""
                                                         << "\"id\" password=*** \"done\", x=\"\" token=*** \"e\"";
    QTest::newRow("URL password of digits, then '#', '/', '?' or a backslash")
        << "https://admin:1234#5@host/x ftp://u:12345/6@h/ https://u:1?2@h:8/a https://u:77\\8@h next"
        << "https://admin:***@host/x ftp://u:***@h/ https://u:***@h:8/a https://u:***@h next";
    QTest::newRow("URL port, no '@' after it") << "http://h:8080/a?b=c#d http://h:80\\x ssh://git@h:22/r@1"
                                               << "http://h:8080/a?b=c#d http://h:80\\x ssh://git@h:22/r@1";
    // A secret's name written as an option takes the next word or string.
    QTest::newRow("option, word") << "tool --password Hx7qWz9 -v --user admin"
                                  << "tool --password *** -v --user admin";
    QTest::newRow("option, quoted") << "mysql --password 'Hx7 qWz9' -h db" << "mysql --password '***' -h db";
    QTest::newRow("option, PowerShell") << "Connect-Server -Password Hx7qWz9 -Port 22; x -Token \"Hx7 qWz9\" -Verbose"
                                        << "Connect-Server -Password *** -Port 22; x -Token \"***\" -Verbose";
    QTest::newRow("option as a string of its own") << "run(['tool', '--token', 'Hx7qWz9', '-v']) [\"--api-key\", k2]"
                                                   << "run(['tool', '--token', '***', '-v']) [\"--api-key\", ***]";
    QTest::newRow("option, no value") << "tool --password && ls; tool --token | x; tool --secret"
                                      << "tool --password && ls; tool --token | x; tool --secret";
    QTest::newRow("options and dashes that are no secret's")
        << "git --no-pager log --author me -n 3; sign-in -tokn x; re-token y; 2024-05-01 - token x; ---- secret"
        << "git --no-pager log --author me -n 3; sign-in -tokn x; re-token y; 2024-05-01 - token x; ---- secret";
    // A quote earlier on the line does not count: whether the name's string
    // closes at its sign is read around the name.
    QTest::newRow("stray apostrophe") << "the users' files; print('token:', 'Hx7qWz9') done"
                                      << "the users' files; print('token:', '***') done";
    QTest::newRow("stray apostrophe in a name") << "user O'Brien: print('token:', 'Hx7qWz9')"
                                                << "user O'Brien: print('token:', '***')";
    QTest::newRow("stray double quote") << "Screen 27\" found; echo \"password=\" \"Hx7qWz9\" done"
                                        << "Screen 27\" found; echo \"password=\" \"***\" done";
    QTest::newRow("docstring before") << "\"\"\"Log in. print(\"token:\", \"Hx7qWz9\") '''Or print('token:', 'k2')"
                                      << "\"\"\"Log in. print(\"token:\", \"***\") '''Or print('token:', '***')";
    QTest::newRow("stray apostrophe, name's string of words")
        << "the users' files; print('Enter the token: ', 'Hx7qWz9')"
        << "the users' files; print('Enter the token: ', '***')";
    QTest::newRow("quote ending a word before the name") << "it's token: ' b c' next; name=\"x\" token: \" d e\" f"
                                                         << "it's token: '***' next; name=\"x\" token: \"***\" f";
    // YAML's doubled quote.
    QTest::newRow("doubled quote in single quotes") << "token: 'Hx7''qWz9' next: 'it''s'; password: '''' x"
                                                    << "token: '***' next: 'it''s'; password: '***' x";
    // The value may stand on the next line.
    QTest::newRow("value on the next line, after a closed string") << "print(\"token:\",\n    \"Hx7qWz9\")\nnext"
                                                                  << "print(\"token:\",\n    \"***\")\nnext";
    QTest::newRow("value on the next line, after a sign") << "{\n  \"token\":\n    \"Hx7qWz9\"\n}\nnext: 1"
                                                          << "{\n  \"token\":\n    \"***\"\n}\nnext: 1";
    // Only a string: a bare word on the next line is no value.
    QTest::newRow("word on the next line") << "password:\n  Hx7qWz9\nuser: admin"
                                           << "password:\n  Hx7qWz9\nuser: admin";
    QTest::newRow("value on the next line, none") << "token:\n\nnext line\npassword:\n}" << "token:\n\nnext line\npassword:\n}";
    // A string's prefix glued to the value's quote stays before it; before
    // a quote that closes the string holding the name it is the value.
    QTest::newRow("string prefix after a sign") << "{'password': b'Hx7qWz9'} api_key: rb'k2'; echo 'token=b' x"
                                                << "{'password': b'***'} api_key: rb'***'; echo 'token=***' x";
    QTest::newRow("other string prefixes") << "password=$'Hx7qWz9' token=@\"k2\" secret=L\"k3\" apikey=u8\"k4\" x"
                                           << "password=$'***' token=@\"***\" secret=L\"***\" apikey=u8\"***\" x";
    // A value that opens with a bracket is masked inside it, to its
    // matching bracket on the line; strings inside are strings.
    QTest::newRow("bracket after a sign") << "password=(Get-Secret -Name \"db (prod)\") -Force; token: [a, (b)] c"
                                          << "password=(***) -Force; token: [***] c";
    QTest::newRow("bracket, unclosed on its line") << "password=(Get-Secret x\nnext (line) 'y'"
                                                   << "password=(***\nnext (line) 'y'";
    QTest::newRow("bracket after a name's closed string")
        << "print(\"token:\", (Get-Secret \"Hx7qWz9\")) print(\"token:\", {\"a\": \"k2\"}) x"
        << "print(\"token:\", (***)) print(\"token:\", {***}) x";
    QTest::newRow("bracket after '$' or '@'") << "PASSWORD=$(echo Hx7qWz9) x; -Token @{a=\"k2\"} -v; k=${y}"
                                              << "PASSWORD=$(***) x; -Token @{***} -v; k=${y}";
    // A string glued to a word is part of it ("Hx7'qWz9'" in a shell).
    QTest::newRow("string glued to a word") << "password=Hx7'qWz9' token=\"k2\"k3 secret=it's apikey=k4'k5 x"
                                            << "password=*** token=\"***\"*** secret=*** apikey=*** x";
    QTest::newRow("word glued to an empty string") << "password=''Hx7qWz9 token=\"\"k2\"\" x"
                                                   << "password=''*** token=\"\"***\"\" x";
    QTest::newRow("triple-quoted and backquoted values") << "password=\"\"\"Hx7 \"q\" Wz9\"\"\" TOKEN=`echo k2` x"
                                                         << "password=\"\"\"***\"\"\" TOKEN=`***` x";
}

// The value of a credential never reaches a log line, whatever statement
// carries it.
void SecretMaskTest::secretsAreMasked()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QCOMPARE(Logger::maskSecrets(text), logged);
    // Without the blank the stream adds: a value running to the end takes it.
    LOG_ERROR().noquote().nospace() << "Error string: " << text;
    QCOMPARE(m_capture->lines.size(), 1);
    QVERIFY2(m_capture->lines.first().endsWith(QStringLiteral(" Error string: ")
                                               + QString(logged).replace(QLatin1Char('\n'), QLatin1String("\n    "))),
             qPrintable(m_capture->lines.first()));
}

void SecretMaskTest::secretsInQuotedItems_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("logged");
    QTest::newRow("Python mapping") << "{'password': 'hunter2', 'n': 1}" << R"x("{'password': '***', 'n': 1}")x";
    QTest::newRow("procedure's line") << "print('tokens_left=17')" << R"x("print('tokens_left=***')")x";
    QTest::newRow("URL user-info") << "https://admin:hunter2@host/x" << R"x("https://admin:***@host/x")x";
    QTest::newRow("JSON, escaped quote") << R"x({"password": "a\"b c", "n": 1})x"
                                         << R"x("{\"password\": \"***\", \"n\": 1}")x";
    QTest::newRow("value, then a line end") << "password=p&ss#w\\rd\nnext" << R"x("password=***")x";
    QTest::newRow("two secrets") << "token: 'a b', secret=c;d" << R"x("token: '***', secret=***;d")x";
    QTest::newRow("backslashes, then a line end") << "password=C:\\x\\\\y\nnext" << R"x("password=***")x";
    QTest::newRow("name's string closes") << R"x(print("token:", "abc123"))x" << R"x("print(\"token:\", \"***\")")x";
    QTest::newRow("name's string closes, single quotes") << "echo 'password=' 'hunter2'"
                                                         << R"x("echo 'password=' '***'")x";
    // Read as it is, "\n" is no line end: a value may run past it, never
    // past the end of the item's own line in the file.
    QTest::newRow("unclosed quote, later lines") << "password='abc\nmode=fast level=3\nit's done"
                                                 << R"x("password='***'*** done")x";
    QTest::newRow("unclosed quote, a later line's quotes") << "password='abc\nmode=fast level=3\nsay 'hi' done"
                                                           << R"x("password='***'***' done")x";
    QTest::newRow("unclosed quote, the item's end") << "password='abc" << R"x("password='***)x";
    QTest::newRow("escaped quote, backslash at the end") << R"x({'password': 'it\'s\\', 'n': 1})x"
                                                         << R"x("{'password': '***', 'n': 1}")x";
    QTest::newRow("URL password with a backslash") << "https://admin:p\\ss@host/x" << R"x("https://admin:***@host/x")x";
    QTest::newRow("=>") << "{'password' => 'hunter2'}" << R"x("{'password' => '***'}")x";
    QTest::newRow("escaped blank after the sign") << "password:\tabc123" << R"x("password:***")x";
    QTest::newRow("name's string closes, escaped blank") << "echo \"password:\"\t\"abc123\""
                                                         << R"x("echo \"password:\"***")x";
    QTest::newRow("name's string closes, short word at the end") << "echo \"password=\" ab"
                                                                << R"x("echo \"password=\" ***")x";
    QTest::newRow("value, then a line end and more") << "password=abc\nmode=fast level=3"
                                                     << R"x("password=*** level=3")x";
    QTest::newRow("value, then a line end, '***' after it") << "password=abc\nx=*** token='def\nx=***'"
                                                          << R"x("password=***\nx=*** token='***\nx=***'")x";
    QTest::newRow("name's string closes, escaped quotes") << R"x(echo "password=" \"abc123\")x"
                                                          << R"x("echo \"password=\" ***")x";
    QTest::newRow("value in escaped quotes") << R"x(echo "password=\"abc\"" done)x"
                                             << R"x("echo \"password=***\"***\\\"\" done")x";
    QTest::newRow("JSON inside a JSON string") << R"x({"data": "{\"token\": \"abc\"}"})x"
                                               << R"x("{\"data\": \"{\\\"token\\\": \\\"***\\\"}\"}")x";
    // Read as it is, an unquoted value runs past an escaped line end or tab
    // to a blank.
    QTest::newRow("environment") << "DB_PASSWORD=abc\nDB_HOST=localhost\nDB_PORT=5432\nAPP_ENV=prod\nstatus ok"
                                 << R"x("DB_PASSWORD=*** ok")x";
    QTest::newRow("value, then a line of output") << "password=hunter2\r\nDownloading package foo"
                                                  << R"x("password=*** package foo")x";
    QTest::newRow("value, then a tab and a secret") << "password: abc\ttoken: xyz\tn=1"
                                                    << R"x("password: *** ***\tn=1")x";
    QTest::newRow("options") << "mysql --password 'Hx7qWz9' -h db\ttool -Token \"Hx7qWz9\" -v\t--secret\tk3\tn"
                             << R"x("mysql --password '***' -h db\ttool -Token \"***\" -v\t--secret\t***\tn")x";
    QTest::newRow("stray quotes") << "the users' files; print('token:', 'Hx7qWz9'); 27\" x; echo \"password=\" \"k2\""
                                  << R"x("the users' files; print('token:', '***'); 27\" x; echo \"password=\" \"***\"")x";
    QTest::newRow("doubled quote in single quotes") << "token: 'Hx7''qWz9' next: 'it''s'"
                                                    << R"x("token: '***' next: 'it''s'")x";
    QTest::newRow("values on the next line") << "print(\"token:\",\n    \"Hx7qWz9\")\n{\n  \"password\":\n  \"k2\"\n}"
                                             << R"x("print(\"token:\",***    \"***\")\n{\n  \"password\":***  \"***\"\n}")x";
    QTest::newRow("URL password of digits") << "https://admin:1234#5@host/x next" << R"x("https://admin:***@host/x next")x";
    // The item's own closing quote opens no value.
    QTest::newRow("name's string closes, single quotes, short word at the end") << "echo 'password=' ab"
                                                                               << R"x("echo 'password=' ***")x";
    QTest::newRow("name's string closes, single quotes, the item's end") << "say 'token:'" << R"x("say 'token:'")x";
    // Escaped tabs around a sign: the name before "\t:" shows only decoded,
    // the value after "=\t" runs on as it is.
    QTest::newRow("escaped tabs around the sign") << "token\t:\tHx7qWz9 next\tpassword=\t\tk2\tn\tx\tsecret:\tk3"
                                                  << R"x("token\t:\t*** next\tpassword=***")x";
    QTest::newRow("string prefix after a sign") << "password: b\"Hx7qWz9\" next: 1; echo \"token=b\" x"
                                                << R"x("password: b\"***\" next: 1; echo \"token=***\" x")x";
    QTest::newRow("bracket holding escaped strings") << "-Password (ConvertTo-SecureString \"Hx7)qWz9\" -Force) -v"
                                                     << R"x("-Password (***) -v")x";
    QTest::newRow("bracket, unclosed in the item") << "password=(Get-Secret x" << R"x("password=(***)x";
    QTest::newRow("JSON in a JSON string, quoted once more")
        << R"x("{\"data\": \"{\\\"token\\\": \\\"abc\\\"}\"}")x"
        << R"x("\"{\\\"data\\\": \\\"{\\\\\\\"token\\\\\\\": \\\\\\\"***\\\\\\\"}\\\"}\"")x";
}

// A QString item is quoted and escaped by the stream before it is masked:
// its secrets are masked all the same, and what follows them stays.
void SecretMaskTest::secretsInQuotedItems()
{
    QFETCH(QString, value);
    QFETCH(QString, logged);
    LOG_INFO() << "output:" << value << 1;
    QCOMPARE(m_capture->lines.size(), 1);
    QCOMPARE(message(m_capture->lines.first()), QStringLiteral("output: ") + itemThenOne(logged));
}

void SecretMaskTest::secretNamesInEveryForm_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("secret");
    for (const char *name : {"password", "ProxyPassword", "passwd", "mdmToken", "orskToken", "token",
                             "access_token", "refresh_token", "authToken", "client_secret", "SECRET", "apiKey",
                             "api_key", "api-key", "X-Api-Key"})
        QTest::newRow(name) << QString::fromLatin1(name) << true;
    for (const char *name : {"pass", "passage", "monitorId", "subDomain", "ApiVersion", "api", "keyboard", "tokn",
                             "Title", "secre"})
        QTest::newRow(name) << QString::fromLatin1(name) << false;
}

// Every name that holds a secret (SecretNames, the registry's rule too) has
// its value masked in each form a line carries it in; other names do not.
void SecretMaskTest::secretNamesInEveryForm()
{
    QFETCH(QString, name);
    QFETCH(bool, secret);
    const struct {
        const char *text;
        const char *masked;
    } forms[] = {
        {"u?%1=s3cr3t&next=1", "u?%1=***&next=1"},
        {"%1: s3cr3t next", "%1: *** next"},
        {"%1 = s3cr3t", "%1 = ***"},
        {"{\"%1\": \"s3 cr3t\", \"next\": 1}", "{\"%1\": \"***\", \"next\": 1}"},
        {"{\"%1\":\"s3cr3t\"}", "{\"%1\":\"***\"}"},
        {"{'%1': 's3 cr3t', 'next': 1}", "{'%1': '***', 'next': 1}"},
        {"%1='s3 cr3t' next", "%1='***' next"},
        {"\"{\\\"%1\\\": \\\"s3cr3t\\\"}\"", "\"{\\\"%1\\\": \\\"***\\\"}\""},
        {"print(\"%1:\", \"s3 cr3t\")", "print(\"%1:\", \"***\")"},
        {"{'%1' => 's3 cr3t'}", "{'%1' => '***'}"},
        {"tool --%1 s3cr3t next", "tool --%1 *** next"},
        {"x -%1 's3 cr3t' next", "x -%1 '***' next"},
    };
    for (const auto &form : forms) {
        const QString text = QString::fromLatin1(form.text).arg(name);
        QCOMPARE(Logger::maskSecrets(text), secret ? QString::fromLatin1(form.masked).arg(name) : text);
    }
}

void SecretMaskTest::everyFormBesideStrayQuotesAndLinesAfter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("runsOn");
    // Each holds the secret "Hx7qWz9" (or "1234#5") once or twice. runsOn:
    // in the item, read as it is, the value runs on past an escaped line
    // end or tab beside it (or past its line: where the item's escapes
    // leave a backtick outside a string, it opens one).
    const struct {
        const char *name;
        const char *text;
        const char *masked;
        bool runsOn = false;
    } forms[] = {
        {"option", "tool --password Hx7qWz9 -v", "tool --password *** -v"},
        {"option, quoted", "mysql --password 'Hx7qWz9' -h db", "mysql --password '***' -h db"},
        {"option, PowerShell", "Connect-Server -Password Hx7qWz9 -Verbose", "Connect-Server -Password *** -Verbose"},
        {"option, double-quoted", "Connect-Server -Token \"Hx7qWz9\" -Verbose",
         "Connect-Server -Token \"***\" -Verbose"},
        {"option as a string", "run(['tool', '--token', 'Hx7qWz9', '-v'])", "run(['tool', '--token', '***', '-v'])"},
        {"name's string", "print('token:', 'Hx7qWz9')", "print('token:', '***')"},
        {"name's string of words", "print('Enter the token: ', 'Hx7qWz9')", "print('Enter the token: ', '***')"},
        {"name's string, shell", "echo \"password=\" \"Hx7qWz9\" x", "echo \"password=\" \"***\" x"},
        {"name's string, word", "echo \"password=\" Hx7qWz9 x", "echo \"password=\" *** x"},
        {"doubled quote", "token: 'Hx7''qWz9' x", "token: '***' x"},
        {"next line, closed string", "print(\"token:\",\n    \"Hx7qWz9\")", "print(\"token:\",\n    \"***\")", true},
        {"next line, sign", "{\n  \"token\":\n    \"Hx7qWz9\"\n}", "{\n  \"token\":\n    \"***\"\n}", true},
        {"environment", "DB_PASSWORD=Hx7qWz9\nDB_HOST=localhost", "DB_PASSWORD=***\nDB_HOST=localhost", true},
        {"tab between", "password: Hx7qWz9\ttoken: Hx7qWz9\tn", "password: ***\ttoken: ***\tn", true},
        {"JSON", "{\"password\": \"Hx7qWz9\", \"n\": 1}", "{\"password\": \"***\", \"n\": 1}"},
        {"mapping", "{'token' => 'Hx7qWz9', 'n' => 1}", "{'token' => '***', 'n' => 1}"},
        {"URL", "https://admin:Hx7qWz9@host/x", "https://admin:***@host/x"},
        {"URL, digits", "https://admin:1234#5@host/x", "https://admin:***@host/x"},
        {"string prefix", "{'password': b'Hx7qWz9', 'n': 1}", "{'password': b'***', 'n': 1}"},
        {"string prefix, Python 2", "{u'password': u'Hx7qWz9', u'user': u'bob'}",
         "{u'password': u'***', u'user': u'bob'}"},
        {"raw string prefixes", "password=rb'Hx7qWz9' token: r\"Hx7qWz9\" x", "password=rb'***' token: r\"***\" x"},
        {"string prefix, :=", "token := f\"Hx7qWz9\" x", "token := f\"***\" x"},
        {"string prefix, =>", "{'token' => Rb'Hx7qWz9', 'n' => 1}", "{'token' => Rb'***', 'n' => 1}"},
        {"option, string prefix", "tool --password b'Hx7qWz9' -v", "tool --password b'***' -v"},
        {"option, bracket",
         "Connect-Server -Password (ConvertTo-SecureString \"Hx7qWz9\" -AsPlainText -Force) -Verbose",
         "Connect-Server -Password (***) -Verbose"},
        {"sign, bracket", "password=(Get-Secret \"Hx7qWz9\") x", "password=(***) x"},
        {"sign, bracket, PowerShell", "$password = (ConvertTo-SecureString \"Hx7qWz9\" -AsPlainText -Force); x",
         "$password = (***); x"},
        {"tab after the sign", "token:\tHx7qWz9 next", "token:\t*** next", true},
        {"tabs after the sign", "token=\t\tHx7qWz9 next", "token=\t\t*** next", true},
        {"tabs around the name", "name\ttoken:\tHx7qWz9 next", "name\ttoken:\t*** next", true},
        {"tab before the sign", "token\t: Hx7qWz9 next", "token\t: *** next"},
        {"name's string opening with a tab", "print('\tthe token: ', 'Hx7qWz9')", "print('\tthe token: ', '***')"},
        {"triple-quoted", "password = \"\"\"Hx7qWz9\"\"\" x", "password = \"\"\"***\"\"\" x"},
        {"backquoted", "TOKEN=`echo Hx7qWz9` x", "TOKEN=`***` x"},
        // A name in a subscript, then a sign.
        {"subscript", "os.environ[\"API_TOKEN\"] = \"Hx7qWz9\" x", "os.environ[\"API_TOKEN\"] = \"***\" x"},
        {"subscript, single quotes", "config['password'] = 'Hx7qWz9' x", "config['password'] = '***' x"},
        {"property, then a subscript", "process.env['DB_PASSWORD'] = 'Hx7qWz9';",
         "process.env['DB_PASSWORD'] = '***';"},
        {"subscript, word", "ENV[:api_key]=Hx7qWz9, x", "ENV[:api_key]=***, x"},
        // A name as an element: its text, inside elements that open with it.
        {"element", "<password>Hx7qWz9</password> x", "<password>***</password> x"},
        {"element inside an element", "<Password><Value>Hx7qWz9</Value></Password>",
         "<Password><Value>***</Value></Password>"},
        {"element, its text on the next line", "<Password>\n  <Value>Hx7qWz9</Value>\n</Password>",
         "<Password>\n  <Value>***</Value>\n</Password>", true},
        // A quote of the value's own language inside it: PowerShell's
        // backtick, a verbatim string's doubled quote, a doubled quote
        // after what may stand between a name's string and its value.
        {"backtick-escaped quote", "Set-Secret -Password \"ab`\"Hx7qWz9\" -Force",
         "Set-Secret -Password \"***\" -Force"},
        {"backtick-escaped quote before what ends a word", "$password = \"ab`\"@Hx7qWz9-N\"; x",
         "$password = \"***\"; x"},
        {"backtick-escaped quote in a bracket",
         "-Password (ConvertTo-SecureString \"a`\")Hx7qWz9\" -AsPlainText -Force) -v", "-Password (***) -v", true},
        {"backtick-escaped quote, read on to \"***\"", "password=\"Hx7qWz9`\" c*** x\" y",
         "password=\"***\" c*** x\" y"},
        {"doubled quote, verbatim string", "Password = @\"ab\"\"):Hx7qWz9\";", "Password = @\"***\";"},
        {"doubled quote after a concatenation", "$Token = '.''!Hx7qWz9~|=' x", "$Token = '***' x"},
        {"doubled quote after a bracket", "password: '(''_|;Hx7qWz9' x", "password: '***' x"},
    };
    const struct {
        const char *name;
        const char *text;
    } before[] = {
        {"", ""},
        {", apostrophe before", "the users' files; "},
        {", name with an apostrophe before", "user O'Brien: "},
        {", inch before", "Screen 27\" found; "},
        {", docstring before", "\"\"\"Log in. "},
    };
    const struct {
        const char *name;
        const char *text;
    } after[] = {
        {"", ""},
        {", line after", "\nnext: it's \"done\", 'n' = 1"},
    };
    for (const auto &form : forms) {
        for (const auto &b : before) {
            for (const auto &a : after) {
                const QString name = QString::fromLatin1(form.name) + QLatin1String(b.name) + QLatin1String(a.name);
                QTest::newRow(qPrintable(name))
                    << QLatin1String(b.text) + QLatin1String(form.text) + QLatin1String(a.text)
                    << QLatin1String(b.text) + QLatin1String(form.masked) + QLatin1String(a.text) << form.runsOn;
            }
        }
    }
}

// The same secrets in each form, with a stray quote earlier on the line or
// not, and a line after them or not: masked in text logged as it is and in
// a QString item, and everything else written as it was.
void SecretMaskTest::everyFormBesideStrayQuotesAndLinesAfter()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QFETCH(bool, runsOn);
    QCOMPARE(Logger::maskSecrets(text), logged);
    LOG_INFO() << "output:" << text << 1;
    QCOMPARE(m_capture->lines.size(), 1);
    const QString line = message(m_capture->lines.first());
    if (!runsOn) {
        QCOMPARE(line, QStringLiteral("output: ") + quotedItem(logged) + QStringLiteral(" 1 "));
        return;
    }
    // The item as it was up to its first change, a secret's name in that
    // part, and no secret after it.
    const QString item = QStringLiteral("output: ") + quotedItem(text) + QStringLiteral(" 1 ");
    int same = 0;
    while (same < line.size() && line.at(same) == item.at(same))
        ++same;
    QVERIFY2(SecretNames::isSecretName(item.left(same)) && line.mid(same).startsWith(QLatin1String("***")),
             qPrintable(line));
    QVERIFY2(!line.contains(QLatin1String("Hx7qWz9")), qPrintable(line));
}

// QString items around a value that is no string: an item that ends with a
// secret's name and sign is followed by its value, and the next item stays.
void SecretMaskTest::itemsAroundAValue()
{
    LOG_INFO() << QStringLiteral("Current token:") << 40 << QStringLiteral("chars");
    LOG_INFO() << QStringLiteral("Enter the token:") << QStringLiteral("Hx7 qWz9") << QStringLiteral("next");
    QCOMPARE(m_capture->lines.size(), 2);
    QCOMPARE(message(m_capture->lines.at(0)), QStringLiteral("\"Current token:\" *** \"chars\" "));
    QCOMPARE(message(m_capture->lines.at(1)), QStringLiteral("\"Enter the token:\" \"***\" \"next\" "));
}

// A program's arguments logged as a list: each one a quoted item.
void SecretMaskTest::commandLineInAnArgumentList()
{
    LOG_INFO() << "running" << QStringList{QStringLiteral("mysql"), QStringLiteral("--password"),
                                            QStringLiteral("Hx7 qWz9"), QStringLiteral("-h"), QStringLiteral("db")};
    QCOMPARE(m_capture->lines.size(), 1);
    QCOMPARE(message(m_capture->lines.first()),
             QStringLiteral("running (\"mysql\", \"--password\", \"***\", \"-h\", \"db\") "));
}

void SecretMaskTest::linesKeptAndNothingBeforeTheNameCounts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("item");  // the masked QString item, where not quotedItem(logged)
    const auto row = [](const char *name, const QString &text, const QString &logged, const QString &item = {}) {
        QTest::newRow(name) << text << logged << (item.isEmpty() ? quotedItem(logged) : item);
    };
    // A backslash before a line end escapes nothing: the value ends with its
    // line, and the lines after it stay. In the item, read as it is, the
    // value runs past the escaped line ends, to the end of the item's line.
    row("triple quotes, backslash at the line's end", "password = \"\"\"abc\\\nnext line\nthird line",
        "password = \"\"\"***\nnext line\nthird line", R"x("password = \"\"\"***")x");
    row("triple quotes, backslash at the line's end, CR LF", "password = \"\"\"abc\\\r\nnext line\r\nthird line",
        "password = \"\"\"***\r\nnext line\r\nthird line", R"x("password = \"\"\"***")x");
    row("bracket, backslash at the line's end", "\"password=(a \"b\" c\\\nnext line", "\"password=(***\nnext line",
        R"x("\"password=(***)x");
    row("bracket, backslash at the line's end, CR LF", "\"password=(a \"b\" c\\\r\nnext line",
        "\"password=(***\r\nnext line", R"x("\"password=(***)x");
    row("unclosed quote, CR", "password='abc\rmode=fast\rusers' files", "password='***\rmode=fast\rusers' files",
        R"x("password='***' files")x");
    row("unclosed quote, lines after with a quote", "password='abc\nmode=fast\nusers' files",
        "password='***\nmode=fast\nusers' files", R"x("password='***' files")x");
    // Strings earlier on the line, whatever they end with, leave a later
    // value as it would be alone.
    row("string ending in '/' before", "connect(host=\"db.local/\", password=\"&Hx7qWz9\")",
        "connect(host=\"db.local/\", password=\"***\")");
    row("string ending in '!' before", "echo \"done!\"; export API_TOKEN=\"&Hx7qWz9\"",
        "echo \"done!\"; export API_TOKEN=\"***\"");
    row("string ending in an emoji before", "title=\"Caf\u00e9 \U0001F600\", password=\"<Hx7>qWz9\"",
        "title=\"Caf\u00e9 \U0001F600\", password=\"***\"");
    row("empty value after a string ending in '/'", "connect(host=\"db/\", password=\"\", user=\"bob\")",
        "connect(host=\"db/\", password=\"\", user=\"bob\")");
    row("strings ending in '&' and '<' before", "x=\"a&\", y='<' token=\"Hx7 qWz9\" z",
        "x=\"a&\", y='<' token=\"***\" z");
    row("string ending in a backslash before", "dir='C:\\' token='Hx7 qWz9' z; path=\"C:\\\\\" secret=k2",
        "dir='C:\\' token='***' z; path=\"C:\\\\\" secret=***");
    row("single-quoted value holding a double quote", "print(\"password:\", 'Hx7\"qWz9')",
        "print(\"password:\", '***')");
    // Only a string may stand on the line after a sign that ends its own
    // (in the item, "\n" read as it is is a word, the sign's value).
    row("word on the next line", "Enter password:\nuser=bob mode=fast", "Enter password:\nuser=bob mode=fast",
        R"x("Enter password:*** mode=fast")x");
    row("word on the next line, then its own name", "Retype new password:\npasswd: password updated",
        "Retype new password:\npasswd: *** updated", R"x("Retype new password:*** *** updated")x");
    row("string on the next line", "\"token\":\n\"abc\"", "\"token\":\n\"***\"", R"x("\"token\":***")x");
    row("string on the next line, CR LF", "\"token\":\r\n  \"abc\"\r\nnext", "\"token\":\r\n  \"***\"\r\nnext",
        R"x("\"token\":***  \"***\"\r\nnext")x");
    // A string that holds "***" is left; its closing quote opens nothing.
    row("value masked by its logger, then strings with a prefix",
        "token=\"a***b\" secret=L\"k2\" apikey=u8\"k3\" password='*** token=k4'",
        "token=\"a***b\" secret=L\"***\" apikey=u8\"***\" password='*** token=***'",
        R"x("token=\"a***b\" secret=L\"***\" apikey=u8\"***\" password='*** token=***)x");
}

// Lines ends are kept and no line but the value's changes; nothing before
// a secret's name decides where its value ends; in text as it is and in a
// QString item alike.
void SecretMaskTest::linesKeptAndNothingBeforeTheNameCounts()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QFETCH(QString, item);
    QCOMPARE(Logger::maskSecrets(text), logged);
    QCOMPARE(Logger::maskSecrets(quotedItem(text)), item);
    LOG_INFO() << "output:" << text << 1;
    QCOMPARE(m_capture->lines.size(), 1);
    QCOMPARE(message(m_capture->lines.first()), QStringLiteral("output: ") + itemThenOne(item));
}

void SecretMaskTest::noSecretShowsAndTheRestStays_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("secrets");
    QTest::addColumn<QStringList>("kept");
    // A call as a value: all of it goes.
    QTest::newRow("call as a value") << "token = QStringLiteral(\"Hx7qWz9\"); print('user: ' + n + ' token=k2', 'x')"
                                     << QStringList{"Hx7qWz9", "k2"}
                                     << QStringList{"token = ", "; print('user: ' + n + ' token=", "', 'x')"};
    // A port followed by '/', '?', '#' or a backslash and a later '@' reads
    // as a password of digits: it is masked.
    QTest::newRow("URL port, '@' further on")
        << "http://127.0.0.1:8080/users/me@x.com http://[::1]:80/a@b" << QStringList{"8080"}
        << QStringList{"http://127.0.0.1:", "@x.com http://[::1]:80/a@b"};
    QTest::newRow("URL port, then '?', '#' or a backslash")
        << "https://h:8443?email=me@x.com http://host:80?a=b@c.com&d=1 http://host:8080#x@y http://h:80\\a@b"
        << QStringList{"8443", ":80?", "8080", ":80\\"}
        << QStringList{"https://h:", "@x.com http://host:", "@c.com&d=1 http://host:", "@y http://h:", "@b"};
    // A value read as it is that ends inside a later item: that item is
    // read too (an unclosed quote in it runs to its end; read as it is, to
    // the line's).
    QTest::newRow("value ending inside a later item")
        << "\"password='Kq7a\" x \"password='Wz9b Rt4c\" y" << QStringList{"Kq7a", "Wz9b", "Rt4c"}
        << QStringList{"\"password='"};
    QTest::newRow("value ending inside an item, as it is")
        << "password='Kq7a x \"password='Wz9b Rt4c\" y" << QStringList{"Kq7a", "Wz9b", "Rt4c"}
        << QStringList{"password='"};
    QTest::newRow("value ending inside an item, a stray quote before")
        << "say \" ; \"password='Kq7a\" x \"password='Wz9b Rt4c\" y" << QStringList{"Kq7a", "Wz9b", "Rt4c"}
        << QStringList{"say \" ; \"password='"};
    QTest::newRow("values ending inside the next item, three in a row")
        << "\"password='Kq7a\" x \"password='Wz9b Rt4c\" y \"password='Pm2d Vn5e\" z"
        << QStringList{"Kq7a", "Wz9b", "Rt4c", "Pm2d", "Vn5e"} << QStringList{"\"password='"};
    // A quote that the value's own language escapes ("`\"", "\"\"") may
    // close the string, too: what stands glued after it is masked as well.
    QTest::newRow("backtick-escaped quote, then a glued string")
        << "-Token \"a`\"b\"!Hx7qWz9\" next" << QStringList{"Hx7qWz9"} << QStringList{"-Token \"", " next"};
    QTest::newRow("doubled quote, then a glued word")
        << "Password = @\"a\"\"b\"!Kq7aWz9b next" << QStringList{"Kq7aWz9b"} << QStringList{"Password = @\"", " next"};
    // A quote in such a value opens no item where its closing quote stands
    // before a letter past the value; that quote may open one.
    QTest::newRow("quote in a value, closing past it before a letter")
        << "password='Kq7a x \"y' \"token\\t:\\tWz9b\" z" << QStringList{"Kq7a", "Wz9b"}
        << QStringList{"password='", "' \"token\\t:\\t", "\" z"};
}

// Where the masked text is not fixed to the character: no secret shows, and
// the other text stays, in order, in both forms.
void SecretMaskTest::noSecretShowsAndTheRestStays()
{
    QFETCH(QString, text);
    QFETCH(QStringList, secrets);
    QFETCH(QStringList, kept);
    for (const QString &masked : {Logger::maskSecrets(text), maskedAsItem(text)}) {
        for (const QString &secret : secrets)
            QVERIFY2(!masked.contains(secret), qPrintable(masked));
        int from = 0;
        for (const QString &part : kept) {
            const int at = masked.indexOf(part, from);
            QVERIFY2(at >= 0, qPrintable(masked + QStringLiteral(" lacks ") + part));
            from = at + part.size();
        }
    }
}

namespace {

// A planted value: the text before it on its line (its name among it),
// how it is written (%1: the secret) and the text after it, and the
// characters its secret may hold beside letters.
struct PlantedForm
{
    const char *head;
    const char *value;
    const char *tail;
    const char *inside;  // what may stand between its words, '|' between each
    const char *lead = nullptr;  // what may stand before its first word, '|' between each
};

// Whether the text shows three characters in a row of the secret (all of
// it, where it is shorter): a word of the secret's shortest, three letters,
// shown between separators that were masked, counts. A piece that the text
// around the secret holds too (around: as it is and as an item, the secret
// left out) tells nothing of it: a quote and a letter ("\\\"C" beside
// "path=\\\"C:"), quotes and blanks, the letters of a name.
bool showsPiece(const QString &text, const QString &secret, const QStringList &around)
{
    const int length = std::min(3, int(secret.size()));
    for (int at = 0; at + length <= secret.size(); ++at) {
        const QString piece = secret.mid(at, length);
        if (text.contains(piece)
            && std::none_of(around.begin(), around.end(), [&](const QString &a) { return a.contains(piece); }))
            return true;
    }
    return false;
}

} // namespace

// Values planted in every form (names in subscripts and as elements, quotes
// that the value's own language escapes among them), after strings that end
// in signs, stray quotes, backslashes and raw text that looks like a QString
// item, on lines ended by LF, CR LF or CR among lines that end in
// backslashes or signs; each as it is and as a QString item. The property,
// against what was planted: as it is, as many lines as before, every line
// but the value's byte for byte and its line as it was up to the value; in
// the item (one line of the log file), nothing changed before a secret's
// name; and no three characters in a row of the secret shown (showsPiece),
// whichever way it is read.
void SecretMaskTest::generatedValuesInEveryContext()
{
    const PlantedForm forms[] = {
        {"password=", "%1", "", "&|!|#|%|~|^|@|.|\\"},
        {"refresh_token: ", "%1", "", "&|!|#"},
        {"{\"password\": \"", "%1", "\", \"n\": 1}", " |'|&|<|!|#|\\\""},
        {"{'password': '", "%1", "', 'n': 1}", " |\"|&|<|!|#"},
        {"password='", "%1", "'", " |\"|&|<|!|/"},
        {"password=\"", "%1", "\"", " |'|&|<|!|/"},
        {"password = \"\"\"", "%1", "\"\"\"", " |'|\"|&"},
        {"print(\"token:\", \"", "%1", "\")", " |'|&|<|!"},
        {"print('Enter the token: ', '", "%1", "')", " |\"|&|<|!"},
        {"echo \"password=\" \"", "%1", "\"", " |'|&|<|!"},
        {"tool --password ", "%1", " -v", "&|!|#"},
        {"Connect-Server -Token \"", "%1", "\" -Verbose", " |'|&|<|!"},
        {"GET /a?access_token=", "%1", "&page=2", "!|#|%|."},
        {"https://admin:", "%1", "@host/x", "!|."},
        {"password=(", "Get-Secret \"%1\"", ")", " |'|&|<|!"},
        {"{'token' => '", "%1", "'}", " |\"|&|<|!"},
        {"token := ", "%1", "", "&|!|#"},
        {"password='", "%1", "", " |\"|&|<|!|/"},
        {"password: b\"", "%1", "\" x", " |'|&|<|!"},
        {"-Password (", "ConvertTo-SecureString \"%1\" -Force", ") -v", " |'|&|<|!"},
        {"TOKEN=`", "%1", "` x", " |\"|'|&|<|!"},
        {"password=", "%1", "'a b' x", "&|!|#"},
        {"{\"password\":\"", "%1", "\",\"n\":1}", "'|&|<|!|\\\\|\\\""},
        {"api_key = '", "%1", "';", " |\"|&"},
        {"- secret: \"", "%1", "\"", " |'|&"},
        {"x -Token '", "%1", "' -v", " |\"|&"},
        {"run([\"--api-key\", \"", "%1", "\"])", " |'|&"},
        {"args=['--token', '", "%1", "']", " |\"|&"},
        {"echo \"token:\"", "%1", " x", "&|!"},
        // An option, then a blank and a sign.
        {"--token := ", "%1", "", "&|!|#"},
        {"-Token = \"", "%1", "\" -v", " |'|&"},
        // A quote before the name: a value with a string prefix, one in quotes
        // of its own that holds a blank, ',' or a bracket, a bracket value
        // that holds a quote.
        {"\"secret=", "b\"%1", "\"", " |'|&|!"},
        {"\"ApiKey=\"", "%1", "\"]", " |)|,|&"},
        {"\"Token=\"\"\"", "%1", "\"\"\")", " |,|)"},
        {"\"password=(", "%1", ") x", " \"-|'|&"},
        // Raw text in double quotes whose backslashes read as the stream's
        // escapes.
        {"path=\"C:\\tokens\\token=", "%1", "\"", "&|!|\\t|\\n"},
        {"x \"cmd\": \"mysql --password='", "%1", "'\"", " |\\n|\\t|&"},
        {"set \"password=", "%1", "\" done", "\\n|\\t|\\\\|&"},
        // A name in a subscript, then a sign.
        {"os.environ[\"API_TOKEN\"] = \"", "%1", "\"", " |'|&|<|!"},
        {"config['password'] = '", "%1", "' x", " |\"|&|!|''"},
        {"process.env['DB_PASSWORD']=", "%1", ";", "&|!|#"},
        {"$h[ 'token' ] => '", "%1", "'", " |\"|&"},
        // A name as an element.
        {"<password>", "%1", "</password>", " |'|\"|&amp;|!|=|:|;|>"},
        {"<Password><Value>", "%1", "</Value></Password>", " |'|\"|&|!"},
        {"<ns:ApiKey encrypted=\"false\">", "%1", "</ns:ApiKey>", " |'|&|="},
        // A quote that the value's own language escapes inside it: a
        // backtick before it, doubled, or doubled after what may stand
        // between a name's string and its value.
        {"Set-Secret -Password \"", "%1", "\" -Force", " |`\"|``|'|&|)|;", "`\"| `\"|(`\""},
        {"$password = \"", "%1", "\"; x", " |`\"|\"\"|\"\")|&|;|:", "`\"|(\"\"|. \"\"| \"\""},
        {"Password = @\"", "%1", "\";", "\"\"|\"\")|\"\"; | |)|;|'|:", "\"\"|)\"\"|(\"\""},
        {"$Token = '", "%1", "' x", "''| |\"|&|;|=|~", ".''|(''|, ''| ''|+''|~''|[''"},
        {"password: '", "%1", "'", "''| |;|_|.", "(''|.''| ''"},
    };
    // Forms whose value stands on the line after its sign or opening tag (the
    // head's line).
    const PlantedForm nextLine[] = {
        {"\"token\":", "    \"%1\"", "", " |'|&|<|!"},
        {"print(\"token:\",", "    \"%1\")", "", " |'|&|<|!"},
        {"password:", "  '%1'", "", " |\"|&|<|!"},
        {"\"token\":\\", "\"%1\"", "", " |'|&|<|!"},
        {"<Password>", "  <Value>%1</Value>", "", " |'|\"|&"},
    };
    const char *const before[] = {
        "connect(host=\"db.local/\", ", "echo \"done!\"; ", "title=\"Caf\u00e9 \U0001F600\", ", "x=\"a&b<c\", ",
        "the users' files; ", "user O'Brien: ", "Screen 27\" found; ", "\"\"\"Log in. ", "dir='C:\\', ",
        "path=\"C:\\temp\\\" ", "if (a<b && c!) ", "say \"it's\"; ", "msg=\"x \\\"q\\\"\", ", "27\" - ", "'x'\"y\" ",
        "say \"hi ", "x='it''s' ", "[1, 2] ", "key: \"val\", ", "\"a\":\"b\",", "$(echo \"x\") ", "\"C:\\new\\\" ",
        "<a href=\"x/\"> ", "(", "f(a, \"b\\\"", "echo 'hi'; ", "\"C:\\tokens\\new\" ", "echo \"x\\ty ", "\"\\t",
    };
    const char *const after[] = {"", " next", " it's \"done\"", "\\", "; x=1", ", \"n\": 2", "'", "\"", ")"};
    const char *const fillers[] = {
        "mode=fast level=3", "user=bob mode=fast", "it's done", "say 'hi' done", "\"quoted\" line", "x=\"a\\\"",
        "ends with a backslash \\", "  indented: yes", "{\"a\": \"b\"}", "", "- item", "a \"b", "Enter password:",
    };
    const char *const lineEnds[] = {"\n", "\r\n", "\n", "\r"};
    const QString letters = QStringLiteral("BCDFGHJKLMNPQRSTVWXZ");

    QRandomGenerator random(20240501);
    const auto pick = [&random](const auto &list) { return QString(list[random.bounded(int(std::size(list)))]); };
    const int rounds = 10000;
    std::vector<int> planted(std::size(forms) + std::size(nextLine));
    int shownCount = 0;
    QString firstShown;
    for (int round = 0; round < rounds; ++round) {
        const bool onNextLine = random.bounded(5) == 0;
        const int formIndex = onNextLine ? int(std::size(forms)) + random.bounded(int(std::size(nextLine)))
                                         : random.bounded(int(std::size(forms)));
        const PlantedForm &form = onNextLine ? nextLine[formIndex - int(std::size(forms))] : forms[formIndex];
        ++planted[std::size_t(formIndex)];
        // Words of three to five consonants that nothing else holds, joined
        // by what the form's value may hold, after what it may open with.
        QString secret;
        if (form.lead && random.bounded(2) == 0) {
            const QStringList leads = QString::fromUtf8(form.lead).split(QLatin1Char('|'));
            secret += leads.at(random.bounded(leads.size()));
        }
        for (int word = 0, count = 1 + random.bounded(3); word < count; ++word) {
            QString w;
            for (int i = 0, length = 3 + random.bounded(3); i < length; ++i)
                w += letters.at(random.bounded(letters.size()));
            if (word > 0) {
                const QStringList inside = QString::fromUtf8(form.inside).split(QLatin1Char('|'));
                secret += inside.at(random.bounded(inside.size()));
            }
            secret += w;
        }
        QString lead;
        for (int i = 0, count = random.bounded(3); i < count; ++i)
            lead += pick(before);
        QString rest = QString::fromUtf8(form.value).arg(secret) + QString::fromUtf8(form.tail) + pick(after);
        QString head = QString::fromUtf8(form.head);
        // A line after one that ends in a secret's sign that opens with a
        // quote is that sign's value: such a line follows none.
        const auto filler = [&](const QStringList &lines) {
            QString line = pick(fillers);
            while (!lines.isEmpty() && lines.last().startsWith(QLatin1String("Enter password:"))
                   && !(!line.isEmpty() && line.at(0).isLetter()))
                line = pick(fillers);
            return line;
        };
        QStringList lines;
        for (int i = 0, count = random.bounded(3); i < count; ++i)
            lines << filler(lines) + pick(lineEnds);
        if (!lines.isEmpty() && lines.last().startsWith(QLatin1String("Enter password:")))
            lines.last() = QStringLiteral("it's done") + pick(lineEnds);
        QString valueLine;
        QString valueLead;  // what stands before the value on its line
        if (onNextLine) {
            lines << lead + head + pick(lineEnds);
            const int quote = rest.indexOf(QRegularExpression(QStringLiteral("[\"'>]")));
            valueLead = rest.left(quote + 1);
            valueLine = rest;
            lead.clear();
            head.clear();
        } else {
            valueLead = lead + head;
            valueLine = valueLead + rest;
        }
        const int valueIndex = linesOf(lines.join(QString())).size() - 1;
        lines << valueLine;
        const bool lineAfter = random.bounded(2) == 0;
        if (lineAfter) {
            lines.last() += pick(lineEnds);
            for (int i = 0, count = 1 + random.bounded(2); i < count; ++i)
                lines << filler(lines) + (i + 1 < count ? pick(lineEnds) : QString());
            if (lines.last().startsWith(QLatin1String("Enter password:")))
                lines.last() = QStringLiteral("it's done");
        }
        const QString text = lines.join(QString());
        lines = linesOf(text);

        const QString masked = Logger::maskSecrets(text);
        const QString item = quotedItem(text);
        const QString maskedItem = Logger::maskSecrets(item);
        const auto where = [&] {
            return QStringLiteral("round %1: %2 -> %3; as an item -> %4")
                .arg(round)
                .arg(shown(text), shown(masked), maskedItem);
        };
        const QStringList maskedLines = linesOf(masked);
        VERIFY_OR_SAY(maskedLines.size() == lines.size(), where());
        for (int i = 0; i < lines.size(); ++i) {
            if (i != valueIndex)
                VERIFY_OR_SAY(maskedLines.at(i) == lines.at(i), where());
        }
        // The value's line is as it was up to the value; where a
        // double-quoted string left open before the name may read as an
        // item that closes after the sign, up to the name: that item's
        // value begins at its sign ("echo \"x\\ty Password = @\")..." as an
        // item holds "Password = @", whose value is "@").
        bool asItWas = maskedLines.at(valueIndex).startsWith(valueLead);
        if (!asItWas && opensString(lead)) {
            const QString &line = lines.at(valueIndex);
            const QString &maskedLine = maskedLines.at(valueIndex);
            int kept = 0;
            while (kept < line.size() && kept < maskedLine.size() && line.at(kept) == maskedLine.at(kept))
                ++kept;
            asItWas = kept >= lead.size() && SecretNames::isSecretName(line.mid(lead.size(), kept - lead.size()));
        }
        VERIFY_OR_SAY(asItWas, where());
        // As it is, nothing before the name decides where the value ends:
        // the value's line masks as it does alone, but where a double-quoted
        // string left open before the name may read as an item that closes
        // within the value's line.
        if (!onNextLine && !opensString(lead)) {
            const QString line = maskedLines.at(valueIndex);
            const QString alone = linesOf(Logger::maskSecrets(head + rest)).first();
            VERIFY_OR_SAY(line.startsWith(lead + alone) && line.size() - lead.size() - alone.size() <= 2,
                          where() + QStringLiteral(" alone: ") + shown(alone));
        }
        int same = 0;
        while (same < item.size() && same < maskedItem.size() && item.at(same) == maskedItem.at(same))
            ++same;
        VERIFY_OR_SAY(SecretNames::isSecretName(item.left(same)) || item.left(same).contains(QLatin1String("://")),
                      where());
        const QString decoded = decodedItem(isItem(maskedItem) ? maskedItem : maskedItem + QLatin1Char('"'));
        // the secret where it was planted, the last of its places (a name
        // before it may hold its letters: "DB_PASSWORD", "SSW")
        const QString aroundText = QString(text).replace(text.lastIndexOf(secret), secret.size(), QChar(1));
        const QStringList around{aroundText, quotedItem(aroundText)};
        if (showsPiece(masked, secret, around) || showsPiece(maskedItem, secret, around)
            || showsPiece(decoded, secret, around)) {
            if (shownCount++ == 0)
                firstShown = where();
        }
    }
    QVERIFY2(shownCount == 0,
             qPrintable(QStringLiteral("%1 of %2 texts show a secret; the first: %3").arg(shownCount).arg(rounds).arg(firstShown)));
    // Every form planted, often enough to meet each lead-in and line end.
    QVERIFY(*std::min_element(planted.begin(), planted.end()) >= 50);
}

// Texts glued from pieces at random (names, signs, quotes, escapes,
// backslashes, line ends of each kind, "***"), each as it is and as a
// QString item (one line of the log file). Whatever they hold: the item
// stays an item the stream could have written (but for its closing quote,
// where a value read as it is runs to the line's end), every line keeps its
// line end, and a line changes only after a secret's name or a URL on it,
// or as the value of a sign that ends the line before it.
void SecretMaskTest::arbitraryTextsKeepTheirLines()
{
    const char *const pieces[] = {
        "password", "token", "=", ":", " ", "\t", "\n", "\r\n", "\r", "\"", "'", "\\", "`", "(", ")", "[",
        "]", "{", "}", ",", ";", "&", "?", "-", "--", "***", "ab", "Xy7", "://", "@", "b", "$", "+", ".",
        "#", "\u00e9", "\U0001F600", "\\n", "\\\"", "x", "\"\"\"", "=>", ":=", "\\t", "\\r\\n",
    };
    const auto lineEnd = [](const QString &line) {
        return line.endsWith(QLatin1String("\r\n")) ? 2
            : line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')) ? 1 : 0;
    };
    QRandomGenerator random(19700101);
    int changed = 0;
    for (int round = 0; round < 20000; ++round) {
        QString text;
        for (int i = 0, count = 1 + random.bounded(30); i < count; ++i)
            text += QString::fromUtf8(pieces[random.bounded(int(std::size(pieces)))]);
        const QString item = quotedItem(text);
        const QString maskedItem = Logger::maskSecrets(item);
        VERIFY_OR_SAY(isItem(maskedItem) || isItem(maskedItem + QLatin1Char('"')),
                      shown(text) + QStringLiteral(" -> ") + maskedItem);
        const std::pair<QString, QString> forms[] = {{text, Logger::maskSecrets(text)}, {item, maskedItem}};
        for (const auto &[original, masked] : forms) {
            const auto where = [&] { return shown(original) + QStringLiteral(" -> ") + shown(masked); };
            const QStringList before = linesOf(original);
            const QStringList after = linesOf(masked);
            VERIFY_OR_SAY(after.size() == before.size(), where());
            changed += masked != original;
            for (int i = 0; i < before.size(); ++i) {
                const QString &line = before.at(i);
                if (after.at(i) == line)
                    continue;
                VERIFY_OR_SAY(after.at(i).right(lineEnd(after.at(i))) == line.right(lineEnd(line)), where());
                int same = 0;
                while (same < line.size() && same < after.at(i).size() && line.at(same) == after.at(i).at(same))
                    ++same;
                const QString unchanged = line.left(same);
                VERIFY_OR_SAY(SecretNames::isSecretName(unchanged) || unchanged.contains(QLatin1String("://"))
                                  || (i > 0 && SecretNames::isSecretName(before.at(i - 1))),
                              where());
            }
        }
    }
    QVERIFY(changed > 1000);
}

QTEST_GUILESS_MAIN(SecretMaskTest)
#include "secretmasktest.moc"
