// End to end through the bridge stand-in program: tasks in as text, the
// manager's messages out with token and sub-domain, a discovery round trip,
// the reboot request after a procedure, sync messages of a scan, and the
// version gate. The program is linked into this test's folder so that its
// database and the stand-in plug-ins' scripts stay here.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <unistd.h>

class BridgeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void procedureAndPatchOperation();
    void scanSyncMessages();
    void refusedOnOldWindows();

private:
    QString run(const QStringList &args, const QByteArray &version = QByteArray(), int *exitCode = nullptr);
    QString m_program;
};

void BridgeTest::initTestCase()
{
    const QString dir = QCoreApplication::applicationDirPath();
    m_program = QDir(dir).filePath("fennhostbridge");
    QFile::remove(m_program);
    QVERIFY2(::link(FENN_BRIDGE_PROGRAM, QFile::encodeName(m_program).constData()) == 0
                 || QFile::copy(FENN_BRIDGE_PROGRAM, m_program),
             "cannot place the bridge program");
}

void BridgeTest::init()
{
    QFile::remove(QDir(QCoreApplication::applicationDirPath()).filePath("fenn.db"));
}

QString BridgeTest::run(const QStringList &args, const QByteArray &version, int *exitCode)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_LIBRARY_PATH", AGENT_BIN_DIR);
    if (!version.isEmpty())
        env.insert("AGENT_WINDOWS_VERSION", version);
    p.setProcessEnvironment(env);
    p.start(m_program, QStringList{"-p", FENN_TEST_PLUGIN_DIR, "--token", "bridge-test-token-0123456789",
                                   "--subdomain", "tenant.portal.localhost"}
                           + args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
    }
    if (exitCode)
        *exitCode = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput());
}

void BridgeTest::procedureAndPatchOperation()
{
    int code = -1;
    const QString out = run({"--discovery", "k1,k2", "-n", "10", "-d", "30", FENN_EXAMPLES_DIR "/procedure.txt",
                             FENN_EXAMPLES_DIR "/patchoperation.txt"},
                            QByteArray(), &code);
    QCOMPARE(code, 0);
    // procedure: started, discovery, resolved, in progress, two updates,
    // final report, reboot; patch operation: two updates
    QCOMPARE(out.count("# discovery-request"), 1);
    QCOMPARE(out.count("# reboot"), 1);
    QCOMPARE(out.count("# log-collector"), 8);
    QCOMPARE(out.count("(token as given)"), 9);
    QVERIFY(out.contains("subDomain: \"tenant.portal.localhost\""));
    QVERIFY(!out.contains("bridge-test-token-0123456789"));
    QVERIFY(out.contains("procedureResult: \"Patches that belong to Procedure are installed succesfully.\""));
    QVERIFY(out.contains("reason: \"Patches were installed\""));
    QVERIFY(out.indexOf("installed succesfully") < out.indexOf("# reboot"));
}

void BridgeTest::scanSyncMessages()
{
    const QString out = run({"--scan", "-n", "2", "-d", "30"});
    QCOMPARE(out.count("# sync"), 2);
    QCOMPARE(out.count("(token as given)"), 2);
    QVERIFY(out.contains("scanType: MISSING_OS_PATCH"));
    QVERIFY(out.contains("scanType: INSTALLED_OS_PATCH"));
}

void BridgeTest::refusedOnOldWindows()
{
    int code = -1;
    const QString out = run({"-n", "1", "-d", "3", FENN_EXAMPLES_DIR "/patchoperation.txt"}, "0x30", &code);
    QCOMPARE(code, 1); // nothing went out in time
    QCOMPARE(out.count("# "), 0);
    QFile log(QDir(QCoreApplication::applicationDirPath()).filePath("fennlogs/FennHost.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("not supported for Windows XP."));
}

QTEST_GUILESS_MAIN(BridgeTest)
#include "fennhostbridgetest.moc"
