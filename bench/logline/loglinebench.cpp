// 100 000 log statements of the agent-core kind (prefix, a text, a quoted
// value) through the logger into a file that rotates at 1 MiB, beside two
// floors in the same run: the same lines formatted with snprintf and
// written with a plain buffered fwrite (64 KiB buffer), and the same lines
// formatted with snprintf and written with one write(2) each. Ours is
// timed statement by statement (one write(2) each, what every module does:
// no line is lost when the program is killed), inside a LogBatch, and as
// statements of fields inside a LogBatch (the form of the patch search's
// per-field lines). Targets: a statement at a time within 1.5 times the
// write(2) floor, which keeps the same promise; a batch within three times
// the buffered floor. Each target is printed "met" or "missed".
// The value is a title of some 55 characters, or that title repeated to a
// given size (long lines: a script, a procedure's output), in ASCII or in
// Cyrillic (two bytes a character in the file).
// Then the masking of credentials alone (Logger::maskSecrets), on texts of
// 256 KiB to 4 MiB characters dense with secrets in several forms (each as
// it is and as the stream quotes a QString item; names in subscripts and as
// elements, quotes escaped the way the value's own language does, runs of
// doubled quotes). Target: linear, the time a character at 4 MiB within
// twice that at 256 KiB for every form. And one
// line of items that each hold a bracket value left open ("\"password=(a\" "
// repeated; the same with '{', '[', "$("), read both as items and as they
// are: 64 Ki characters within 100 ms, and within 6 times 16 Ki.
//
//   loglinebench [--lines N] [--runs N] [--value-bytes N] [--cyrillic]

#include "agentcorelog.h"
#include "commandline.h"
#include "logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Set once in main, before the first run.
QString kValue = QStringLiteral("Security update for the kernel of the operating system");
QByteArray kValueBytes = kValue.toUtf8();

// The title, or the title repeated (blank-separated) and cut to at most
// bytes bytes of UTF-8.
QString benchValue(bool cyrillic, int bytes)
{
    const QString title = cyrillic ? QString::fromUtf8("\xd0\x9e\xd0\xb1\xd0\xbd\xd0\xbe\xd0\xb2\xd0\xbb\xd0\xb5\xd0\xbd"
                                                       "\xd0\xb8\xd0\xb5 \xd0\xb1\xd0\xb5\xd0\xb7\xd0\xbe\xd0\xbf\xd0\xb0"
                                                       "\xd1\x81\xd0\xbd\xd0\xbe\xd1\x81\xd1\x82\xd0\xb8 \xd1\x8f\xd0\xb4"
                                                       "\xd1\x80\xd0\xb0 \xd1\x81\xd0\xb8\xd1\x81\xd1\x82\xd0\xb5\xd0\xbc"
                                                       "\xd1\x8b")
                                   : kValue;
    if (bytes <= 0)
        return title;
    QString value = title;
    while (value.toUtf8().size() < bytes)
        value += QLatin1Char(' ') + title;
    while (value.toUtf8().size() > bytes)
        value.chop(1);
    return value;
}

// The statements' source line is in their prefix; both are on one line,
// and the floor writes the same number.
constexpr int kStatementLine = __LINE__ + 5;
void writeStatements(int lines, bool fields)
{
    for (int i = 0; i < lines; ++i) {
        // clang-format off
        if (!fields) ACLOG_INFO() << "\tTitle: " << kValue; else ACLOG_INFO_FIELDS() << "\tTitle: " << kValue;
        // clang-format on
    }
}

// The floor's line: what the statement writes, formatted by hand.
int formatLine(std::vector<char> &buffer, int line)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The zone's offset, taken when the second changes.
    static time_t second = -1;
    static tm local{};
    if (now.tv_sec != second) {
        second = now.tv_sec;
        localtime_r(&second, &local);
    }
    buffer.resize(std::size_t(kValueBytes.size()) + 256);
    return std::snprintf(buffer.data(), buffer.size(),
                         "[INFO]  %04d-%02d-%02dT%02d:%02d:%02d.%03d [{anonymous}::writeStatements-%d] "
                         "\tTitle:  \"%s\" \n",
                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         local.tm_sec, int(now.tv_nsec / 1000000), line, kValueBytes.constData());
}

double floorRun(const QString &path, int lines)
{
    QElapsedTimer clock;
    clock.start();
    FILE *file = std::fopen(QFile::encodeName(path).constData(), "w");
    static char buffer[64 * 1024];
    std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    std::vector<char> line;
    for (int i = 0; i < lines; ++i) {
        const int size = formatLine(line, kStatementLine);
        std::fwrite(line.data(), 1, std::size_t(size), file);
    }
    std::fclose(file);
    return clock.nsecsElapsed() / 1e6;
}

// One write(2) per line; each line formatted afresh, or the same bytes
// written again (for scale: the system call alone).
double writePerLineRun(const QString &path, int lines, bool format)
{
    std::vector<char> line;
    int size = formatLine(line, kStatementLine);
    QElapsedTimer clock;
    clock.start();
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    for (int i = 0; i < lines; ++i) {
        if (format)
            size = formatLine(line, kStatementLine);
        if (::write(fd, line.data(), std::size_t(size)) != size)
            break;
    }
    ::close(fd);
    return clock.nsecsElapsed() / 1e6;
}

double loggerRun(int lines, bool batched, bool fields = false)
{
    QElapsedTimer clock;
    clock.start();
    if (batched) {
        LogBatch batch;
        writeStatements(lines, fields);
    } else {
        writeStatements(lines, fields);
    }
    return clock.nsecsElapsed() / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The piece repeated to at least the given number of characters, as it is
// or as the debug stream quotes a QString item; with a lead, the lead
// repeated fills the first half of the text and the piece the rest.
QString repeatedText(const QString &piece, int characters, bool quoted, const QString &lead = QString())
{
    QString text;
    text.reserve(characters + piece.size() + lead.size());
    while (!lead.isEmpty() && text.size() < characters / 2)
        text += lead;
    while (text.size() < characters)
        text += piece;
    if (!quoted)
        return text;
    QString item;
    QDebug(&item) << text;
    return item;
}

// The median time of masking the text, in milliseconds; says so when the
// text came out unmasked.
double maskingMs(const QString &text, int runs)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        const QString masked = Logger::maskSecrets(text);
        times.push_back(clock.nsecsElapsed() / 1e6);
        if (masked == text)
            std::printf("(nothing masked) ");
    }
    return median(times);
}

// The masking of each form at each size: milliseconds (median of runs) and
// nanoseconds a character. Returns whether every form is linear.
bool maskingRuns(int runs)
{
    const struct {
        const char *name;
        const char *piece;
        bool quoted;
        const char *lead = nullptr;
    } forms[] = {
        {"password=a", "password=a ", false},
        {"password=a (item)", "password=a ", true},
        {"--password a", "--password a ", false},
        {"print('token:', 'a')", "print('token:', 'a') ", false},
        {"JSON, value on the next line (item)", "\"token\":\n \"a\", ", true},
        {"password=a\\n (item)", "password=a\n", true},
        {"https://u:p@h/", "https://u:p@h/ ", false},
        {"password='*** (unclosed)", "password='*** token=x ", false},
        {"-Password (a \"b\") (item)", "-Password (a \"b\") ", true},
        {"password=(*** (unclosed)", "password=(*** ", false},
        {"password=b'a' token=a'b'", "password=b'a' token=a'b' ", false},
        {"token:\\ta (item)", "token:\ta ", true},
        // one value of glued strings after half a text without a quote
        {"x... token=a\"b\"c\"b\"c...", "\"b\"c", false, "xxxxxxx token=a"},
        // an escaped quote after each name: each value would read to the
        // line's end
        {"token:\\'token:\\'...", "token:\\'", false},
        // values of unclosed quotes on lines of their own in one item
        {"password=b'x\\n... (item)", "password=b'x\n", true},
        // items whose bracket value does not close (bracketItemRuns)
        {"\"password=(a\" ...", "\"password=(a\" ", false},
        {"\"password={a\" ...", "\"password={a\" ", false},
        {"\"password=[a\" ...", "\"password=[a\" ", false},
        {"\"password=$(a\" ...", "\"password=$(a\" ", false},
        // items on one line, each with a value of its own
        {"\"password=a\" ...", "\"password=a\" ", false},
        // items each read past the value before them, which ends inside it
        {"\"password='a\" x ...", "\"password='a\" x ", false},
        {"password='a x \"password='b c\" ...", "password='a x \"password='b c\" ", false},
        // names in subscripts, names as elements (a line of them; opening
        // tags in a row; the value on the next line, in one item)
        {"config['password'] = 'a' ...", "config['password'] = 'a' ", false},
        {"<password>a</password> ...", "<password>a</password> ", false},
        {"<password>a</password> ... (item)", "<password>a</password> ", true},
        {"<password><password>... a a ...", "a ", false, "<password>"},
        {"<Password>\\n <Value>a</Value> (item)", "<Password>\n <Value>a</Value>\n", true},
        // quotes the value's own language escapes: each value read twice;
        // a run of doubled quotes in one value
        {"-Password \"a`\"b\" ...", "-Password \"a`\"b\" ", false},
        {"-Password \"a`\"b\" ... (item)", "-Password \"a`\"b\" ", true},
        {"Password = @\"a\"\"b\" ...", "Password = @\"a\"\"b\" ", false},
        {"-Password (\"a`\")b\") ...", "-Password (\"a`\")b\") ", false},
        {"password: '(''a' ...", "password: '(''a' ", false},
        {"password: '(''a' ... (item)", "password: '(''a' ", true},
        {"$Token = '.'''''...", "''", false, "$Token = '.'' "},
        // items of such values on one line, each read as it is too
        {"\"password: '(''\" ...", "\"password: '(''\" ", false},
        {"\"-Password \\\"a`\\\"\" ...", "\"-Password \\\"a`\\\"\" ", false},
    };
    const int sizes[] = {256 * 1024, 1024 * 1024, 4 * 1024 * 1024};
    std::printf("\nmasking, median of %d runs: ms (ns a character)\n%-38s", runs, "");
    for (const int size : sizes)
        std::printf(" %16s", qPrintable(QStringLiteral("%1 KiB").arg(size / 1024)));
    std::printf("\n");
    bool linear = true;
    for (const auto &form : forms) {
        std::printf("%-38s", form.name);
        double first = 0;
        double last = 0;
        for (const int size : sizes) {
            const QString text = repeatedText(QString::fromLatin1(form.piece), size, form.quoted,
                                              QString::fromLatin1(form.lead));
            const double ms = maskingMs(text, runs);
            const double perCharacter = ms * 1e6 / text.size();
            std::printf(" %7.1f (%6.2f)", ms, perCharacter);
            if (size == sizes[0])
                first = perCharacter;
            last = perCharacter;
        }
        const bool met = last <= 2 * first;
        linear = linear && met;
        std::printf("  %s\n", met ? "linear" : "NOT LINEAR");
    }
    return linear;
}

// One line of items that each hold a bracket value left open, at 16 Ki and
// 64 Ki characters: milliseconds (median of runs). Returns whether each
// form meets its targets (64 Ki within 100 ms and within 6 times 16 Ki).
bool bracketItemRuns(int runs)
{
    const char *const pieces[] = {"\"password=(a\" ", "\"password={a\" ", "\"password=[a\" ", "\"password=$(a\" "};
    std::printf("\nitems holding an unclosed bracket, one line, median of %d runs: ms\n%-38s %10s %10s\n", runs, "",
                "16 KiB", "64 KiB");
    bool met = true;
    for (const char *piece : pieces) {
        double ms[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            const QString text = repeatedText(QString::fromLatin1(piece), (i == 0 ? 16 : 64) * 1024, false);
            ms[i] = maskingMs(text, runs);
        }
        const bool formMet = ms[1] <= 100 && ms[1] <= 6 * ms[0];
        met = met && formMet;
        std::printf("%-38s %10.2f %10.2f  %s\n", qPrintable(QStringLiteral("%1 ...").arg(QLatin1String(piece))), ms[0],
                    ms[1], formMet ? "met" : "MISSED");
    }
    return met;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("loglinebench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Log statements through the logger into a rotating file beside the same lines written with a "
        "plain buffered fwrite."));
    parser.addOption({QStringLiteral("lines"), QStringLiteral("Statements per run (default 100000)."),
                      QStringLiteral("N"), QStringLiteral("100000")});
    parser.addOption({QStringLiteral("runs"), QStringLiteral("Runs of each (default 5; the median counts)."),
                      QStringLiteral("N"), QStringLiteral("5")});
    parser.addOption({QStringLiteral("value-bytes"),
                      QStringLiteral("The value repeated to this many bytes of UTF-8 (default 0: a title of some "
                                     "55 characters)."),
                      QStringLiteral("N"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("cyrillic"), QStringLiteral("A value in Cyrillic in place of ASCII.")});
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 0);
    if (status != AgentCommandLine::Continue)
        return status;
    const int lines = parser.value(QStringLiteral("lines")).toInt();
    const int runs = parser.value(QStringLiteral("runs")).toInt();
    bool sizeOk = false;
    const int valueBytes = parser.value(QStringLiteral("value-bytes")).toInt(&sizeOk);
    if (lines < 1 || runs < 1)
        return AgentCommandLine::refuse(parser, QStringLiteral("--lines and --runs need positive numbers"));
    // Under the logger's bound of 64 Ki characters a statement.
    if (!sizeOk || valueBytes < 0 || valueBytes > 60000)
        return AgentCommandLine::refuse(parser, QStringLiteral("--value-bytes needs a number from 0 to 60000"));
    kValue = benchValue(parser.isSet(QStringLiteral("cyrillic")), valueBytes);
    kValueBytes = kValue.toUtf8();

    QTemporaryDir folder;
    if (!folder.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    // The agent-core set-up: 1 MiB files, three old ones.
    Logger::instance().setupFileDestination(folder.filePath(QStringLiteral("logs")), QStringLiteral("Bench.log"),
                                            1048576, 3);
    const QString plain = folder.filePath(QStringLiteral("plain.log"));

    std::vector<double> floor, writeFloor, perLine, ours, oursBatched, oursFields;
    for (int run = 0; run < runs; ++run) {
        floor.push_back(floorRun(plain, lines));
        writeFloor.push_back(writePerLineRun(plain, lines, true));
        perLine.push_back(writePerLineRun(plain, lines, false));
        ours.push_back(loggerRun(lines, false));
        oursBatched.push_back(loggerRun(lines, true));
        oursFields.push_back(loggerRun(lines, true, true));
    }
    const double f = median(floor);
    const double w = median(writeFloor);
    const double statement = median(ours);
    const double batch = median(oursBatched);
    std::printf("%d lines, value of %d bytes (%s), median of %d runs\n", lines, int(kValueBytes.size()),
                parser.isSet(QStringLiteral("cyrillic")) ? "Cyrillic" : "ASCII", runs);
    std::printf("%-46s %10s %8s\n", "", "ms", "ratio");
    std::printf("%-46s %10.1f %8.2f\n", "floor: snprintf + buffered fwrite", f, 1.0);
    std::printf("%-46s %10.1f %8.2f\n", "ours, fields in a LogBatch", median(oursFields), median(oursFields) / f);
    std::printf("%-46s %10.1f %8.2f\n", "ours, a LogBatch", batch, batch / f);
    std::printf("%-46s %10.1f %8.2f\n", "write floor: snprintf + one write(2) per line", w, w / f);
    std::printf("%-46s %10.1f %8.2f  (%.2fx the write floor)\n", "ours, statement by statement", statement,
                statement / f, statement / w);
    std::printf("%-46s %10.1f %8.2f\n", "(one write(2) per line, no formatting)", median(perLine),
                median(perLine) / f);
    std::printf("target: a LogBatch within 3x the buffered floor: %s\n", batch <= 3 * f ? "met" : "missed");
    std::printf("target: statement by statement within 1.5x the write floor: %s\n",
                statement <= 1.5 * w ? "met" : "missed");
    // The two files hold the same lines but for the time stamps (23
    // characters after the tag); long lines are shown by their beginning.
    const auto firstLine = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readLine() : QByteArray();
    };
    const QByteArray oursLine = firstLine(Logger::instance().filePath());
    const QByteArray floorLine = firstLine(plain);
    const auto shown = [](const QByteArray &line) {
        return line.size() > 160 ? line.left(160) + "..." : line.trimmed();
    };
    std::printf("ours:  %s\nfloor: %s\n", shown(oursLine).constData(), shown(floorLine).constData());
    std::printf("same line but for the time stamp: %s\n",
                QByteArray(oursLine).remove(8, 23) == QByteArray(floorLine).remove(8, 23) ? "yes" : "NO");
    const bool linear = maskingRuns(qMin(runs, 3));
    std::printf("target: masking linear (4 MiB within 2x the time a character of 256 KiB): %s\n",
                linear ? "met" : "missed");
    const bool brackets = bracketItemRuns(std::max(runs, 5));
    std::printf("target: a 64 KiB line of items with unclosed brackets within 100 ms and 6x 16 KiB: %s\n",
                brackets ? "met" : "missed");
    return 0;
}
