// Installs one package through the installer plug-in (plugindlls/
// keldeploy.so beside this program), as the package manager drives it: the
// package is served on 127.0.0.1, checked against its MD5 digest and run by
// the installer stand-in (standins/msiexec), which records its arguments.
// Prints the operation reply and what the stand-in received.
//
//   keldeploydemo [exit code of the stand-in]

#include "commandline.h"
#include "agentcorepluginfactoryinterface.h"
#include "kelmessages.h"
#include "kelserviceplugininterface.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QPluginLoader>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// The same bytes are served for every download request. Their MD5 digest goes into the install
// configuration, so the plug-in's check of the downloaded file matches.
const QByteArray Package = "demo package payload\n";

// Receives the plug-in's single reply, prints it together with the installer journal, and ends the
// event loop. The exit code is 1 when any operation failed.
class ReplyPrinter : public QObject
{
    Q_OBJECT
public:
    QString journal;
public slots:
    void slotPluginReplyReady(KELProtoMessage::MsgKELReply *message, bool anyFailed, bool allCompleted)
    {
        // The slot takes the reply message over and deletes it once it has been printed.
        std::unique_ptr<KELProtoMessage::MsgKELReply> reply(message);
        std::printf("reply (any failed: %s, all completed: %s):\n%s\n", anyFailed ? "yes" : "no",
                    allCompleted ? "yes" : "no", reply->DebugString().c_str());
        // The journal is the file named by MSIEXEC_JOURNAL. When it cannot be opened, for example
        // because the installer never ran, nothing about the installer call is printed.
        QFile file(journal);
        if (file.open(QIODevice::ReadOnly))
            std::printf("the installer stand-in was called with:\n%s", file.readAll().constData());
        // Ends app.exec in main with this code. main then stops and releases the plug-in and
        // returns the code.
        QCoreApplication::exit(anyFailed ? 1 : 0);
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("keldeploydemo"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Installs one package from loopback through the installer plug-in and the recording stand-in."));
    parser.addPositionalArgument(QStringLiteral("exit-code"), QStringLiteral("Exit code of the stand-in installer (default 0)."), QStringLiteral("[exit-code]"));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 1);
    if (status != AgentCommandLine::Continue)
        return status;
    // The temporary folder holds the windows folder and the journal. It is removed with its
    // contents when work goes out of scope at the end of main.
    QTemporaryDir work;
    const QString bin = QCoreApplication::applicationDirPath();
    // AGENT_WINDOWS_DIR is always pointed into the temporary folder. AGENT_MSIEXEC is set only
    // when the caller has left it unset.
    qputenv("AGENT_WINDOWS_DIR", QFile::encodeName(QDir(work.path()).filePath(QStringLiteral("windows"))));
    if (qEnvironmentVariableIsEmpty("AGENT_MSIEXEC"))
        qputenv("AGENT_MSIEXEC", QFile::encodeName(QDir(bin).filePath(QStringLiteral("standins/msiexec"))));
    const QString journal = QDir(work.path()).filePath(QStringLiteral("msiexec-journal.txt"));
    qputenv("MSIEXEC_JOURNAL", QFile::encodeName(journal));
    // Without an argument the exit code is "0". A given argument is passed on as text without
    // checking that it is a number.
    qputenv("MSIEXEC_EXIT_CODE", parser.positionalArguments().value(0, QStringLiteral("0")).toUtf8());

    // The package server, loopback only.
    QTcpServer server;
    // Port 0 lets the system choose a free port. serverPort() reads that port later to build the
    // download address.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        QTcpSocket *socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            // Waits until the blank line ending the request headers appears within the first 8192
            // bytes. Until then each readyRead returns without answering.
            if (!socket->peek(8192).contains("\r\n\r\n"))
                return;
            // The request itself is discarded. Every path, not only the package address, is
            // answered with Package.
            socket->readAll();
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(Package.size())
                          + "\r\nConnection: close\r\n\r\n" + Package);
            // The reply announces Connection: close and then closes the connection. The
            // disconnected handler below deletes the socket.
            socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });

    KELProtoMessage::MsgSoftwareConfiguration configuration;
    configuration.set_softwareid("demo-editor");
    configuration.set_softwarename("Demo Editor");
    configuration.set_status(KELProtoMessage::MsgSoftwareConfiguration::FOUND);
    configuration.set_softwareoperationtype(KELProtoMessage::SOFTWARE_INSTALL);
    configuration.set_latestversion64("1.1");
    KELProtoMessage::MsgInstallConfiguration *install = configuration.mutable_installconfiguration();
    install->set_packageid("demo-package-1");
    install->set_version("1.0");
    // Points at the loopback server on the port it was given above.
    install->set_downloadurl(QStringLiteral("http://127.0.0.1:%1/packages/demo-editor.msi").arg(server.serverPort()).toStdString());
    // Lower-case hexadecimal MD5 of Package, the same bytes the server sends.
    install->set_md5hash(QCryptographicHash::hash(Package, QCryptographicHash::Md5).toHex().toStdString());
    KELProtoMessage::MsgOperationInstructions *parameters = install->add_operationinstructions();
    // The instruction carries the command-line parameters for the installer run.
    parameters->set_contenttype(KELProtoMessage::MsgOperationInstructions::COMMANDLINE_PARAMETERS);
    parameters->set_content("/qn /norestart");

    QPluginLoader loader(QDir(bin).filePath(QStringLiteral("plugindlls/keldeploy.so")));
    auto *factory = qobject_cast<PluginFactoryInterface *>(loader.instance());
    if (!factory) {
        std::fprintf(stderr, "cannot load the installer plug-in: %s\n", qPrintable(loader.errorString()));
        return 1;
    }
    auto *instance = dynamic_cast<KEL::KelServicePluginInterface *>(factory->createPlugin());
    if (!instance)
        return 1;
    ReplyPrinter printer;
    printer.journal = journal;
    instance->connectWorker();
    instance->init();
    QObject::connect(instance, SIGNAL(signalPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)), &printer,
                     SLOT(slotPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)));
    instance->setServiceMessage(&configuration);
    instance->setInstalledSoftwareList({});
    // start is deferred until app.exec is running, so the server can accept the download and the
    // reply slot can end the loop.
    QTimer::singleShot(0, instance, [instance] { instance->start(); });
    const int result = app.exec();
    // After the loop ends the plug-in is stopped and handed back to the factory that created it.
    instance->stop();
    factory->releasePlugin(instance);
    return result;
}

#include "main.moc"
