#include "logger.h"

#include <QStringList>
#include <QTest>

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

void SecretMaskTest::secretsAreMasked_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    // '&' and '#' belong to the value: what follows it in a query goes too.
    QTest::newRow("query, first") << "http://h/a?mdmToken=abc123&subdomain=x" << "http://h/a?mdmToken=***";
    QTest::newRow("query, last, case") << "Error transferring http://h/a?x=1&MDMTOKEN=s%2Bk - server replied"
                                       << "Error transferring http://h/a?x=1&MDMTOKEN=*** - server replied";
    QTest::newRow("password and key") << "u?password=pw&apiKey=k#frag" << "u?password=***";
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
    QTest::newRow("ordinary words") << "The password was wrong, tokens expired: retry; secret sauce, api key"
                                    << "The password was wrong, tokens expired: retry; secret sauce, api key";
    QTest::newRow("prefix, time, comparison") << "[KEL::Token::get-12] at 10:00:00 token == null, Title: x"
                                              << "[KEL::Token::get-12] at 10:00:00 token == null, Title: x";
    QTest::newRow("name without a value") << "u?token=,next=1" << "u?token=,next=1";
    QTest::newRow("name without a value, query") << "u?token=&next=1" << "u?token=***";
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
    // A port followed by '/', '?', '#' or a backslash and a later '@' reads
    // as a password of digits: it is masked.
    QTest::newRow("URL port, '@' further on") << "http://127.0.0.1:8080/users/me@x.com http://[::1]:80/a@b"
                                              << "http://127.0.0.1:***@x.com http://[::1]:80/a@b";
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
    // escapes may be one logged as it is: a quoted value, or one that
    // begins with a drive, runs past "\n" and "\t".
    QTest::newRow("escaped blank after the sign") << "print(\"Password:\\tabcSEC21\")" << "print(\"Password:\\t***\")";
    QTest::newRow("Windows path in a string, stream's escapes")
        << "set \"password=C:\\new\\temp\" done; echo \"token='C:\\new\\temp'\"; x password=\\\"C:\\new\\t\\\""
        << "set \"password=***\" done; echo \"token='***'\"; x password=\\\"***\\\"";
    QTest::newRow("closing quotes before, escapes after") << "\"id\" password=a\\tb \"done\", x=\"\" token=c\\td \"e\""
                                                         << "\"id\" password=*** \"done\", x=\"\" token=*** \"e\"";
    QTest::newRow("URL port, then '?', '#' or a backslash")
        << "https://h:8443?email=me@x.com http://host:80?a=b@c.com&d=1 http://host:8080#x@y http://h:80\\a@b"
        << "https://h:***@x.com http://host:***@c.com&d=1 http://host:***@y http://h:***@b";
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
    QTest::newRow("value on the next line, YAML") << "password:\n  Hx7qWz9\nuser: admin"
                                                  << "password:\n  ***\nuser: admin";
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
    QTest::newRow("call as a value") << "token = QStringLiteral(\"Hx7qWz9\"); print('user: ' + n + ' token=k2', 'x')"
                                     << "token = ***); print('user: ' + n + ' token=***', 'x')";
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
    QTest::newRow("value, then a line end") << "password=p&ss#w\\rd\nnext" << R"x("password=***\nnext")x";
    QTest::newRow("two secrets") << "token: 'a b', secret=c;d" << R"x("token: '***', secret=***;d")x";
    QTest::newRow("backslashes, then a line end") << "password=C:\\x\\\\y\nnext" << R"x("password=***\nnext")x";
    QTest::newRow("name's string closes") << R"x(print("token:", "abc123"))x" << R"x("print(\"token:\", \"***\")")x";
    QTest::newRow("name's string closes, single quotes") << "echo 'password=' 'hunter2'"
                                                         << R"x("echo 'password=' '***'")x";
    QTest::newRow("unclosed quote, later lines") << "password='abc\nmode=fast level=3\nit's done"
                                                 << R"x("password='***\nmode=fast level=3\nit's done")x";
    QTest::newRow("unclosed quote, a later line's quotes") << "password='abc\nmode=fast level=3\nsay 'hi' done"
                                                           << R"x("password='***\nmode=fast level=3\nsay 'hi' done")x";
    QTest::newRow("unclosed quote, the item's end") << "password='abc" << R"x("password='***")x";
    QTest::newRow("escaped quote, backslash at the end") << R"x({'password': 'it\'s\\', 'n': 1})x"
                                                         << R"x("{'password': '***', 'n': 1}")x";
    QTest::newRow("URL password with a backslash") << "https://admin:p\\ss@host/x" << R"x("https://admin:***@host/x")x";
    QTest::newRow("=>") << "{'password' => 'hunter2'}" << R"x("{'password' => '***'}")x";
    QTest::newRow("escaped blank after the sign") << "password:\tabc123" << R"x("password:\t***")x";
    QTest::newRow("name's string closes, escaped blank") << "echo \"password:\"\t\"abc123\""
                                                         << R"x("echo \"password:\"\t\"***\"")x";
    QTest::newRow("name's string closes, short word at the end") << "echo \"password=\" ab"
                                                                << R"x("echo \"password=\" ***")x";
    QTest::newRow("value, then a line end and more") << "password=abc\nmode=fast level=3"
                                                     << R"x("password=***\nmode=fast level=3")x";
    QTest::newRow("value, then a line end, '***' after it") << "password=abc\nx=*** token='def\nx=***'"
                                                          << R"x("password=***\nx=*** token='***'")x";
    QTest::newRow("name's string closes, escaped quotes") << R"x(echo "password=" \"abc123\")x"
                                                          << R"x("echo \"password=\" \\\"***\\\"")x";
    QTest::newRow("value in escaped quotes") << R"x(echo "password=\"abc\"" done)x"
                                             << R"x("echo \"password=\\\"***\\\"\" done")x";
    QTest::newRow("JSON inside a JSON string") << R"x({"data": "{\"token\": \"abc\"}"})x"
                                               << R"x("{\"data\": \"{\\\"token\\\": \\\"***\\\"}\"}")x";
    // An unquoted value ends at an escaped line end or tab.
    QTest::newRow("environment") << "DB_PASSWORD=abc\nDB_HOST=localhost\nDB_PORT=5432\nAPP_ENV=prod\nstatus ok"
                                 << R"x("DB_PASSWORD=***\nDB_HOST=localhost\nDB_PORT=5432\nAPP_ENV=prod\nstatus ok")x";
    QTest::newRow("value, then a line of output") << "password=hunter2\r\nDownloading package foo"
                                                  << R"x("password=***\r\nDownloading package foo")x";
    QTest::newRow("value, then a tab and a secret") << "password: abc\ttoken: xyz\tn=1"
                                                    << R"x("password: ***\ttoken: ***\tn=1")x";
    QTest::newRow("options") << "mysql --password 'Hx7qWz9' -h db\ttool -Token \"Hx7qWz9\" -v\t--secret\tk3\tn"
                             << R"x("mysql --password '***' -h db\ttool -Token \"***\" -v\t--secret\t***\tn")x";
    QTest::newRow("stray quotes") << "the users' files; print('token:', 'Hx7qWz9'); 27\" x; echo \"password=\" \"k2\""
                                  << R"x("the users' files; print('token:', '***'); 27\" x; echo \"password=\" \"***\"")x";
    QTest::newRow("doubled quote in single quotes") << "token: 'Hx7''qWz9' next: 'it''s'"
                                                    << R"x("token: '***' next: 'it''s'")x";
    QTest::newRow("values on the next line") << "print(\"token:\",\n    \"Hx7qWz9\")\n{\n  \"password\":\n  \"k2\"\n}"
                                             << R"x("print(\"token:\",\n    \"***\")\n{\n  \"password\":\n  \"***\"\n}")x";
    QTest::newRow("URL password of digits") << "https://admin:1234#5@host/x next" << R"x("https://admin:***@host/x next")x";
    // The item's own closing quote opens no value.
    QTest::newRow("name's string closes, single quotes, short word at the end") << "echo 'password=' ab"
                                                                               << R"x("echo 'password=' ***")x";
    QTest::newRow("name's string closes, single quotes, the item's end") << "say 'token:'" << R"x("say 'token:'")x";
    // Escaped tabs around a sign stay.
    QTest::newRow("escaped tabs around the sign") << "token\t:\tHx7qWz9 next\tpassword=\t\tk2\tn\tx\tsecret:\tk3"
                                                  << R"x("token\t:\t*** next\tpassword=\t\t***\tn\tx\tsecret:\t***")x";
    QTest::newRow("string prefix after a sign") << "password: b\"Hx7qWz9\" next: 1; echo \"token=b\" x"
                                                << R"x("password: b\"***\" next: 1; echo \"token=***\" x")x";
    QTest::newRow("bracket holding escaped strings") << "-Password (ConvertTo-SecureString \"Hx7)qWz9\" -Force) -v"
                                                     << R"x("-Password (***) -v")x";
    QTest::newRow("bracket, unclosed in the item") << "password=(Get-Secret x" << R"x("password=(***")x";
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
    QCOMPARE(message(m_capture->lines.first()), QStringLiteral("output: ") + logged + QStringLiteral(" 1 "));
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
        {"u?%1=s3cr3t&next=1", "u?%1=***"},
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
    // Each holds the secret "Hx7qWz9" (or "1234#5") once or twice.
    const struct {
        const char *name;
        const char *text;
        const char *masked;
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
        {"next line, closed string", "print(\"token:\",\n    \"Hx7qWz9\")", "print(\"token:\",\n    \"***\")"},
        {"next line, sign", "{\n  \"token\":\n    \"Hx7qWz9\"\n}", "{\n  \"token\":\n    \"***\"\n}"},
        {"environment", "DB_PASSWORD=Hx7qWz9\nDB_HOST=localhost", "DB_PASSWORD=***\nDB_HOST=localhost"},
        {"tab between", "password: Hx7qWz9\ttoken: Hx7qWz9\tn", "password: ***\ttoken: ***\tn"},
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
        {"tab after the sign", "token:\tHx7qWz9 next", "token:\t*** next"},
        {"tabs after the sign", "token=\t\tHx7qWz9 next", "token=\t\t*** next"},
        {"tabs around the name", "name\ttoken:\tHx7qWz9 next", "name\ttoken:\t*** next"},
        {"tab before the sign", "token\t: Hx7qWz9 next", "token\t: *** next"},
        {"name's string opening with a tab", "print('\tthe token: ', 'Hx7qWz9')", "print('\tthe token: ', '***')"},
        {"triple-quoted", "password = \"\"\"Hx7qWz9\"\"\" x", "password = \"\"\"***\"\"\" x"},
        {"backquoted", "TOKEN=`echo Hx7qWz9` x", "TOKEN=`***` x"},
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
                    << QLatin1String(b.text) + QLatin1String(form.masked) + QLatin1String(a.text);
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
    QCOMPARE(Logger::maskSecrets(text), logged);
    LOG_INFO() << "output:" << text << 1;
    QCOMPARE(m_capture->lines.size(), 1);
    QCOMPARE(message(m_capture->lines.first()),
             QStringLiteral("output: ") + quotedItem(logged) + QStringLiteral(" 1 "));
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

QTEST_GUILESS_MAIN(SecretMaskTest)
#include "secretmasktest.moc"
