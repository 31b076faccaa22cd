/*
 * Tests the process-wide Logger through its statement macros, LogLine, LogBatch and the
 * signal-handler write, mostly by reading what a CaptureDestination receives: formatted lines with
 * their levels, and raw blocks from the signal-handler path. initTestCase adds the capture once,
 * and init clears it and opens every level before each test, so each test sees only its own
 * output. Slots run in declaration order, and that order matters: the in-process file set-up comes
 * after the tests that need no file, and the concurrency test writes through the file that set-up
 * made. Set-ups that need a fresh process run a helper through runHelperCopy in a temporary
 * folder.
 */
#include "agentcorelog.h"
#include "logger.h"
#include "loggingtestutil.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <QThread>

#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

// Each private slot is one test. The in-process set-up and the tests after it depend on the slots
// running in the declared order.
class LoggerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void statementLine();
    void tags_data();
    void tags();
    void levelThreshold();
    void signalHandlerLine();
    void hugeValueIsCut();
    void foreignTextStartsNoLine_data();
    void foreignTextStartsNoLine();
    void streamWritesWhatQDebugWrites_data();
    void streamWritesWhatQDebugWrites();
    void fieldsWriteWhatTheStreamWrites_data();
    void fieldsWriteWhatTheStreamWrites();
    void statementsShareNoState();
    void batchWritesLinesTogether();
    void crashLineWritesBatchFirst();
    void setupOnceInFolderWithMissingParents();
    void setupBesideProgram_data();
    void setupBesideProgram();
    void twoModulesWriteTheirOwnFiles();
    void concurrentStatementsKeepLinesWhole();
    void statementsAtTheEndOfAThread();

private:
    // A member rather than a local, so the folder from the set-up test stays on disk for the later
    // concurrency test, which still logs through it.
    QTemporaryDir m_setupDir;
    // Created once and added to the Logger a single time. Later tests only clear it, so it keeps
    // receiving lines even after a file destination is set up.
    std::shared_ptr<CaptureDestination> m_capture = std::make_shared<CaptureDestination>();
};

void LoggerTest::initTestCase()
{
    // Added before any set-up. The set-up test checks that this destination is kept beside the
    // file.
    Logger::instance().addDestination(m_capture);
}

void LoggerTest::init()
{
    // Clearing and reopening every level here keeps one test's threshold or leftover lines from
    // reaching the next.
    m_capture->clear();
    Logger::instance().setLevel(Logger::Trace);
}

void LoggerTest::cleanupTestCase()
{
    // levelThreshold and the set-up test both change the level, so it is put back to Trace at the
    // end.
    Logger::instance().setLevel(Logger::Trace);
}

// The time stamp is local time, taken when the statement ends.
static void verifyLocalTimestamp(const QString &text)
{
    // The format has no zone, so fromString reads the text as local time. Comparing it with
    // currentDateTime then checks that the stamp is local.
    const QDateTime stamp = QDateTime::fromString(text, QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
    QVERIFY2(stamp.isValid(), qPrintable(text));
    // A 60-second window allows for slow machines but would fail for a stamp given in another zone
    // offset by whole hours.
    QVERIFY2(qAbs(stamp.secsTo(QDateTime::currentDateTime())) < 60, qPrintable(text));
}

// The message of a captured line: what follows the tag, the time stamp and,
// for agent-core statements, the prefix.
static QString message(const QString &line, bool prefixed)
{
    // Skips a fixed head. The tag is 7 characters ("[INFO] " or "[ERROR]"), plus one space makes
    // 8, and "yyyy-MM-ddThh:mm:ss.zzz" is 23 characters, plus one space makes 24, so the message
    // starts at index 32.
    QString rest = line.mid(8 + 24);
    if (prefixed)
        rest = rest.mid(rest.indexOf(QLatin1String("] ")) + 2);
    return rest;
}

void LoggerTest::statementLine()
{
    const struct {
        std::function<void()> statement;
        const char *message;
    } cases[] = {
        {[] { LOG_INFO() << "LCT is received / LCT:" << QString(QStringLiteral("abc")); },
         "LCT is received / LCT: \"abc\" "},
        {[] { LOG_INFO() << "LCT is received / LCT:" << "abc"; }, "LCT is received / LCT: abc "},
        {[] { LOG_INFO() << "quote" << QStringLiteral("a\"b"); }, "quote \"a\\\"b\" "},
        {[] { LOG_INFO() << "count:" << 42 << true; }, "count: 42 true "},
        {[] { LOG_INFO(); }, ""},
    };
    // There are two spaces after "[INFO]": one pads the tag to 7 characters and one separates it
    // from the stamp. Each expected message ends with the space QDebug writes after its last item,
    // and an empty statement leaves an empty message.
    const QRegularExpression line(QStringLiteral(R"(^\[INFO\]  (%1) (.*)$)").arg(QLatin1String(timestampPattern())),
                                  QRegularExpression::DotMatchesEverythingOption);
    for (const auto &c : cases) {
        m_capture->clear();
        c.statement();
        // Each statement must give exactly one line, so the capture is cleared before every case.
        QCOMPARE(m_capture->lines.size(), 1);
        const QRegularExpressionMatch match = line.match(m_capture->lines.first());
        QVERIFY2(match.hasMatch(), qPrintable(m_capture->lines.first()));
        verifyLocalTimestamp(match.captured(1));
        QCOMPARE(match.captured(2), QString::fromUtf8(c.message));
        QCOMPARE(m_capture->levels.first(), int(Logger::Info));
    }
}

void LoggerTest::tags_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("tag");
    // Tags are padded to 7 characters, so every line has its stamp at the same column.
    QTest::newRow("trace") << 0 << "[TRACE]";
    QTest::newRow("debug") << 1 << "[DEBUG]";
    QTest::newRow("info") << 2 << "[INFO] ";
    QTest::newRow("warn") << 3 << "[WARN] ";
    QTest::newRow("error") << 4 << "[ERROR]";
    QTest::newRow("fatal") << 5 << "[FATAL]";
    // The value after Fatal has an empty tag. Any level outside 0..6, such as 7, -1 or 100, falls
    // back to the Info tag.
    QTest::newRow("off") << 6 << "";
    QTest::newRow("7") << 7 << "[INFO] ";
    QTest::newRow("-1") << -1 << "[INFO] ";
    QTest::newRow("100") << 100 << "[INFO] ";
}

void LoggerTest::tags()
{
    QFETCH(int, level);
    QFETCH(QString, tag);
    QCOMPARE(Logger::tag(level), tag);
    // The level passes through to the destination unchanged, even when it is out of range, as the
    // comparison of levels below checks.
    LogLine(level).stream() << "text";
    QCOMPARE(m_capture->lines.size(), 1);
    // With the empty tag of row "off", the pattern becomes "^ <stamp> text $", so the line starts
    // with a space.
    const QRegularExpression line(QStringLiteral("^%1 %2 text $")
                                      .arg(QRegularExpression::escape(tag), QLatin1String(timestampPattern())));
    QVERIFY2(line.match(m_capture->lines.first()).hasMatch(), qPrintable(m_capture->lines.first()));
    QCOMPARE(m_capture->levels.first(), level);
}

void LoggerTest::levelThreshold()
{
    int formatted = 0;
    // The counter shows whether the item expressions were evaluated at all, not just whether a
    // line came out.
    const auto item = [&formatted] {
        ++formatted;
        return "item";
    };
    Logger::instance().setLevel(Logger::Warn);
    LOG_TRACE() << item();
    LOG_INFO() << item();
    // Below Warn, neither the line nor its items are produced, so a filtered statement costs no
    // formatting.
    QCOMPARE(formatted, 0);
    QVERIFY(m_capture->lines.isEmpty());
    LOG_WARN() << item();
    LOG_FATAL() << item();
    QCOMPARE(formatted, 2);
    // Fatal passes a Warn threshold because levels at or above the threshold are written.
    QCOMPARE(m_capture->levels, (QList<int>{Logger::Warn, Logger::Fatal}));
}

void LoggerTest::signalHandlerLine()
{
    Logger::instance().writeFromSignalHandler(Logger::Error, "Application is crashed!");
    // The signal-handler path hands a finished raw text to the destination instead of a formatted
    // line, so only rawLines grows. That text ends in a space and "\n".
    QVERIFY(m_capture->lines.isEmpty());
    QCOMPARE(m_capture->rawLines.size(), 1);
    const QRegularExpression line(
        QStringLiteral(R"(^\[ERROR\] (%1) Application is crashed! \n$)").arg(QLatin1String(timestampPattern())));
    const QRegularExpressionMatch match = line.match(m_capture->rawLines.first());
    QVERIFY2(match.hasMatch(), qPrintable(m_capture->rawLines.first()));
    verifyLocalTimestamp(match.captured(1));
}

// One statement writes at most 64 Ki characters of its items, with a note
// of the full length: a 1 MiB set id cannot blow up the logs.
void LoggerTest::hugeValueIsCut()
{
    // 1 Mi 'x' characters is far above the 64 Ki bound. The 60000-character value below stays
    // under it.
    const QString huge(1024 * 1024, QLatin1Char('x'));
    LOG_INFO() << "set id:" << huge;
    LOG_INFO() << QString(60000, QLatin1Char('y'));
    QCOMPARE(m_capture->lines.size(), 2);
    const QString &cut = m_capture->lines.at(0);
    QVERIFY(cut.size() < 64 * 1024 + 100);
    // The noted length counts every item as written: "set id:" (7), the separating space (1), the
    // two quotes (2) and the trailing space (1). That makes 1048576 + 11 = 1048587.
    QVERIFY2(cut.endsWith(QStringLiteral(" [... cut: %1 characters in all]").arg(huge.size() + 11)),
             qPrintable(cut.right(60)));
    QVERIFY(cut.contains(QLatin1String("set id: \"xxxx")));
    QVERIFY(m_capture->lines.at(1).endsWith(QLatin1String("yyy\" ")));  // under the bound: whole
}

void LoggerTest::foreignTextStartsNoLine_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("logged");
    QTest::newRow("plain") << "task-1" << "task-1";
    // A line end is kept but followed by four spaces, so the forged tag cannot start a line of its
    // own.
    QTest::newRow("forged line") << "t\n[ERROR] 2099-01-01T00:00:00.000 FORGED-TASKID"
                                 << "t\n    [ERROR] 2099-01-01T00:00:00.000 FORGED-TASKID";
    // A bare carriage return is written as the two characters \r instead of being indented.
    QTest::newRow("carriage return") << "t\r[ERROR] 2099-01-01T00:00:00.000 FORGED"
                                     << "t\\r[ERROR] 2099-01-01T00:00:00.000 FORGED";
    // In "\r\n", the \r is escaped and the \n is kept and indented. A final line end still leaves
    // an indent after it.
    QTest::newRow("output lines") << "one\r\ntwo\n" << "one\\r\n    two\n    ";
    QTest::newRow("terminal escapes") << "\x1b[2J\x1b[31mred\x07" << "\\x1b[2J\\x1b[31mred\\x07";
    QTest::newRow("DEL and C1") << QStringLiteral("a\x7f") + QChar(0x9b) + QStringLiteral("2Jb\x01")
                                << "a\\x7f\\x9b2Jb\\x01";
    QTest::newRow("long, escape last") << "0123456789abcdefghijklmnopqrstuvwxyz\x1b" << "0123456789abcdefghijklmnopqrstuvwxyz\\x1b";
    // Characters beyond ASCII pass through unescaped, and only the line end is changed.
    QTest::newRow("long, beyond ASCII, line end last") << QString::fromUtf8("0123456789abcdefghij\xc3\xa9klmnopq\n")
                                                       << QString::fromUtf8("0123456789abcdefghij\xc3\xa9klmnopq\n    ");
    // Tab and the characters beyond ASCII in this row are left as they are, so only the control
    // characters listed in the rows above are escaped.
    QTest::newRow("tab and beyond ASCII") << QString::fromUtf8("a\tb \xc3\xa9 \xe2\x80\xa8")
                                          << QString::fromUtf8("a\tb \xc3\xa9 \xe2\x80\xa8");
}

// Text from outside (a procedure's output, a server's identifiers) streamed
// unquoted cannot begin a line of the log nor steer a terminal: control
// characters are escaped and the lines after a line end are indented, for
// statements written at once, kept in a batch, or written at a crash.
void LoggerTest::foreignTextStartsNoLine()
{
    QFETCH(QString, value);
    QFETCH(QString, logged);
    const QByteArray bytes = value.toUtf8();
    // The lines of a block of text: those that begin with a tag, and
    // whether all others are indented.
    const auto taggedLines = [](const QString &text, bool *othersIndented) {
        int tagged = 0;
        *othersIndented = true;
        // SkipEmptyParts drops the empty piece after the block's final line end.
        for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line.startsWith(QLatin1String("[ERROR] ")))
                ++tagged;
            else
                *othersIndented = *othersIndented && line.startsWith(QLatin1String("    "));
        }
        return tagged;
    };
    // Each pass checks both paths. Unbatched statements are written at once; batched ones stay in
    // the batch until the crash write hands them over.
    for (const bool batched : {false, true}) {
        m_capture->clear();
        {
            // A null pointer gives the unbatched pass. Otherwise the batch lives until the closing
            // brace, where its end hands over whatever the crash write left.
            std::unique_ptr<LogBatch> batch(batched ? new LogBatch : nullptr);
            // noquote on a QString and a plain const char* are both unquoted. That makes them the
            // paths where foreign text could slip through, and both must give the same escaped
            // text.
            LOG_ERROR().noquote() << "id:" << value;
            LOG_ERROR() << "id:" << bytes.constData();
            if (batched)
                Logger::instance().writeFromSignalHandler(Logger::Error, "crash");
        }
        QCOMPARE(m_capture->lines.size(), 2);
        for (const QString &line : qAsConst(m_capture->lines)) {
            // Both the formatted lines and the batch handed over at the crash must show the value
            // escaped and indented as in the logged column.
            QVERIFY2(line.endsWith(QStringLiteral(" id: ") + logged + QLatin1Char(' ')), qPrintable(line));
            QVERIFY(line.startsWith(QLatin1String("[ERROR] ")));
        }
        if (batched) {
            // One raw block holds the batch's kept lines, and the second raw text is the crash
            // line itself.
            QCOMPARE(m_capture->rawLines.size(), 2);
            bool othersIndented = false;
            // Only the two statements' own lines may start with a tag. Any forged tag in the value
            // must sit on an indented line.
            QCOMPARE(taggedLines(m_capture->rawLines.first(), &othersIndented), 2);
            QVERIFY2(othersIndented, qPrintable(m_capture->rawLines.first()));
        }
    }
}

void LoggerTest::streamWritesWhatQDebugWrites_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << QStringLiteral("Security update (KB5001234)");
    // A null QString is a separate case from an empty one for QDebug, and the stream must match
    // it.
    QTest::newRow("null") << QString();
    QTest::newRow("Cyrillic") << QString::fromUtf8("\xd0\x9e\xd0\xb1\xd0\xbd\xd0\xbe\xd0\xb2\xd0\xbb\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xb5 2");
    QTest::newRow("quote and backslash") << QStringLiteral("say \"hi\" \\o/");
    QTest::newRow("control characters") << QStringLiteral("tab\tline\nbell\x01");
    QTest::newRow("unprintable") << QString::fromUtf8("a\xc2\xad" "b\xe2\x80\x8b" "c\xee\x80\x80");
    QTest::newRow("pair") << QString::fromUtf8("\xf0\x9f\x98\x80 x");
    QTest::newRow("surrogate alone") << QStringLiteral("x") + QChar(0xd800) + QStringLiteral("1f");
}

// The statement's stream writes a QString itself where QDebug would write
// it as it is: whatever the value and the stream's modes, the line is the
// one QDebug writes.
void LoggerTest::streamWritesWhatQDebugWrites()
{
    QFETCH(QString, value);
    // Applies the same items and mode changes to either stream type. The generic parameter takes
    // both the statement's stream and a QDebug reference.
    const auto forms = [&value](auto &s, int form) {
        switch (form) {
        case 0: s << value; break;
        case 1: s << "label:" << value << 42 << value; break;
        case 2: s.nospace() << value << value; break;
        case 3: s.noquote() << value << value; break;
        case 4: s.noquote() << value; s.quote() << value; break;
        case 5: s << qSetFieldWidth(12) << value << qSetFieldWidth(0) << value; break;
        // Qt::hex affects only the number, and the QStringList goes through QDebug's container
        // output on both sides.
        case 6: s << Qt::hex << 255 << value << QStringList{value, value}; break;
        default: s.nospace().noquote() << value; break;
        }
    };
    // Forms 0 to 6 plus the default form 7 give eight runs.
    for (int form = 0; form < 8; ++form) {
        m_capture->clear();
        forms(LogLine(Logger::Info).stream(), form);
        // Casting to QDebug& makes the items go through QDebug's own operators. This gives the
        // reference line that the first statement must match.
        forms(static_cast<QDebug &>(LogLine(Logger::Info).stream()), form);
        QCOMPARE(m_capture->lines.size(), 2);
        // Each statement is a separate line, and only the messages are compared because the stamps
        // may differ.
        QCOMPARE(message(m_capture->lines.at(0), false), message(m_capture->lines.at(1), false));
    }
}

void LoggerTest::fieldsWriteWhatTheStreamWrites_data()
{
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << QByteArray("\tTitle: ") << 42 << QStringLiteral("Security update (KB5001234)");
    QTest::newRow("empty") << QByteArray("") << 0 << QStringLiteral("");
    QTest::newRow("null") << QByteArray() << -7 << QString();
    QTest::newRow("quote and backslash") << QByteArray("a:") << int(0x80000000) << QStringLiteral("say \"hi\" \\o/");
    QTest::newRow("control characters") << QByteArray("c") << 1 << QStringLiteral("tab\tline\nbell\x01a\x7f");
    QTest::newRow("beyond ASCII") << QByteArray("Gr\xc3\xb6\xc3\x9f" "e:") << 2
                                  << QString::fromUtf8("Mise \xc3\xa0 jour \xc2\xa0 \xe6\x9b\xb4\xe6\x96\xb0 \xe2\x80\xa8");
    QTest::newRow("surrogates") << QByteArray("s") << 3
                                << QString::fromUtf8("\xf0\x9f\x98\x80") + QChar(0xd800) + QStringLiteral("x");
}

// A statement of fields writes the line the debug stream writes for the
// same items: texts as they are, numbers, QStrings quoted and escaped.
void LoggerTest::fieldsWriteWhatTheStreamWrites()
{
    QFETCH(QByteArray, label);
    QFETCH(int, number);
    QFETCH(QString, value);
    // A null label becomes a null char pointer, so both statements must handle nullptr the same
    // way.
    const char *text = label.isNull() ? nullptr : label.constData();
    ACLOG_INFO() << text << number << value;
    ACLOG_INFO_FIELDS() << text << number << value;
    QCOMPARE(m_capture->lines.size(), 2);
    // The fields statement is compared with the stream statement, each after its agent-core prefix
    // is stripped.
    QCOMPARE(message(m_capture->lines.at(1), true), message(m_capture->lines.at(0), true));
}

// Statements on one thread share a stream: the modes one statement sets
// do not reach the next, and a statement whose items log keeps its text.
void LoggerTest::statementsShareNoState()
{
    const QString value = QStringLiteral("v");
    // Here 255 in hex is "ff", and with nospace and noquote the message is "avff" with no trailing
    // space.
    LOG_INFO().nospace().noquote() << "a" << value << Qt::hex << 255;
    // This statement gets the defaults back: spaces, quotes and decimal, even though the stream is
    // shared with the one before.
    LOG_INFO() << "a" << value << 255;
    const auto inner = [] {
        LOG_WARN() << "inner" << QStringLiteral("w");
        return 1;
    };
    // inner() runs while the outer statement is still being built. Its line is written first, at
    // index 2, and the outer text must come out whole afterwards.
    LOG_INFO() << "outer" << inner() << value;
    QCOMPARE(m_capture->lines.size(), 4);
    QCOMPARE(message(m_capture->lines.at(0), false), QStringLiteral("avff"));
    QCOMPARE(message(m_capture->lines.at(1), false), QStringLiteral("a \"v\" 255 "));
    QCOMPARE(message(m_capture->lines.at(2), false), QStringLiteral("inner \"w\" "));
    QCOMPARE(message(m_capture->lines.at(3), false), QStringLiteral("outer 1 \"v\" "));
}

// A batch hands its lines over, unchanged and in order, when it is flushed,
// when 16 KiB are kept and when it ends; a batch inside it adds nothing; a
// line too long to keep goes out after the kept ones.
void LoggerTest::batchWritesLinesTogether()
{
    {
        // Statements made while a batch exists are kept instead of written, until one of the
        // hand-over points.
        LogBatch batch;
        LOG_INFO() << "one";
        {
            LogBatch inner;
            LOG_WARN() << "two";
        }
        // Neither the outer batch nor the inner one's end has written anything yet.
        QVERIFY(m_capture->lines.isEmpty());
        batch.flush();
        QCOMPARE(m_capture->lines.size(), 2);
        LOG_INFO() << "three";
        // The long line is 20000 characters plus quotes and a space. It is longer than the 16 KiB
        // bound, so it goes out together with the kept "three", and "four" stays kept.
        LOG_INFO() << QString(20000, QLatin1Char('x'));
        LOG_INFO() << "four";
        QCOMPARE(m_capture->lines.size(), 4);
        for (int i = 0; i < 400; ++i)
            LOG_DEBUG() << "line" << i << QString(60, QLatin1Char('p'));
        QVERIFY(m_capture->lines.size() > 4);  // 16 KiB went out
        QVERIFY(m_capture->lines.size() < 404);
    }
    // 2 + "three" + long line + "four" + 400 = 405 lines once the batch's end hands over the rest.
    QCOMPARE(m_capture->lines.size(), 405);
    const QRegularExpression stamped(QStringLiteral("^\\[[A-Z]+\\] ? %1 ").arg(QLatin1String(timestampPattern())));
    for (const QString &line : qAsConst(m_capture->lines))
        QVERIFY2(stamped.match(line).hasMatch(), qPrintable(line.left(60)));
    QCOMPARE(message(m_capture->lines.at(1), false), QStringLiteral("two "));
    QCOMPARE(m_capture->levels.at(1), int(Logger::Warn));
    QCOMPARE(message(m_capture->lines.at(2), false), QStringLiteral("three "));
    // 20000 characters, plus two quotes, plus the trailing space gives 20003.
    QCOMPARE(message(m_capture->lines.at(3), false).size(), 20003);
    QCOMPARE(message(m_capture->lines.at(4), false), QStringLiteral("four "));
    for (int i = 0; i < 400; ++i)
        QVERIFY(m_capture->lines.at(5 + i).contains(QStringLiteral(" line %1 \"").arg(i)));
}

// A crash in the middle of a batch: its kept lines are written before the
// crash line.
void LoggerTest::crashLineWritesBatchFirst()
{
    LogBatch batch;
    LOG_INFO() << "kept" << 1;
    LOG_INFO() << "kept" << 2;
    Logger::instance().writeFromSignalHandler(Logger::Error, "Application is crashed!");
    // The kept lines arrive as one raw block, written before the crash line's own raw text.
    QCOMPARE(m_capture->rawLines.size(), 2);
    const QStringList kept = m_capture->rawLines.at(0).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(kept.size(), 2);
    QVERIFY(kept.at(0).endsWith(QLatin1String(" kept 1 ")));
    QVERIFY(kept.at(1).endsWith(QLatin1String(" kept 2 ")));
    QVERIFY(m_capture->rawLines.at(1).contains(QLatin1String("Application is crashed!")));
}

// Runs last among the in-process tests that do not care about a file: it
// performs this process's one set-up.
void LoggerTest::setupOnceInFolderWithMissingParents()
{
    QTemporaryDir &tmp = m_setupDir;
    QVERIFY(tmp.isValid());
    const QString folder = tmp.filePath(QStringLiteral("a/b/logs"));
    Logger &logger = Logger::instance();
    // Set-up may happen once per process. The tests above must not have set it up.
    QVERIFY(!logger.isSetUp());
    // Set to Fatal so the test can see that set-up reopens every level.
    logger.setLevel(Logger::Fatal);

    // The missing parents "a" and "b" are created along with the folder.
    logger.setupFileDestination(folder, QStringLiteral("First.log"), 32768, 10);
    QVERIFY(QFileInfo(folder).isDir());
    if (::geteuid() == 0)  // root's log folder is root's alone
        QCOMPARE(QFileInfo(folder).permissions() & 0x0077, QFileDevice::Permissions());
    QCOMPARE(logger.level(), int(Logger::Trace));
    QCOMPARE(logger.filePath(), QDir(folder).filePath(QStringLiteral("First.log")));
    LOG_TRACE() << "trace after set-up";

    const QString otherFolder = tmp.filePath(QStringLiteral("other"));
    logger.setupLogFile(QStringLiteral("Other.log"));
    // Both a second setupLogFile and a second setupFileDestination are ignored: no folder is made
    // and nothing goes beside the program.
    logger.setupFileDestination(otherFolder, QStringLiteral("Other.log"), 100, 1);
    LOG_INFO() << "after second set-up";

    QVERIFY(!QFileInfo::exists(otherFolder));
    QVERIFY(!QFileInfo::exists(QDir(QCoreApplication::applicationDirPath())
                                   .filePath(QStringLiteral("tovlogs/Other.log"))));
    const QStringList lines = readLines(logger.filePath());
    // Only the two lines after set-up reach the file. Nothing earlier from this process is written
    // to it.
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(0).startsWith(QLatin1String("[TRACE] ")), qPrintable(lines.at(0)));
    QVERIFY(lines.at(0).endsWith(QLatin1String(" trace after set-up ")));
    QVERIFY2(lines.at(1).startsWith(QLatin1String("[INFO]  ")), qPrintable(lines.at(1)));
    QVERIFY(lines.at(1).endsWith(QLatin1String(" after second set-up ")));
    // The capture destination added before the set-up still gets the lines.
    QCOMPARE(m_capture->lines.size(), 2);
}

void LoggerTest::setupBesideProgram_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("firstFileEnds");
    // Only the first name is used, and the second set-up's line goes to that same file.
    QTest::newRow("first name wins") << QStringList{"First.log", "Other.log"} << QStringList{"First.log"}
                                     << QStringList{" first ", " second "};
    QTest::newRow("one name") << QStringList{"Tov_dll.log"} << QStringList{"Tov_dll.log"}
                              << QStringList{" first "};
    // An empty name still creates the folder but no file, and the later name is not used instead.
    QTest::newRow("empty name") << QStringList{"", "Other.log"} << QStringList{} << QStringList{};
}

void LoggerTest::setupBesideProgram()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, files);
    QFETCH(QStringList, firstFileEnds);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Runs in a copy of the helper under the temporary folder, so each row gets a new process with
    // no set-up done yet. The logs go to bin/tovlogs beside that copy.
    const auto process = runHelperCopy(tmp.path(), QStringList{QStringLiteral("setup")} + names);
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);

    const QDir logDir(tmp.filePath(QStringLiteral("bin/tovlogs")));
    QVERIFY(logDir.exists());
    QCOMPARE(logDir.entryList(QDir::Files), files);
    if (files.isEmpty())
        return;
    const QStringList lines = readLines(logDir.filePath(files.first()));
    QCOMPARE(lines.size(), firstFileEnds.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines.at(i).endsWith(firstFileEnds.at(i)), qPrintable(lines.at(i)));
    // Set-up opens every level, so the first line is a trace line.
    QVERIFY(lines.first().startsWith(QLatin1String("[TRACE] ")));
}

void LoggerTest::twoModulesWriteTheirOwnFiles()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const auto process = runHelperCopy(tmp.path(), {QStringLiteral("modules"), QStringLiteral(LOG_MODULE_A),
                                                    QStringLiteral(LOG_MODULE_B)});
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);

    const QDir logDir(tmp.filePath(QStringLiteral("bin/tovlogs")));
    // Each module and the host write their own file, with no line in another's file.
    QCOMPARE(logDir.entryList(QDir::Files),
             (QStringList{"Host.log", "ModuleA.log", "ModuleB.log"}));
    const struct {
        const char *file;
        QStringList messages;
    } expected[] = {
        {"Host.log", {"host before ", "host after "}},
        {"ModuleA.log", {"line from module A "}},
        {"ModuleB.log", {"line from module B "}},
    };
    for (const auto &e : expected) {
        const QStringList lines = readLines(logDir.filePath(QLatin1String(e.file)));
        QCOMPARE(lines.size(), e.messages.size());
        for (int i = 0; i < lines.size(); ++i) {
            QVERIFY2(lines.at(i).startsWith(QLatin1String("[INFO]  ")), qPrintable(lines.at(i)));
            QVERIFY2(lines.at(i).endsWith(QLatin1Char(' ') + e.messages.at(i)), qPrintable(lines.at(i)));
        }
    }
}

// Several threads log at once through the file set up above, across a few
// rotations: every line arrives whole, and each thread's lines in order.
void LoggerTest::concurrentStatementsKeepLinesWhole()
{
    // Uses the file from the set-up test. An empty path would mean that test did not run first.
    const QString path = Logger::instance().filePath();
    QVERIFY(!path.isEmpty());
    constexpr int threadCount = 4;
    constexpr int linesPerThread = 400;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        // Each thread writes a numbered series, so gaps, repeats or broken lines show up when the
        // files are read back.
        threads.emplace_back(QThread::create([t] {
            for (int i = 0; i < linesPerThread; ++i)
                LOG_DEBUG() << "thread" << t << "line" << i << QStringLiteral("padding padding padding");
        }));
    }
    for (auto &thread : threads)
        thread->start();
    for (auto &thread : threads)
        QVERIFY(thread->wait(60000));

    QStringList lines;
    // Reads from the oldest rotation (.10) to the live file, so the lines come out in the order
    // they were written. Files that are missing add no lines.
    for (int i = 10; i >= 0; --i)
        lines << readLines(i == 0 ? path : path + QStringLiteral(".%1").arg(i));
    // A .2 file shows that the lines crossed at least two rotations.
    QVERIFY(QFileInfo::exists(path + QStringLiteral(".2")));
    const QRegularExpression pattern(
        QStringLiteral(R"(^\[DEBUG\] %1 thread (\d) line (\d+) "padding padding padding" $)")
            .arg(QLatin1String(timestampPattern())));
    QVector<int> next(threadCount, 0);
    for (const QString &line : qAsConst(lines)) {
        if (!line.startsWith(QLatin1String("[DEBUG]")))
            continue; // the lines of the set-up test
        const QRegularExpressionMatch match = pattern.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        const int thread = match.captured(1).toInt();
        // Each thread's numbers must go 0, 1, 2… without gaps. Lines may interleave between
        // threads but never within one thread.
        QCOMPARE(match.captured(2).toInt(), next[thread]);
        ++next[thread];
    }
    // All 4 × 400 = 1600 lines must be present.
    QCOMPARE(next, QVector<int>(threadCount, linesPerThread));
}

// Statements in destructors of a thread's own objects, which run after the
// logger's objects of that thread are gone, still write whole lines.
void LoggerTest::statementsAtTheEndOfAThread()
{
    m_capture->clear();
    struct LogsAtThreadEnd
    {
        // The token value in both lines must come out masked as "***", even from this destructor.
        ~LogsAtThreadEnd() { LOG_INFO() << "thread ends" << QStringLiteral("u?token=secret"); }
    };
    // Joined, not waited for: a thread's own objects go after it finished.
    std::thread thread([] {
        // A thread_local object is destroyed when the thread exits, after the thread function has
        // returned.
        thread_local LogsAtThreadEnd last;
        (void)last;
        LOG_INFO() << "thread runs" << QStringLiteral("u?token=secret");
    });
    // join, unlike waiting for the function to end, returns only after the thread-exit destructors
    // have run, so both lines are in the capture.
    thread.join();
    QCOMPARE(m_capture->lines.size(), 2);
    QCOMPARE(message(m_capture->lines.at(0), false), QStringLiteral("thread runs \"u?token=***\" "));
    QCOMPARE(message(m_capture->lines.at(1), false), QStringLiteral("thread ends \"u?token=***\" "));
}

// Runs the slots without a GUI application, in declaration order, which the set-up tests rely on.
QTEST_GUILESS_MAIN(LoggerTest)
#include "loggertest.moc"
