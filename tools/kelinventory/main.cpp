// Prints the installed-software inventory of this machine: the uninstall
// keys of a registry are filled from the package database, and the
// inventory collector plug-in (plugindlls/kelcensus.so beside this program)
// is loaded and driven as the package manager drives it.
//
//   kelinventory [--root <registry folder>] [--status <dpkg status file>]
//
// The install dates come from the file lists in info/ beside the status
// file, as dpkg keeps its database.
//
// Without --root the registry is a temporary folder, removed at the end.

#include "commandline.h"
#include "agentcorepluginfactoryinterface.h"
#include "dpkgseed.h"
#include "kelmessages.h"
#include "kelserviceplugininterface.h"
#include "registry.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

// Appends text padded with blanks to a width, as printf's "%-*s".
void appendPadded(std::string *out, const std::string &text, size_t width)
{
    out->append(text);
    if (text.size() < width)
        out->append(width - text.size(), ' ');
}

class ReplyPrinter : public QObject
{
    Q_OBJECT
public slots:
    void slotPluginReplyReady(KELProtoMessage::MsgKELReply *message, bool anyFailed, bool)
    {
        std::unique_ptr<KELProtoMessage::MsgKELReply> reply(message);
        const KELProtoMessage::MsgInventoryScanReply &scan = reply->inventoryscanreply();
        // The list in one piece: "%-40s %-28s %-7s %-10s %s" a line.
        std::string text;
        text.reserve(size_t(scan.softwaremetadata_size() + 1) * 128);
        std::map<int, std::string> archNames;
        auto line = [&text](const std::string &name, const std::string &version, const std::string &arch,
                            const std::string &installed, const std::string &size) {
            appendPadded(&text, name, 40);
            text += ' ';
            appendPadded(&text, version, 28);
            text += ' ';
            appendPadded(&text, arch, 7);
            text += ' ';
            appendPadded(&text, installed, 10);
            text += ' ';
            text += size;
            text += '\n';
        };
        line("name", "version", "arch", "installed", "size KiB");
        for (const KELProtoMessage::MsgSoftwareMetaData &entry : scan.softwaremetadata()) {
            auto arch = archNames.find(entry.softwarearch());
            if (arch == archNames.end())
                arch = archNames.emplace(entry.softwarearch(), KEL::enumName(entry.softwarearch()).toStdString()).first;
            line(entry.displayname(), entry.displayversion(), arch->second, entry.installdate(), entry.estimatedsize());
        }
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::printf("\n%d programs; %s (%s at %s, zone %s)\n", scan.softwaremetadata_size(), scan.scanresult().c_str(),
                    qPrintable(KEL::enumName(scan.scanstatus())), scan.eventtime().timestamp().c_str(),
                    scan.eventtime().timezone().c_str());
        QCoreApplication::exit(anyFailed ? 1 : 0);
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The installed-software inventory of this machine."));
    parser.addOption({QStringLiteral("root"), QStringLiteral("Registry folder to fill and scan."), QStringLiteral("folder")});
    parser.addOption({QStringLiteral("status"), QStringLiteral("dpkg status file (install dates from info/ beside it)."),
                      QStringLiteral("file"), QStringLiteral("/var/lib/dpkg/status")});
    const int status = AgentCommandLine::parse(parser, app.arguments());
    if (status != AgentCommandLine::Continue)
        return status;

    std::unique_ptr<QTemporaryDir> temporary;
    if (!parser.isSet(QStringLiteral("root")))
        temporary = std::make_unique<QTemporaryDir>();
    const QString root = temporary ? temporary->path() : parser.value(QStringLiteral("root"));
    qputenv("AGENT_REGISTRY_ROOT", QFile::encodeName(root));
    // The plug-in first: from its set-up on, what the registry reports goes
    // to the plug-in's log file (kellogs/KelCensus.log), seeding included.
    QPluginLoader loader(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("plugindlls/kelcensus.so")));
    auto *factory = qobject_cast<PluginFactoryInterface *>(loader.instance());
    if (!factory) {
        std::fprintf(stderr, "cannot load the inventory plug-in: %s\n", qPrintable(loader.errorString()));
        return 1;
    }
    // The package database is the folder of the status file: the file
    // lists that give the install dates are in info/ beside it.
    const QString statusFile = parser.value(QStringLiteral("status"));
    const QVector<Platform::DpkgPackage> packages = Platform::DpkgSeed::readStatus(
        statusFile, QFileInfo(statusFile).absoluteDir().filePath(QStringLiteral("info")));
    const long seeded = Platform::DpkgSeed::seedUninstallKeys(packages);
    if (seeded != Platform::RegSuccess) {
        std::fprintf(stderr, "cannot fill the registry in %s (error %ld)\n", qPrintable(root), seeded);
        return 1;
    }
    std::fprintf(stderr, "%d packages written to the registry in %s\n", packages.size(), qPrintable(root));

    auto *instance = dynamic_cast<KEL::KelServicePluginInterface *>(factory->createPlugin());
    if (!instance)
        return 1;
    ReplyPrinter printer;
    instance->connectWorker();
    instance->init();
    QObject::connect(instance, SIGNAL(signalPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)), &printer,
                     SLOT(slotPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)));
    KELProtoMessage::MsgDiscoveryReply request;  // no configurations: everything unidentified
    instance->setServiceMessage(&request);
    QTimer::singleShot(0, instance, [instance] { instance->start(); });
    const int result = app.exec();
    instance->stop();
    factory->releasePlugin(instance);
    return result;
}

#include "main.moc"
