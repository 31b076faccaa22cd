// patchdemo: loads the two patch plug-ins from plugindlls beside this
// program, drives them as the patch manager does and prints every reply as
// protobuf text: a missing-patch scan, the installation of the missing
// updates, then an installed-patch scan.
//
//   patchdemo [update-agent folder]
//
// Without a folder (and without AGENT_UPDATE_ROOT) the demo writes a small
// catalogue into a temporary folder and works there.

#include "commandline.h"
#include "agentcorepluginfactoryinterface.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennmetatypes.h"
#include "patchserviceplugininterface.h"

#include <google/protobuf/text_format.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace FENNProtoMessage;

namespace {

// Written to catalogue.json in the scratch folder only when neither the argument nor
// AGENT_UPDATE_ROOT names a folder; of its three update entries, one carries "installed": true.
const char kDemoCatalogue[] = R"({
  "updates": [
    {"id": "6f1e2a3b-1c2d-4e5f-8a9b-0c1d2e3f4a51", "title": "Cumulative security update",
     "kb": ["5034441"], "categories": ["Security Updates", "Windows 10"], "severity": "Critical",
     "reboot": 1, "uninstallable": true, "released": "2024-02-13", "bulletins": ["MS24-02"]},
    {"id": "6f1e2a3b-1c2d-4e5f-8a9b-0c1d2e3f4a52", "title": "Servicing stack update",
     "kb": ["5034232"], "categories": ["Updates"], "released": "2024-01-09"},
    {"id": "6f1e2a3b-1c2d-4e5f-8a9b-0c1d2e3f4a53", "title": "Definition update",
     "kb": ["2267602"], "categories": ["Definition Updates"], "installed": true,
     "released": "2024-03-01"}
  ]
}
)";

// One Host serves all three runs in turn: runOnce spins its loop, the reply slot quits it, and
// replies keeps growing across the runs.
class Host : public QObject
{
    Q_OBJECT
public:
    // Owns every reply received; main reads constLast() after the missing scan, which is the
    // completed reply, because the loop quits right after appending it.
    QList<std::shared_ptr<MsgFENNReply>> replies;
    QEventLoop loop;

public slots:
    // The raw reply is wrapped at once, so the list owns it and frees it when the Host goes.
    void slotPluginReplyReady(FENNProtoMessage::MsgFENNReply *reply, bool completed)
    {
        replies.append(std::shared_ptr<MsgFENNReply>(reply));
        std::string text;
        google::protobuf::TextFormat::Printer printer;
        // With UTF-8 escaping on, non-ASCII text in titles prints as characters rather than octal
        // escapes.
        printer.SetUseUtf8StringEscaping(true);
        printer.PrintToString(*reply, &text);
        std::printf("--- reply (completed: %s)\n%s", completed ? "true" : "false", text.c_str());
        // Flushed per reply so the output keeps its order when stdout is a pipe.
        std::fflush(stdout);
        // Intermediate replies are printed but leave the loop running; only a completed one ends
        // the run.
        if (completed)
            loop.quit();
    }
};

// Drives one instance through the manager's calling order; false when no
// completed reply came within the time limit.
bool runOnce(PluginFactoryInterface *factory, google::protobuf::Message *request, Host *host)
{
    AgentCore::PluginInterface *plugin = factory->createPlugin();
    auto *instance = dynamic_cast<FENN::PatchServicePluginInterface *>(plugin);
    if (!instance)
        return false;
    // The reply signal is connected before start(), so no reply from the run is lost; the
    // string-based connection is checked only at run time, and its signatures must match the
    // plug-in's exactly.
    instance->connectWorker();
    instance->init();
    QObject::connect(instance, SIGNAL(signalPluginReplyReady(FENNProtoMessage::MsgFENNReply*,bool)), host,
                     SLOT(slotPluginReplyReady(FENNProtoMessage::MsgFENNReply*,bool)));
    instance->setServiceMessage(request);
    // Stays true unless the timer fires first; both paths quit the same loop.
    bool finished = true;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] {
        finished = false;
        host->loop.quit();
    });
    // 60000 ms, a limit of one minute per run.
    limit.start(60000);
    instance->start();
    host->loop.exec();
    // The local timer dies when this function returns, so its lambda, which captures locals by
    // reference, cannot fire later.
    instance->stop();
    factory->releasePlugin(plugin);
    return finished;
}

// Loads plugindlls/<name>.so beside the executable and prints the loader's error when no factory
// comes out; the caller owns the loader, so the plug-in stays loaded through every run.
PluginFactoryInterface *load(QPluginLoader &loader, const char *name)
{
    loader.setFileName(QDir(QCoreApplication::applicationDirPath())
                           .filePath(QStringLiteral("plugindlls/%1.so").arg(QLatin1String(name))));
    auto *factory = qobject_cast<PluginFactoryInterface *>(loader.instance());
    if (!factory)
        std::fprintf(stderr, "patchdemo: cannot load %s: %s\n", name, qPrintable(loader.errorString()));
    return factory;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("patchdemo"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A missing scan, an install and an installed scan through the patch plug-ins, printed as protobuf text."));
    parser.addPositionalArgument(QStringLiteral("root"), QStringLiteral("Update-agent folder (default AGENT_UPDATE_ROOT, else a demo catalogue)."), QStringLiteral("[root]"));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 1);
    if (status != AgentCommandLine::Continue)
        return status;
    // Always created, but used only when no folder is given; it and the demo catalogue are removed
    // when main returns.
    QTemporaryDir scratch;
    // The positional argument wins; without one, value() falls back to the environment variable,
    // and an empty result selects the demo catalogue.
    QString root = parser.positionalArguments().value(0, qEnvironmentVariable("AGENT_UPDATE_ROOT"));
    if (root.isEmpty()) {
        if (!scratch.isValid())
            return 1;
        root = scratch.path();
        QFile catalogue(QDir(root).filePath(QStringLiteral("catalogue.json")));
        if (!catalogue.open(QIODevice::WriteOnly) || catalogue.write(kDemoCatalogue) < 0)
            return 1;
    }
    // Exported in every case, including when the folder came from the argument, before any plug-in
    // is loaded.
    qputenv("AGENT_UPDATE_ROOT", root.toLocal8Bit());
    std::printf("update agent folder: %s\n", qPrintable(root));
    // Registered before any run connects signals that pass these types.
    FENN::registerMetaTypes();

    QPluginLoader deployLoader;
    QPluginLoader censusLoader;
    PluginFactoryInterface *deploy = load(deployLoader, "patchfixdeploy");
    PluginFactoryInterface *census = load(censusLoader, "patchfixcensus");
    if (!deploy || !census)
        return 1;

    Host host;
    std::printf("=== missing-patch scan\n");
    MsgScheduledInventoryScan missingScan;
    missingScan.set_scantype(MISSING_OS_PATCH);
    // Exit code 2 marks a run that gave no completed reply within the limit or a plug-in without
    // the patch interface.
    if (!runOnce(census, &missingScan, &host))
        return 2;

    MsgScheduledPatchOperation operation;
    // A true runOnce means a completed reply was appended, so constLast() has an element; each OS
    // patch it lists becomes one install operation carrying its update id.
    for (const MsgOSPatchData &patch : host.replies.constLast()->scanreply().ospatchdatalist()) {
        MsgPatchOperationData *data = operation.add_patchoperationdatalist();
        data->set_updateid(patch.updateid());
        data->set_patchtype(OS_PATCH);
        data->set_patchoperationtype(MsgPatchOperationData::PATCH_INSTALL);
    }
    std::printf("=== installation of %d update(s)\n", operation.patchoperationdatalist_size());
    // With nothing reported missing, the install run is skipped and the installed scan follows
    // directly.
    if (operation.patchoperationdatalist_size() > 0 && !runOnce(deploy, &operation, &host))
        return 2;

    std::printf("=== installed-patch scan\n");
    MsgScheduledInventoryScan installedScan;
    installedScan.set_scantype(INSTALLED_OS_PATCH);
    if (!runOnce(census, &installedScan, &host))
        return 2;
    return 0;
}

#include "main.moc"
