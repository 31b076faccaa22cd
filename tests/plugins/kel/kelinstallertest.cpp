// The package installer as the package manager uses it: keldeploy.so loaded
// from bin/plugindlls, packages served by a loopback HTTP server, the
// installer command played by the recording stand-in (bin/standins/msiexec).

#include "agentcorepluginfactoryinterface.h"
#include "kelfixture.h"
#include "kelmessages.h"
#include "kelserviceplugininterface.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QPluginLoader>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

using OperationReply = KELProtoMessage::MsgSoftwareOperationReply;

namespace {

// Serves fixed bodies by path on 127.0.0.1; anything else is a 404.
class PackageServer : public QTcpServer
{
public:
    // Keys are matched against the request-line path exactly as sent, so percent-encoded paths
    // such as "/my%20setup.exe" must be stored encoded, and the match is case-sensitive:
    // "/SETUP.MSI" and "/setup.msi" are separate entries.
    QHash<QByteArray, QByteArray> bodies;
    // Counts only requests whose full header arrived, whether served or answered 404; tests
    // compare it with 0 to show that nothing was fetched.
    int requests = 0;

    // Port 0 lets the system choose a free port, which url() reads back through serverPort().
    PackageServer() { listen(QHostAddress::LocalHost, 0); }
    QString url(const char *path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(QLatin1String(path)); }

protected:
    // Each socket is parented to the server, so one still open when a test's server leaves scope
    // is destroyed with it.
    void incomingConnection(qintptr handle) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(handle);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            // peek leaves the bytes buffered, so a header that arrives over several readyRead
            // signals builds up until the blank line is seen; only the first 8192 bytes are
            // examined.
            const QByteArray request = socket->peek(8192);
            if (!request.contains("\r\n\r\n"))
                return;
            // Drains the buffered request once it is complete, after the lambda has already copied
            // it.
            socket->readAll();
            ++requests;
            // "GET /files/setup.msi HTTP/1.1" split on blanks gives the path at index 1; a
            // malformed line yields an empty path, which matches nothing and is answered with 404.
            const QByteArray path = request.split(' ').value(1);
            const auto it = bodies.constFind(path);
            // The reason phrase "Not Found" is what the "missing file" row of refusedDownloads
            // looks for in the operation result.
            const QByteArray status = it == bodies.constEnd() ? "404 Not Found" : "200 OK";
            const QByteArray body = it == bodies.constEnd() ? QByteArray("missing") : *it;
            // Content-Length and Connection: close tell the client where the body ends;
            // disconnectFromHost closes only after this write has been flushed.
            socket->write("HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size())
                          + "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
        // Frees the socket once the peer or our own disconnect has closed it.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
};

// Gives lowercase hex; installsPackage uppercases it and still expects success, so the hash
// comparison is expected to ignore case.
QByteArray md5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// replied is cleared when no reply came in time or when more than one came; anyFailed and
// allCompleted copy the second and third signal arguments; otherFieldsSet is true when the reply
// carries anything beyond softwareoperationreply.
struct Outcome
{
    bool replied = false;
    bool anyFailed = false;
    bool allCompleted = false;
    OperationReply reply;
    bool otherFieldsSet = false;
};

} // namespace

// A process that runs: one that exists and is not a zombie waiting for
// its parent (or an init that does not reap) to collect it.
bool running(pid_t pid)
{
    // Signal 0 only checks that the pid exists and may be signalled; nothing is delivered.
    if (::kill(pid, 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The stat line reads "pid (comm) state ..."; comm may itself contain ')' or blanks, so the
    // last ')' is used. For "123 (sh) Z 1" close is 7 and mid(9, 1) is "Z".
    const int close = text.lastIndexOf(')');
    // A line without ')' is counted as running; only the zombie state "Z" counts as ended.
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

class KelInstallerTest : public QObject
{
    Q_OBJECT

private:
    // Keeps keldeploy.so loaded for the whole run; m_factory is its root instance and is valid
    // only while the loader holds the library.
    QPluginLoader m_loader;
    PluginFactoryInterface *m_factory = nullptr;
    // The directory and the three environment overrides are rebuilt in init() and dropped in
    // cleanup(), so every test starts with no journal and no download folder.
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<EnvGuard> m_windows;
    QScopedPointer<EnvGuard> m_msiexec;
    QScopedPointer<EnvGuard> m_journal;

    // The installer program named by AGENT_MSIEXEC appends to this file through MSIEXEC_JOURNAL;
    // tests read it to see what was run and with which arguments.
    QString journalPath() const { return QDir(m_dir->path()).filePath(QStringLiteral("journal.txt")); }
    // Lies under the directory given as AGENT_WINDOWS_DIR, i.e. <tmp>/windows/Temp/VELTAN;
    // installsPackage expects the package saved here with mode 0700.
    QString downloadFolder() const { return QDir(m_dir->path()).filePath(QStringLiteral("windows/Temp/VELTAN")); }
    QStringList journal() const
    {
        QFile file(journalPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // An absent file gives an empty list, which tests read as "no installer ran";
        // SkipEmptyParts drops the empty piece after the final newline.
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Templated because the install and update configurations are filled through the same setters;
    // the second instruction's "/qn /norestart" later shows up in the journal as two separate
    // arguments.
    template <class Operation>
    static void fill(Operation *operation, const QString &url, const QByteArray &hash, const char *version)
    {
        operation->set_packageid("pkg-7");
        operation->set_version(version);
        operation->set_downloadurl(url.toStdString());
        operation->set_md5hash(hash.toStdString());
        KELProtoMessage::MsgOperationInstructions *script = operation->add_operationinstructions();
        script->set_contenttype(KELProtoMessage::MsgOperationInstructions::POWERSHELL_SCRIPT);
        script->set_content("ignored");
        KELProtoMessage::MsgOperationInstructions *parameters = operation->add_operationinstructions();
        parameters->set_contenttype(KELProtoMessage::MsgOperationInstructions::COMMANDLINE_PARAMETERS);
        parameters->set_content("/qn /norestart");
    }

    // The latest versions differ by bitness (3.0 for 32-bit, 2.0 for 64-bit), which the
    // availableupdate checks rely on. Only SOFTWARE_UPGRADE fills updateconfiguration; every other
    // type, including the 2 of the "wrong operation" row, fills installconfiguration.
    static KELProtoMessage::MsgSoftwareConfiguration configuration(int type, const QString &url, const QByteArray &hash,
                                                                   const char *version = "2.0")
    {
        KELProtoMessage::MsgSoftwareConfiguration c;
        c.set_softwareid("ed-1");
        c.set_softwarename("Editor");
        c.set_status(KELProtoMessage::MsgSoftwareConfiguration::FOUND);
        // The int is cast straight to the enum, so values the enum does not name can be sent.
        c.set_softwareoperationtype(KELProtoMessage::SoftwareOperationType(type));
        c.set_latestversion32("3.0");
        c.set_latestversion64("2.0");
        if (type == KELProtoMessage::SOFTWARE_UPGRADE)
            fill(c.mutable_updateconfiguration(), url, hash, version);
        else
            fill(c.mutable_installconfiguration(), url, hash, version);
        return c;
    }

    // Uses the same software id "ed-1" as configuration(), so the entry refers to the requested
    // software.
    static KELProtoMessage::MsgSoftwareMetaData installed(const char *version, KELProtoMessage::ArchType arch)
    {
        KELProtoMessage::MsgSoftwareMetaData entry;
        entry.set_softwareid("ed-1");
        entry.set_displayversion(version);
        entry.set_softwarearch(arch);
        return entry;
    }

    // Drives one instance in the manager's order and waits for its reply.
    Outcome runOnce(google::protobuf::Message *request, const QList<KELProtoMessage::MsgSoftwareMetaData> &list,
                    int waitMs = 15000)
    {
        Outcome outcome;
        // If the created plug-in is not a KelServicePluginInterface, the default Outcome returns
        // with replied false, which every caller's QVERIFY rejects.
        auto *instance = dynamic_cast<KEL::KelServicePluginInterface *>(m_factory->createPlugin());
        if (!instance)
            return outcome;
        instance->connectWorker();
        instance->init();
        // The spy is attached before start() so that an immediate reply is not missed; the SIGNAL
        // string must match the declared signature exactly.
        QSignalSpy replies(instance, SIGNAL(signalPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)));
        // A null request skips setServiceMessage, which is how noConfigurationStillReplies runs
        // without any configuration.
        if (request)
            instance->setServiceMessage(request);
        instance->setInstalledSoftwareList(list);
        instance->start();
        if (replies.wait(waitMs)) {
            // The unique_ptr makes the test delete the reply message once its fields have been
            // copied.
            std::unique_ptr<KELProtoMessage::MsgKELReply> reply(replies.at(0).at(0).value<KELProtoMessage::MsgKELReply *>());
            outcome.replied = true;
            outcome.anyFailed = replies.at(0).at(1).toBool();
            outcome.allCompleted = replies.at(0).at(2).toBool();
            outcome.reply = reply->softwareoperationreply();
            KELProtoMessage::MsgKELReply only;
            *only.mutable_softwareoperationreply() = outcome.reply;
            // A message holding only the copied softwareoperationreply is serialized and compared
            // with the full reply; any other set field makes the two differ.
            outcome.otherFieldsSet = only.SerializeAsString() != reply->SerializeAsString();
        }
        // A second reply would be a fault: give a late one the chance to come.
        QTest::qWait(300);
        // A second recorded reply turns the outcome into "not replied", so the callers'
        // QVERIFY(outcome.replied) also catches duplicates.
        if (replies.size() > 1)
            outcome.replied = false;
        // Stop and release come only after the extra wait, so a late reply is still observed
        // before the instance goes away.
        instance->stop();
        m_factory->releasePlugin(instance);
        return outcome;
    }

private slots:
    void initTestCase()
    {
        // The reply pointer must be a registered metatype for QSignalSpy to store it and for
        // value<>() to return it.
        KEL::registerKelMetaTypes();
        // AGENT_BIN_DIR is joined to the rest of the path by string-literal concatenation at
        // compile time.
        m_loader.setFileName(QStringLiteral(AGENT_BIN_DIR "/plugindlls/keldeploy.so"));
        m_factory = qobject_cast<PluginFactoryInterface *>(m_loader.instance());
        // On failure the loader's error text is printed with the check.
        QVERIFY2(m_factory, qPrintable(m_loader.errorString()));
        QCOMPARE(m_factory->type(), 301);
        QCOMPARE(m_factory->name(), QStringLiteral("KelDeploy"));
    }

    void init()
    {
        // A fresh directory per test; the guards point the Windows directory, the installer
        // program and the journal into it.
        m_dir.reset(new QTemporaryDir);
        m_windows.reset(new EnvGuard("AGENT_WINDOWS_DIR", QFile::encodeName(QDir(m_dir->path()).filePath(QStringLiteral("windows")))));
        m_msiexec.reset(new EnvGuard("AGENT_MSIEXEC", AGENT_BIN_DIR "/standins/msiexec"));
        m_journal.reset(new EnvGuard("MSIEXEC_JOURNAL", QFile::encodeName(journalPath())));
    }

    void cleanup()
    {
        // Reset in reverse order: the variables are restored before the directory they name is
        // removed.
        m_journal.reset();
        m_msiexec.reset();
        m_windows.reset();
        m_dir.reset();
    }

    // Outcomes decided before anything is downloaded.
    void decisions_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("installedVersion");  // "-" for none
        QTest::addColumn<int>("replyStatus");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<QString>("result");

        const int install = KELProtoMessage::SOFTWARE_INSTALL;
        const int upgrade = KELProtoMessage::SOFTWARE_UPGRADE;
        const int found = KELProtoMessage::MsgSoftwareConfiguration::FOUND;
        const int ok = OperationReply::OPERATION_FINISHED_SUCCESS;
        const int fail = OperationReply::OPERATION_FINISHED_FAIL;
        // No row may download or run anything; "unknown status" sends 0 and expects the same text
        // as the INFO row.
        QTest::newRow("not found") << install << int(KELProtoMessage::MsgSoftwareConfiguration::NOT_FOUND) << "2.0" << "-"
                                   << ok << false << " For  Editor ,configuration status is NOT FOUND; with reason: gone";
        QTest::newRow("info") << install << int(KELProtoMessage::MsgSoftwareConfiguration::INFO) << "2.0" << "-" << ok
                              << false << " For  Editor ,configuraiton status is INFO; with reason: gone";
        QTest::newRow("unknown status") << install << 0 << "2.0" << "-" << ok << false
                                        << " For  Editor ,configuraiton status is INFO; with reason: gone";
        // Requesting the version already installed (2.0 over 2.0) is a success that installs
        // nothing.
        QTest::newRow("same version installed") << install << found << "2.0" << "2.0" << ok << false
                                                << "This version is already installed";
        QTest::newRow("upgrade of nothing") << upgrade << found << "2.0" << "-" << ok << false
                                            << "There is no such sofware installed, therefore update operation terminated";
        QTest::newRow("upgrade to the same") << upgrade << found << "2.0" << "2.0" << ok << false
                                             << "The software exists and is already updated to requested version";
        // Requested 1.9 below installed 2.0 is the only upgrade row expected to fail and to set
        // anyFailed.
        QTest::newRow("upgrade to older") << upgrade << found << "1.9" << "2.0" << fail << true
                                          << "The software exists but it has newer version than requested one";
        // Type 2 is expected to be rejected as an operation the installer does not take.
        QTest::newRow("wrong operation") << 2 << found << "2.0" << "-" << fail << true
                                         << "Wrong operation assigned to installer";
    }

    void decisions()
    {
        QFETCH(int, type);
        QFETCH(int, status);
        QFETCH(QString, requested);
        QFETCH(QString, installedVersion);
        QFETCH(int, replyStatus);
        QFETCH(bool, failed);
        QFETCH(QString, result);

        // The server exists so the URL points somewhere real, yet requests must stay 0.
        PackageServer server;
        KELProtoMessage::MsgSoftwareConfiguration request =
            configuration(type, server.url("/setup.msi"), "00", requested.toUtf8().constData());
        request.set_status(KELProtoMessage::MsgSoftwareConfiguration::ConfigurationStatus(status));
        request.set_statusreason("gone");
        QList<KELProtoMessage::MsgSoftwareMetaData> list;
        // "-" leaves the installed list empty.
        if (installedVersion != QLatin1String("-"))
            list << installed(installedVersion.toUtf8().constData(), KELProtoMessage::X64);

        const Outcome outcome = runOnce(&request, list);
        QVERIFY(outcome.replied);
        QCOMPARE(int(outcome.reply.operationstatus()), replyStatus);
        QCOMPARE(QString::fromStdString(outcome.reply.operationresult()), result);
        QCOMPARE(outcome.anyFailed, failed);
        QVERIFY(outcome.allCompleted);
        QVERIFY(!outcome.otherFieldsSet);
        QCOMPARE(outcome.reply.softwareid(), std::string("ed-1"));
        QCOMPARE(server.requests, 0);
        QVERIFY(journal().isEmpty());
    }

    void noConfigurationStillReplies()
    {
        const Outcome outcome = runOnce(nullptr, {});
        QVERIFY(outcome.replied);
        QVERIFY(outcome.anyFailed);
        QCOMPARE(outcome.reply.operationstatus(), OperationReply::OPERATION_FINISHED_FAIL);
    }

    void installsPackage()
    {
        PackageServer server;
        const QByteArray package("package body");
        server.bodies.insert("/files/setup.msi", package);
        KELProtoMessage::MsgSoftwareConfiguration request =
            configuration(KELProtoMessage::SOFTWARE_INSTALL, server.url("/files/setup.msi"), md5(package).toUpper());

        const Outcome outcome = runOnce(&request, {});
        QVERIFY(outcome.replied);
        QCOMPARE(QString::fromStdString(outcome.reply.operationresult()),
                 QStringLiteral("Installer runner exited normally with exit code 0. Setup completed probably for Editor2.0"));
        QCOMPARE(outcome.reply.operationstatus(), OperationReply::OPERATION_FINISHED_SUCCESS);
        QVERIFY(!outcome.anyFailed && outcome.allCompleted);
        QCOMPARE(outcome.reply.packageid(), std::string("pkg-7"));
        QCOMPARE(outcome.reply.softwareversion(), std::string("2.0"));
        QCOMPARE(outcome.reply.softwarename(), std::string("Editor"));
        QCOMPARE(outcome.reply.softwareoperationtype(), KELProtoMessage::SOFTWARE_INSTALL);
        // availableupdate must be present and false: requested 2.0 equals the 64-bit latest 2.0.
        QVERIFY(outcome.reply.has_availableupdate() && !outcome.reply.availableupdate());
        QVERIFY(outcome.reply.eventtime().has_timestamp());
        const QString saved = QDir(downloadFolder()).filePath(QStringLiteral("setup.msi"));
        // The first journal line is skipped; the parameters come before "/i" and the saved path.
        QCOMPARE(journal().mid(1), QStringList({"/qn", "/norestart", "/i", saved}));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(downloadFolder()).constData(), &st), 0);
        // The 07777 mask keeps all permission bits including setuid, setgid and sticky, so exactly
        // 0700 means owner-only access.
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
    }

    void refusedDownloads_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("rightHash");
        QTest::addColumn<QString>("resultContains");
        // An empty resultContains is contained in any string, so this row checks only the failure
        // status and that nothing ran.
        QTest::newRow("wrong MD5") << QByteArray("/setup.msi") << false << "";
        QTest::newRow("missing file") << QByteArray("/absent.msi") << true << "Not Found";
        QTest::newRow("other extension") << QByteArray("/setup.zip") << true
                                         << "Downloaded file has extension different than .msi or .exe. Therefore installation terminated";
        // The server does serve "/SETUP.MSI" with the right body, so refusing it shows that the
        // extension check is case-sensitive.
        QTest::newRow("extension in capitals") << QByteArray("/SETUP.MSI") << true
                                               << "Downloaded file has extension different than .msi or .exe";
    }

    void refusedDownloads()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, rightHash);
        QFETCH(QString, resultContains);
        PackageServer server;
        const QByteArray package("package body");
        // All three paths carry the same body, so with rightHash only the path differs between
        // rows.
        for (const char *p : {"/setup.msi", "/setup.zip", "/SETUP.MSI"})
            server.bodies.insert(p, package);
        KELProtoMessage::MsgSoftwareConfiguration request = configuration(
            KELProtoMessage::SOFTWARE_INSTALL, server.url(path.constData()), rightHash ? md5(package) : md5("other"));

        const Outcome outcome = runOnce(&request, {});
        QVERIFY(outcome.replied);
        QCOMPARE(outcome.reply.operationstatus(), OperationReply::OPERATION_FINISHED_FAIL);
        QVERIFY(outcome.anyFailed);
        QVERIFY2(QString::fromStdString(outcome.reply.operationresult()).contains(resultContains),
                 outcome.reply.operationresult().c_str());
        QVERIFY(journal().isEmpty());  // nothing ran
    }

    void installerOutcomes_data()
    {
        QTest::addColumn<QByteArray>("exitCode");
        QTest::addColumn<QByteArray>("installer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("result");
        QTest::newRow("exit code") << QByteArray("42") << QByteArray() << int(OperationReply::OPERATION_FINISHED_FAIL)
                                   << "Installer runner exited normally but exit code is 42, Setup not completed probably for Editor2.0";
        QTest::newRow("installer missing") << QByteArray("0") << QByteArray("/nonexistent/msiexec")
                                           << int(OperationReply::OPERATION_FINISHED_FAIL)
                                           << "Installer stopped before it is actually running, probably executable is not in the searched location";
    }

    void installerOutcomes()
    {
        QFETCH(QByteArray, exitCode);
        QFETCH(QByteArray, installer);
        QFETCH(int, status);
        QFETCH(QString, result);
        EnvGuard code("MSIEXEC_EXIT_CODE", exitCode);
        // An empty installer keeps the AGENT_MSIEXEC set in init(); otherwise it is pointed at a
        // path that does not exist. This guard is destroyed before cleanup() and restores init's
        // value.
        QScopedPointer<EnvGuard> other(installer.isEmpty() ? nullptr : new EnvGuard("AGENT_MSIEXEC", installer));
        PackageServer server;
        server.bodies.insert("/setup.msi", "x");
        KELProtoMessage::MsgSoftwareConfiguration request =
            configuration(KELProtoMessage::SOFTWARE_INSTALL, server.url("/setup.msi"), md5("x"));

        const Outcome outcome = runOnce(&request, {});
        QVERIFY(outcome.replied);
        QCOMPARE(int(outcome.reply.operationstatus()), status);
        QCOMPARE(QString::fromStdString(outcome.reply.operationresult()), result);
        // Both rows fail, yet the operation still counts as completed.
        QVERIFY(outcome.anyFailed && outcome.allCompleted);
    }

    // A setup program with a blank in its name runs with its parameters as
    // separate arguments; an upgrade over an equal version number with
    // another text still installs; the 32-bit latest version is compared.
    void setupProgramUpgrade()
    {
        PackageServer server;
        // The script appends its own path and then each argument, one per line, which is why the
        // expected journal starts with the saved program path.
        const QByteArray program = "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$MSIEXEC_JOURNAL\"\n";
        // Stored encoded; the expected saved file name "my setup.exe" has a literal blank.
        server.bodies.insert("/my%20setup.exe", program);
        KELProtoMessage::MsgSoftwareConfiguration request =
            configuration(KELProtoMessage::SOFTWARE_UPGRADE, server.url("/my%20setup.exe"), md5(program), "2.0.0");

        // The X86 entry makes the 32-bit latest version, 3.0, the one compared.
        const Outcome outcome = runOnce(&request, {installed("2.0", KELProtoMessage::X86)});
        QVERIFY(outcome.replied);
        QCOMPARE(outcome.reply.operationstatus(), OperationReply::OPERATION_FINISHED_SUCCESS);
        QCOMPARE(journal(), QStringList({QDir(downloadFolder()).filePath(QStringLiteral("my setup.exe")), "/qn", "/norestart"}));
        QVERIFY(outcome.reply.availableupdate());  // 2.0.0 < 3.0 (32-bit)
    }

    // Installed 2.0.0 is not newer than a requested 2.0: the upgrade runs.
    void upgradeOverEqualVersionNumber()
    {
        PackageServer server;
        server.bodies.insert("/setup.msi", "x");
        KELProtoMessage::MsgSoftwareConfiguration request =
            configuration(KELProtoMessage::SOFTWARE_UPGRADE, server.url("/setup.msi"), md5("x"), "2.0");
        const Outcome outcome = runOnce(&request, {installed("2.0.0", KELProtoMessage::X64)});
        QVERIFY(outcome.replied);
        QCOMPARE(outcome.reply.operationstatus(), OperationReply::OPERATION_FINISHED_SUCCESS);
        QVERIFY(!outcome.reply.availableupdate());  // 2.0 against the 64-bit latest 2.0
        // Same shape as in installsPackage: one leading line plus "/qn", "/norestart", "/i" and
        // the path.
        QCOMPARE(journal().size(), 5);
    }

    // A download folder that others could write into is refused.
    void sharedDownloadFolderRefused()
    {
        QVERIFY(QDir().mkpath(downloadFolder()));
        // chmod ignores the umask, so the folder really is writable by everyone before the run.
        QVERIFY(::chmod(QFile::encodeName(downloadFolder()).constData(), 0777) == 0);
        PackageServer server;
        server.bodies.insert("/setup.msi", "x");
        KELProtoMessage::MsgSoftwareConfiguration request =
            configuration(KELProtoMessage::SOFTWARE_INSTALL, server.url("/setup.msi"), md5("x"));
        const Outcome outcome = runOnce(&request, {});
        QVERIFY(outcome.replied);
        QCOMPARE(outcome.reply.operationstatus(), OperationReply::OPERATION_FINISHED_FAIL);
        QVERIFY(QString::fromStdString(outcome.reply.operationresult()).contains(QStringLiteral("others may write")));
        // Zero requests means the folder is refused before anything is downloaded.
        QCOMPARE(server.requests, 0);
        QVERIFY(journal().isEmpty());
    }

    // Both package plug-ins in one process: each writes only its own file.
    void modulesKeepTheirOwnLogFiles()
    {
        // Loaded from the same directory as keldeploy.so, so both modules live in this process.
        QPluginLoader census(QStringLiteral(AGENT_BIN_DIR "/plugindlls/kelcensus.so"));
        auto *censusFactory = qobject_cast<PluginFactoryInterface *>(census.instance());
        QVERIFY(censusFactory);
        AgentCore::PluginInterface *instance = censusFactory->createPlugin();
        QVERIFY(instance);
        // An instance of the other module is not this module's to release.
        m_factory->releasePlugin(instance);
        // The census factory then releases the instance it created.
        censusFactory->releasePlugin(instance);
        // Runs a deploy instance with no request so that the deploy worker writes to its log.
        runOnce(nullptr, {});

        // The logs are looked for in "kellogs" next to the test executable.
        const QDir logs(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kellogs")));
        QFile deployLog(logs.filePath(QStringLiteral("KelDeploy.log")));
        QFile censusLog(logs.filePath(QStringLiteral("KelCensus.log")));
        QVERIFY(deployLog.open(QIODevice::ReadOnly));
        QVERIFY(censusLog.open(QIODevice::ReadOnly));
        const QByteArray deploy = deployLog.readAll();
        const QByteArray inventory = censusLog.readAll();
        // Each file must hold its own module's lines and none of the other module's.
        QVERIFY(deploy.contains("[KEL::KelDeployWorker::run-"));
        QVERIFY(!deploy.contains("KelCensus"));
        QVERIFY(inventory.contains("Object created, id is "));
        QVERIFY(!inventory.contains("KelDeployWorker"));
    }

    void hungInstallerEndsWithItsChildren()
    {
        // A 500 ms timeout, a 60 s sleep and ignored SIGTERM make the run overrun and need forced
        // ending; the expected result text is fixed whatever the timeout is set to.
        EnvGuard timeout("AGENT_INSTALL_TIMEOUT_MS", "500");
        EnvGuard sleep("MSIEXEC_SLEEP", "60");
        EnvGuard stubborn("MSIEXEC_IGNORE_TERM", "1");
        PackageServer server;
        server.bodies.insert("/setup.msi", "x");
        KELProtoMessage::MsgSoftwareConfiguration request =
            configuration(KELProtoMessage::SOFTWARE_INSTALL, server.url("/setup.msi"), md5("x"));

        // The 20 s wait leaves room for the 500 ms timeout plus the ending of the process.
        const Outcome outcome = runOnce(&request, {}, 20000);
        QVERIFY(outcome.replied);  // exactly one reply
        QCOMPARE(QString::fromStdString(outcome.reply.operationresult()),
                 QStringLiteral("Installation of Editor exceeded 30 mins. Therefore it is terminated"));
        QVERIFY(outcome.anyFailed);
        const QStringList child = journal().filter(QStringLiteral("child "));
        QCOMPARE(child.size(), 1);
        // mid(6) skips the six characters of "child ", so "child 4711" gives 4711.
        const pid_t pid = pid_t(child.first().mid(6).toInt());
        QVERIFY(pid > 0);
        // Polls for up to 5 s; running() counts a zombie as ended, so an unreaped child still
        // passes.
        QTRY_VERIFY_WITH_TIMEOUT(!running(pid), 5000);
    }
};

// The test needs an event loop for the spy's wait and the server, but no GUI, so it runs on
// QCoreApplication.
QTEST_GUILESS_MAIN(KelInstallerTest)
#include "kelinstallertest.moc"
