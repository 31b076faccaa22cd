// The script runner run as the plug-in runs it: a real scriptpilot process,
// the rule handed over through a shared-memory segment or its fallback
// file, the outputs read back from two more segments or files.

#include "msgtypes.pb.h"
#include "procedureexchange.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <cstring>
#include <sys/stat.h>
#include <memory>

using TovProtoMessage::MsgProcedureRule;

namespace {

// Output segments get this size; after the 4-byte length prefix that `read` expects, 16380 bytes
// of payload fit, which the "output cut at segment size" row checks.
constexpr int kSegmentSize = 16384;
// The error text is compared byte for byte, so the line breaks and the runs of trailing spaces
// must stay exactly as written.
const char kScriptInitFailed[] = "!!!Script initialization failed!!!\n                "
                                 "Be sure you've uploaded valid python script\n                ";
const char kFunctionInitFailed[] =
    "!!!Initialization of function is failed!!!\n                    "
    "Be sure that uploaded python script has valid function definition and valid "
    "parameters\n                    ";

// Each fixture channel gets its own fresh UUID string, so runs never share key files or data
// files.
QString newKey()
{
    return QUuid::createUuid().toString();
}

// The runner finds the key files in the private folder beside it.
QString keyFolder()
{
    // Called again at every use rather than cached, so the folder is prepared before each create
    // or cleanup, whatever order the fixture's methods run in.
    const QString folder = ProcedureExchange::folderBesideRunner(QStringLiteral(AGENT_BIN_DIR));
    ProcedureExchange::preparePrivateFolder(folder);
    return folder;
}

// One run of the runner with its three channels, as the plug-in sets them up.
class RunnerFixture
{
public:
    // The temporary home gets an empty .local/share, so the runner's fallback files have a data
    // folder to land in unless a test removes it.
    RunnerFixture()
        : inKey(newKey()), outKey(newKey()), errKey(newKey())
    {
        QDir(home.path()).mkpath(".local/share");
    }
    ~RunnerFixture()
    {
        // Cleanup goes through the key folder for all three keys, including keys whose channel was
        // never created.
        for (const QString &key : {inKey, outKey, errKey})
            ProcedureExchange::removeChannelFiles(keyFolder(), key);
    }

    // This path only holds while HOME is the fixture's home and XDG_DATA_HOME is unset, which
    // `run` arranges.
    QString dataFile(const QString &key) const { return home.path() + "/.local/share/" + key; }

    // The segment holds a native-endian qint32 length and then the bytes, the same layout `read`
    // decodes.
    void offerRuleBytes(const QByteArray &bytes)
    {
        // Sized to exactly the payload plus its 4-byte prefix. For 13 bytes the segment is 17
        // bytes long.
        QVERIFY(m_in.create(keyFolder(), inKey, bytes.size() + 4));
        const qint32 length = bytes.size();
        std::memcpy(m_in.data(), &length, 4);
        std::memcpy(m_in.data() + 4, bytes.constData(), size_t(bytes.size()));
    }
    void offerRule(const MsgProcedureRule &rule)
    {
        const std::string bytes = rule.SerializeAsString();
        offerRuleBytes(QByteArray(bytes.data(), int(bytes.size())));
    }
    // No segment is created here, so the runner has to read the rule from the file in the data
    // folder.
    void offerRuleFile(const MsgProcedureRule &rule)
    {
        QFile file(dataFile(inKey));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(rule.SerializeAsString()));
    }
    // Either output segment can be left out, so the runner must fall back to a file for that
    // channel, or fail when it cannot.
    void createOutputSegments(bool output = true, bool error = true)
    {
        if (output)
            QVERIFY(m_out.create(keyFolder(), outKey, kSegmentSize));
        if (error)
            QVERIFY(m_err.create(keyFolder(), errKey, kSegmentSize));
    }

    // The exit code as the runner meant it (Linux keeps 8 bits of it).
    int run(QStringList arguments = {})
    {
        // With no arguments given, the three fixture keys are passed in input, output, error
        // order. Tests that want fewer keys pass their own list.
        if (arguments.isEmpty())
            arguments = QStringList{inKey, outKey, errKey};
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // `homeOverride` lets a test point HOME somewhere the fallback data folder cannot exist,
        // such as /dev/null.
        environment.insert("HOME", homeOverride.isEmpty() ? home.path() : homeOverride);
        // Removed so the data location is taken from HOME alone and `dataFile` names the same file
        // the runner uses.
        environment.remove("XDG_DATA_HOME");
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(work.path());
        process.start(AGENT_BIN_DIR "/scriptpilot", arguments);
        // A crash or a runner still going after 60 seconds is reported together with the runner's
        // stderr.
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
            qWarning() << "runner did not end normally" << process.readAllStandardError();
            // 1000 lies outside the qint8 range, so it can never equal any expected exit code.
            return 1000;
        }
        // Reinterpreting the low 8 bits as signed restores negative codes. For example, an exit of
        // -4 reaches the test as 252, and qint8(252) gives -4 again.
        return qint8(process.exitCode());
    }

    // Returns the segment content if the output segment exists, otherwise the data-folder file.
    QByteArray output() { return read(m_out, outKey); }
    QByteArray error() { return read(m_err, errKey); }

    QTemporaryDir home;
    QTemporaryDir work;
    // When empty, `run` uses the temporary home.
    QString homeOverride;
    QString inKey, outKey, errKey;

private:
    // `read` is used only after `run`; by then the runner has written the length prefix into an
    // attached segment.
    QByteArray read(const ProcedureExchange::Segment &segment, const QString &key)
    {
        if (segment.isAttached()) {
            qint32 length = 0;
            std::memcpy(&length, segment.data(), 4);
            // The length is trusted as written, so the runner must never store more than the
            // segment size minus 4.
            return QByteArray(segment.data() + 4, length);
        }
        QFile file(dataFile(key));
        // The "<no file>" marker tells a missing fallback file apart from an empty output.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
    }

    // The three segments must outlive the run, so they are members rather than locals in the test
    // methods.
    ProcedureExchange::Segment m_in, m_out, m_err;
};

// The name "job" is what the "plain" row of `moduleFileName` expects at the start of the module
// file name.
MsgProcedureRule scriptRule(const QByteArray &script)
{
    MsgProcedureRule rule;
    rule.set_name("job");
    rule.set_script(script.toStdString());
    return rule;
}

// Each parameter carries its own function name. The int is cast to the enum unchecked, so a type
// of 0 can be sent to test an unknown type.
void addParameter(MsgProcedureRule *rule, const QString &function, int type, const QString &value)
{
    auto *parameter = rule->add_parameter();
    parameter->set_functionname(function.toStdString());
    // In the rows of `typedArguments`, the row names tie 1, 2, 3 and 4 to INT, LONG, FLOAT and
    // STRING.
    parameter->set_type(MsgProcedureRule::Variable::Type(type));
    parameter->set_value(value.toStdString());
}

} // namespace

// Each slot starts a real scriptpilot process through a fresh `RunnerFixture` and checks the exit
// code, the output channels and what the run leaves behind in folders.
class ScriptPilotTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void missingKeys_data();
    void missingKeys();
    void unreadableRule_data();
    void unreadableRule();
    void scriptWithoutParameters_data();
    void scriptWithoutParameters();
    void typedArguments_data();
    void typedArguments();
    void exceptionInCalledFunction();
    void exitFromCalledFunction_data();
    void exitFromCalledFunction();
    void moduleFileName_data();
    void moduleFileName();
    void workingFolderOnModulePath_data();
    void workingFolderOnModulePath();
    void fallbackFiles();
    void fallbackFilesOnlyRegular_data();
    void fallbackFilesOnlyRegular();
    void privateFilesInKeyFolder();
    void outputsNotHandedBack();
};

void ScriptPilotTest::missingKeys_data()
{
    QTest::addColumn<int>("keyCount");
    QTest::addColumn<int>("exitCode");
    // The expected codes are what the runner returns when keys are missing: -4 for fewer than two
    // keys, -5 when only the error key is missing.
    QTest::newRow("none") << 0 << -4;
    QTest::newRow("input only") << 1 << -4;
    QTest::newRow("no error key") << 2 << -5;
}

void ScriptPilotTest::missingKeys()
{
    QFETCH(int, keyCount);
    QFETCH(int, exitCode);
    RunnerFixture runner;
    // `mid` keeps the first `keyCount` keys, so the keys are dropped from the end: error first,
    // then output.
    QStringList keys = QStringList{runner.inKey, runner.outKey, runner.errKey}.mid(0, keyCount);
    if (keys.isEmpty()) {
        // QProcess needs no arguments to start the program bare.
        QProcess process;
        // This run keeps the test's own environment and working folder, since no fixture channel
        // is involved.
        process.start(AGENT_BIN_DIR "/scriptpilot", QStringList());
        QVERIFY(process.waitForFinished(30000));
        // The same 8-bit sign fix as in `run`: a bare run that exits -4 is seen as 252 and
        // compared as -4.
        QCOMPARE(int(qint8(process.exitCode())), exitCode);
        return;
    }
    QCOMPARE(runner.run(keys), exitCode);
}

void ScriptPilotTest::unreadableRule_data()
{
    QTest::addColumn<QByteArray>("segmentBytes");
    QTest::addColumn<QByteArray>("errorText");
    // An empty value means no input segment and no input file are made at all.
    QTest::newRow("no segment, no file") << QByteArray() << QByteArray("Can't initialize procedure rule");
    // `offerRuleBytes` adds its own correct 13-byte length prefix, so the runner reads the whole
    // payload and fails at parsing, not at reading.
    QTest::newRow("not a rule") << QByteArray("\xff\xff\xff\xff garbage", 13)
                                << QByteArray("Can't parse procedure rule data");
}

void ScriptPilotTest::unreadableRule()
{
    QFETCH(QByteArray, segmentBytes);
    QFETCH(QByteArray, errorText);
    RunnerFixture runner;
    if (!segmentBytes.isEmpty())
        runner.offerRuleBytes(segmentBytes);
    runner.createOutputSegments();
    // Even on a rule failure, the output segment stays empty while the error segment carries the
    // reason.
    QCOMPARE(runner.run(), -1);
    QCOMPARE(runner.output(), QByteArray());
    QCOMPARE(runner.error(), errorText);
}

void ScriptPilotTest::scriptWithoutParameters_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("errorContains");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("prints") << QByteArray("print('hello')\nimport sys\nsys.stderr.write('e')\n")
                            << QByteArray("hello\n") << QByteArray("e") << 0;
    // The script prints 20000 bytes, but only 16384 - 4 = 16380 of them fit behind the length
    // prefix, so the output is cut there.
    QTest::newRow("output cut at segment size") << QByteArray("print('a' * 20000, end='')")
                                                << QByteArray(16380, 'a') << QByteArray() << 0;
    QTest::newRow("exception reported, run still ends normally")
        << QByteArray("print('before')\n1/0\n") << QByteArray("before\n")
        << QByteArray("ZeroDivisionError") << 0;
    QTest::newRow("flush") << QByteArray("print('x', flush=True)\nimport sys\nsys.stdout.flush()\n")
                           << QByteArray("x\n") << QByteArray() << 0;
    QTest::newRow("sys.exit keeps the output") << QByteArray("print('a')\nimport sys\nsys.exit(3)\n")
                                               << QByteArray("a\n") << QByteArray() << 3;
    // A text given to `sys.exit` is written by Python to stderr with a newline, and the status
    // becomes 1.
    QTest::newRow("sys.exit with a text") << QByteArray("import sys\nsys.exit('bye')\n")
                                          << QByteArray() << QByteArray("bye\n") << 1;
    QTest::newRow("undecodable bytes kept as escapes")
        << QByteArray("print(b'a\\xff'.decode('utf-8', 'surrogateescape'), end='')")
        << QByteArray("a\\udcff") << QByteArray() << 0;
    // A script that fails to compile still ends the run with exit 0; only the error channel shows
    // the SyntaxError.
    QTest::newRow("python 2 syntax") << QByteArray("print 'x'\n") << QByteArray()
                                     << QByteArray("SyntaxError") << 0;
}

void ScriptPilotTest::scriptWithoutParameters()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, errorContains);
    QFETCH(int, exitCode);
    RunnerFixture runner;
    runner.offerRule(scriptRule(script));
    runner.createOutputSegments();
    QCOMPARE(runner.run(), exitCode);
    QCOMPARE(runner.output(), output);
    const QByteArray error = runner.error();
    // An empty expected error means the error channel must be exactly empty, not merely free of
    // some text.
    if (errorContains.isEmpty())
        QCOMPARE(error, QByteArray());
    else
        QVERIFY2(error.contains(errorContains), error.constData());
}

void ScriptPilotTest::typedArguments_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("error");

    const QByteArray failed(kFunctionInitFailed);
    // Every row names one function for all of its parameters and passes the values in order.
    QTest::newRow("INT") << "f" << QList<int>{1} << QStringList{"12"} << QByteArray("(12,)\n")
                         << QByteArray();
    QTest::newRow("LONG") << "f" << QList<int>{2} << QStringList{"123456789012345678901"}
                          << QByteArray("(123456789012345678901,)\n") << QByteArray();
    QTest::newRow("FLOAT") << "f" << QList<int>{3} << QStringList{"2.5"} << QByteArray("(2.5,)\n")
                           << QByteArray();
    QTest::newRow("STRING") << "f" << QList<int>{4} << QStringList{"x y"}
                            << QByteArray("('x y',)\n") << QByteArray();
    QTest::newRow("in order") << "f" << QList<int>{4, 1, 3} << QStringList{"a", "-7", "1e3"}
                              << QByteArray("('a', -7, 1000.0)\n") << QByteArray();
    QTest::newRow("INT with a letter") << "f" << QList<int>{1} << QStringList{"12a"} << QByteArray()
                                       << failed;
    QTest::newRow("FLOAT not a number") << "f" << QList<int>{3} << QStringList{"x"} << QByteArray()
                                        << failed;
    // Type 0 is outside the four known types, so preparing the call fails instead of guessing a
    // conversion.
    QTest::newRow("unknown type") << "f" << QList<int>{0} << QStringList{"1"} << QByteArray()
                                  << failed;
    QTest::newRow("no such function") << "g" << QList<int>{1} << QStringList{"1"} << QByteArray()
                                      << failed;
    // `notFunction` exists in the script but holds an int, so looking it up succeeds and the call
    // preparation still fails.
    QTest::newRow("not callable") << "notFunction" << QList<int>{1} << QStringList{"1"}
                                  << QByteArray() << failed;
}

// The function prints what it received; a preparation failure gives the
// function error text, exit -1, and leaves no module file behind.
void ScriptPilotTest::typedArguments()
{
    QFETCH(QString, function);
    QFETCH(QList<int>, types);
    QFETCH(QStringList, values);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, error);
    RunnerFixture runner;
    // `f` takes any number of arguments and prints their tuple, so the output shows both the order
    // and the converted Python type of each value. For example, "-7" under type 1 prints as -7
    // with no quotes.
    MsgProcedureRule rule = scriptRule("notFunction = 5\ndef f(*a):\n    print(repr(a))\n");
    for (int i = 0; i < types.size(); ++i)
        addParameter(&rule, function, types[i], values[i]);
    runner.offerRule(rule);
    runner.createOutputSegments();
    // Every row with an error text expects exit -1; every row without one expects 0.
    QCOMPARE(runner.run(), error.isEmpty() ? 0 : -1);
    QCOMPARE(runner.output(), output);
    QCOMPARE(runner.error(), error);
    // The work folder must be empty afterwards: any module file written for the call is gone, and
    // on a failure none is left.
    QCOMPARE(QDir(runner.work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void ScriptPilotTest::exceptionInCalledFunction()
{
    RunnerFixture runner;
    MsgProcedureRule rule = scriptRule("def f(a):\n    print('got', a)\n    raise ValueError('boom')\n");
    addParameter(&rule, "f", 1, "3");
    runner.offerRule(rule);
    runner.createOutputSegments();
    QCOMPARE(runner.run(), 0);
    QCOMPARE(runner.output(), QByteArray("got 3\n"));
    const QByteArray error = runner.error();
    QVERIFY2(error.startsWith("Traceback") && error.contains("ValueError: boom"), error.constData());
}

void ScriptPilotTest::exitFromCalledFunction_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("zero") << 0;
    QTest::newRow("positive") << 3;
    // A script may ask for -1 itself, which the test can only tell apart from a failed preparation
    // by the output "got -1".
    QTest::newRow("minus one, like a failed preparation") << -1;
}

// A function that ends the run with sys.exit still hands its output back,
// whatever status it asks for.
void ScriptPilotTest::exitFromCalledFunction()
{
    QFETCH(int, status);
    RunnerFixture runner;
    MsgProcedureRule rule = scriptRule("import sys\ndef f(a):\n    print('got', a)\n    sys.exit(a)\n");
    addParameter(&rule, "f", 1, QString::number(status));
    runner.offerRule(rule);
    runner.createOutputSegments();
    // The status travels through `sys.exit` to the process exit code; `run` turns -1 back from
    // 255.
    QCOMPARE(runner.run(), status);
    QCOMPARE(runner.output(), QByteArray("got " + QByteArray::number(status) + "\n"));
    QCOMPARE(runner.error(), QByteArray());
    QCOMPARE(QDir(runner.work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void ScriptPilotTest::moduleFileName_data()
{
    QTest::addColumn<QString>("ruleName");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("plain") << "job" << "^job\\{[0-9a-f]{3}\\.py$";
    // Each of "../../" becomes one underscore, and so do "/", " " and ".". That yields
    // "______evil_x_y_z", which stays inside the working folder.
    QTest::newRow("path characters") << "../../evil/x y.z" << "^______evil_x_y_z\\{[0-9a-f]{3}\\.py$";
    // With an empty rule name, the file name starts directly with the brace part.
    QTest::newRow("empty") << "" << "^\\{[0-9a-f]{3}\\.py$";
}

// The script looks at its own folder while it runs; afterwards the folder
// and its parent hold nothing new.
void ScriptPilotTest::moduleFileName()
{
    QFETCH(QString, ruleName);
    QFETCH(QString, pattern);
    RunnerFixture runner;
    QTemporaryDir parent;
    // Run from <parent>/a/b so that "../../evil" would land inside <parent>.
    QVERIFY(QDir(parent.path()).mkpath("a/b"));
    MsgProcedureRule rule = scriptRule("import os\ndef f(a):\n    print(' '.join(sorted(os.listdir('.'))), end='')\n");
    rule.set_name(ruleName.toStdString());
    addParameter(&rule, "f", 4, "x");
    runner.offerRule(rule);
    runner.createOutputSegments();

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", runner.home.path());
    process.setProcessEnvironment(environment);
    // Running from <parent>/a/b means a name that climbed out of the folder would show up as a new
    // entry in <parent>.
    process.setWorkingDirectory(parent.path() + "/a/b");
    process.start(AGENT_BIN_DIR "/scriptpilot", {runner.inKey, runner.outKey, runner.errKey});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    const QString listed = QString::fromUtf8(runner.output());
    QVERIFY2(QRegularExpression(pattern).match(listed).hasMatch(), qPrintable(listed));
    QCOMPARE(runner.error(), QByteArray());
    // After the run, the working folder holds none of the files the script listed while it ran.
    QCOMPARE(QDir(parent.path() + "/a/b").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    // The parent still holds only "a", so nothing was written two levels up.
    QCOMPARE(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"a"});
}

void ScriptPilotTest::workingFolderOnModulePath_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("onPath");
    // Only the owner-only mode puts the working folder on the module path; modes where the group
    // or others may write keep it off.
    QTest::newRow("private folder") << 0700 << true;
    QTest::newRow("others may write") << 0777 << false;
    QTest::newRow("group may write") << 0770 << false;
}

// A module beside the runner is importable only from a folder that nobody
// else can write to; from any other folder a rule with parameters fails
// before its module file is written.
void ScriptPilotTest::workingFolderOnModulePath()
{
    QFETCH(int, mode);
    QFETCH(bool, onPath);
    RunnerFixture runner;
    {
        QFile helper(runner.work.path() + "/helper.py");
        QVERIFY(helper.open(QIODevice::WriteOnly));
        helper.write("VALUE = 'planted'\n");
    }
    // The helper is written before the mode changes, so writing it cannot fail under a mode set
    // for the test.
    QVERIFY(::chmod(QFile::encodeName(runner.work.path()).constData(), mode_t(mode)) == 0);
    runner.offerRule(scriptRule("try:\n    import helper\n    print(helper.VALUE, end='')\n"
                                "except ImportError:\n    print('absent', end='')\n"));
    runner.createOutputSegments();
    QCOMPARE(runner.run(), 0);
    QCOMPARE(runner.output(), onPath ? QByteArray("planted") : QByteArray("absent"));

    // A second fixture gets a fresh work folder with no helper.py, so only the effect of the
    // folder mode on the parameter call is tested.
    RunnerFixture withParameters;
    QVERIFY(::chmod(QFile::encodeName(withParameters.work.path()).constData(), mode_t(mode)) == 0);
    MsgProcedureRule rule = scriptRule("def f(a):\n    print(a, end='')\n");
    addParameter(&rule, "f", 4, "called");
    withParameters.offerRule(rule);
    withParameters.createOutputSegments();
    QCOMPARE(withParameters.run(), onPath ? 0 : -1);
    QCOMPARE(withParameters.output(), onPath ? QByteArray("called") : QByteArray());
    // A writable folder gives the script error text, not the function error text, because the
    // failure happens before the module file is written.
    QCOMPARE(withParameters.error(), onPath ? QByteArray() : QByteArray(kScriptInitFailed));
    QCOMPARE(QDir(withParameters.work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
}

// Without segments, as in a user's session: the rule comes from the input
// file and the outputs go to files beside it, replacing any longer leftover.
void ScriptPilotTest::fallbackFiles()
{
    RunnerFixture runner;
    MsgProcedureRule rule = scriptRule("import sys\nprint('out', end='')\nsys.stderr.write('err')\n");
    runner.offerRuleFile(rule);
    {
        // The leftover is 100 bytes, longer than "out", so a result of exactly "out" shows the
        // file was truncated rather than overwritten in place.
        QFile leftover(runner.dataFile(runner.outKey));
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.write(QByteArray(100, 'z'));
    }
    QCOMPARE(runner.run(), 0);
    // With no output segments, `output` and `error` read the files in the data folder.
    QCOMPARE(runner.output(), QByteArray("out"));
    QCOMPARE(runner.error(), QByteArray("err"));

    // A data folder that does not exist yet is made for the outputs.
    RunnerFixture fresh;
    QVERIFY(QDir(fresh.home.path() + "/.local").removeRecursively());
    // .local is gone, so the outputs only arrive if the runner creates the data folder path
    // itself.
    fresh.offerRule(rule);
    QCOMPARE(fresh.run(), 0);
    QCOMPARE(fresh.output(), QByteArray("out"));
    QCOMPARE(fresh.error(), QByteArray("err"));
}

// A link or a FIFO planted at a fallback file's place is neither followed
// nor waited on: the rule is not read, an output is not handed back.
void ScriptPilotTest::fallbackFilesOnlyRegular_data()
{
    QTest::addColumn<bool>("input");
    QTest::addColumn<bool>("fifo");
    QTest::newRow("input through a link") << true << false;
    QTest::newRow("input a FIFO") << true << true;
    QTest::newRow("output through a link") << false << false;
    QTest::newRow("output a FIFO") << false << true;
}

void ScriptPilotTest::fallbackFilesOnlyRegular()
{
    QFETCH(bool, input);
    QFETCH(bool, fifo);
    RunnerFixture runner;
    const MsgProcedureRule rule = scriptRule("print('out', end='')\n");
    const QString target = runner.home.path() + "/elsewhere";
    // The target holds the real rule when the input is planted. Had the link been followed, the
    // rule would have been read and the run would have succeeded.
    const QByteArray targetBytes = input ? QByteArray::fromStdString(rule.SerializeAsString()) : QByteArray("keep");
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(targetBytes);
    }
    // The link or FIFO takes the exact place of the fallback file that the runner would open.
    const QString planted = runner.dataFile(input ? runner.inKey : runner.outKey);
    if (fifo)
        QCOMPARE(::mkfifo(QFile::encodeName(planted).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(target, planted));

    if (input) {
        // Both output segments exist, so only the planted input decides the result.
        runner.createOutputSegments();
        QCOMPARE(runner.run(), -1);
        QCOMPARE(runner.output(), QByteArray());
        QCOMPARE(runner.error(), QByteArray("Can't initialize procedure rule"));
    } else {
        runner.offerRule(rule);
        // Only the error segment is made, so the output must go through the planted file, and the
        // run ends with -2 when it refuses that file.
        runner.createOutputSegments(false, true);
        QCOMPARE(runner.run(), -2);
    }
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The target's bytes are unchanged, so the link was not written through; for a FIFO, the run
    // ended without blocking on it.
    QCOMPARE(file.readAll(), targetBytes);
}

// Where the plug-in could make no segment, the key files send the channels
// through private files beside them: the rule comes from one, the outputs
// go to the others, whole, owner-only and replacing a longer leftover;
// nothing goes to the data location.
void ScriptPilotTest::privateFilesInKeyFolder()
{
    RunnerFixture runner;
    const QString folder = keyFolder();
    // Each key is recorded in the key folder, which sends its channel to a private file instead of
    // the data folder.
    for (const QString &key : {runner.inKey, runner.outKey, runner.errKey})
        QVERIFY(ProcedureExchange::recordPrivateFile(folder, key));
    const MsgProcedureRule rule = scriptRule("import sys\nprint('a' * 20000, end='')\nsys.stderr.write('err')\n");
    QVERIFY(ProcedureExchange::writePrivateFile(ProcedureExchange::privateFilePath(folder, runner.inKey),
                                                QByteArray::fromStdString(rule.SerializeAsString())));
    {
        QFile leftover(ProcedureExchange::privateFilePath(folder, runner.errKey));
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.write(QByteArray(100, 'z'));
        // The leftover gets Qt permission flags of its own before the run, so the 0600 check below
        // reflects what the runner leaves.
        QVERIFY(leftover.setPermissions(QFileDevice::Permissions(0x6644)));
    }
    // No segments and no data files are offered; all three channels have only their private files.
    QCOMPARE(runner.run(), 0);
    // The full 20000 bytes are expected, more than a segment's 16380, so private files carry the
    // output whole.
    const QList<QPair<QString, QByteArray>> outputs{{runner.outKey, QByteArray(20000, 'a')},
                                                    {runner.errKey, QByteArray("err")}};
    for (const auto &output : outputs) {
        const QString path = ProcedureExchange::privateFilePath(folder, output.first);
        QCOMPARE(ProcedureExchange::readPrivateFile(path, 1 << 20).value_or("<none>"), output.second);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        // Only the permission bits are compared, so file-type bits in `st_mode` do not matter.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
    }
    // Only files are listed, so any folder the runner might create does not count.
    QCOMPARE(QDir(runner.home.path() + "/.local/share").entryList(QDir::Files), QStringList());
}

void ScriptPilotTest::outputsNotHandedBack()
{
    const MsgProcedureRule rule = scriptRule("print('x')\n");
    {
        RunnerFixture runner;
        // With HOME set to /dev/null, no data folder can exist, so a channel without a segment has
        // nowhere to fall back to.
        runner.homeOverride = "/dev/null";
        runner.offerRule(rule);
        runner.createOutputSegments(false, true);
        QCOMPARE(runner.run(), -2);
        // The output channel fails with -2, and the error segment, though present, is left empty.
        QCOMPARE(runner.error(), QByteArray()); // not handed back either
    }
    {
        RunnerFixture runner;
        runner.homeOverride = "/dev/null";
        runner.offerRule(rule);
        // With only the error channel missing, the run ends with -3, yet the output that was
        // already produced is still in its segment.
        runner.createOutputSegments(true, false);
        QCOMPARE(runner.run(), -3);
        QCOMPARE(runner.output(), QByteArray("x\n"));
    }
}

QTEST_GUILESS_MAIN(ScriptPilotTest)
#include "scriptpilottest.moc"
