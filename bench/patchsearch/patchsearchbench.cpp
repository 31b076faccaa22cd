// The missing-patch search of the inventory plug-in over a generated
// catalogue of the update agent (10, 1 000 and 10 000 updates by default),
// timed beside a floor in the same run: a plain program that reads the same
// catalogue.json and installed.json with QJsonDocument and applies the same
// criterion (not installed, type "Software"). The plug-in is driven as the
// patch manager drives it (create, init, request, start, the reply) and
// writes its log, fennlogs/FixCensus.log beside this program, as it does in
// use. Target: ours within five times the floor at 1 000 and 10 000 updates;
// each size's row says "met" or "missed", and a last line the verdict of
// both tables.
//
// A second table times the installer's search (the search machinery both
// plug-ins carry, asked for a tenth of the catalogue by identifier) beside
// a plain parse that keeps the entries with those identifiers.
//
//   patchsearchbench [--runs N] [size...]

#include "agentcorepluginfactoryinterface.h"
#include "commandline.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennmetatypes.h"
#include "fennospatchscancnt.h"
#include "logger.h"
#include "patchserviceplugininterface.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPluginLoader>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace FENNProtoMessage;

namespace {

// Ours within this many times the floor.
constexpr double kTargetRatio = 5.0;

QString guid(quint32 n, quint32 salt)
{
    return QStringLiteral("%1-%2-4%3-8%4-%5")
        .arg(n * 2654435761u ^ salt, 8, 16, QLatin1Char('0'))
        .arg(n & 0xffff, 4, 16, QLatin1Char('0'))
        .arg(salt & 0xfff, 3, 16, QLatin1Char('0'))
        .arg((n >> 4) & 0xfff, 3, 16, QLatin1Char('0'))
        .arg(quint64(n) * 40503u + salt, 12, 16, QLatin1Char('0'));
}

// A catalogue shaped like the agent's: most updates software, some drivers,
// some installed (in the catalogue or in installed.json), categories,
// bulletins, superseded ids and a few bundled updates.
void writeCatalogue(const QString &root, int count)
{
    static const char *const categories[] = {"Security Updates", "Critical Updates", "Updates",
                                             "Definition Updates", "Update Rollups", "Feature Packs"};
    static const char *const products[] = {"Windows 10", "Windows Server 2019", "Office 2016", ".NET Framework"};
    static const char *const severities[] = {"Critical", "Important", "Moderate", ""};
    QJsonArray updates;
    QJsonArray installed;
    for (int i = 0; i < count; ++i) {
        const quint32 n = quint32(i) + 1;
        QJsonObject u;
        u.insert(QStringLiteral("id"), guid(n, 0x5a5));
        u.insert(QStringLiteral("title"),
                 QStringLiteral("%1 for %2 (KB%3)").arg(QLatin1String(categories[i % 6]),
                                                         QLatin1String(products[i % 4])).arg(5000000 + i));
        u.insert(QStringLiteral("kb"), QJsonArray{QString::number(5000000 + i)});
        u.insert(QStringLiteral("description"),
                 QStringLiteral("A security issue has been identified in a component that could allow an "
                                "attacker to compromise the system. Install this update to help protect "
                                "your computer. After you install this item, you may have to restart. %1")
                     .arg(i));
        u.insert(QStringLiteral("categories"),
                 QJsonArray{QLatin1String(categories[i % 6]), QLatin1String(products[i % 4])});
        u.insert(QStringLiteral("supportUrl"), QStringLiteral("https://support.example/kb/%1").arg(5000000 + i));
        u.insert(QStringLiteral("severity"), QLatin1String(severities[i % 4]));
        u.insert(QStringLiteral("size"), 1048576 + i);
        u.insert(QStringLiteral("reboot"), i % 3);
        u.insert(QStringLiteral("uninstallable"), i % 2 == 0);
        u.insert(QStringLiteral("released"), QStringLiteral("2023-%1-%2")
                                                 .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                                                 .arg(1 + i % 28, 2, 10, QLatin1Char('0')));
        if (i % 2 == 0)
            u.insert(QStringLiteral("bulletins"), QJsonArray{QStringLiteral("MS23-%1").arg(i % 1000, 3, 10, QLatin1Char('0'))});
        QJsonArray superseded;
        for (int s = 0; s < i % 4; ++s)
            superseded.append(guid(n + 7 * quint32(s), 0x77));
        u.insert(QStringLiteral("superseded"), superseded);
        if (i % 10 == 3)
            u.insert(QStringLiteral("bundled"),
                     QJsonArray{QJsonObject{{QStringLiteral("kb"), QJsonArray{QString::number(6000000 + i)}},
                                            {QStringLiteral("released"), QStringLiteral("2023-02-01")}}});
        if (i % 20 == 7)
            u.insert(QStringLiteral("type"), QStringLiteral("Driver"));
        if (i % 25 == 11)
            u.insert(QStringLiteral("installed"), true);
        if (i % 10 == 5)
            installed.append(guid(n, 0x5a5));
        updates.append(u);
    }
    QFile catalogue(QDir(root).filePath(QStringLiteral("catalogue.json")));
    catalogue.open(QIODevice::WriteOnly | QIODevice::Truncate);
    catalogue.write(QJsonDocument(QJsonObject{{QStringLiteral("updates"), updates}}).toJson());
    QFile state(QDir(root).filePath(QStringLiteral("installed.json")));
    state.open(QIODevice::WriteOnly | QIODevice::Truncate);
    state.write(QJsonDocument(QJsonObject{{QStringLiteral("installed"), installed}}).toJson());
}

// The floor: read both files, parse them, keep the updates that are not
// installed and of type "Software".
int floorSearch(const QString &root)
{
    QFile stateFile(QDir(root).filePath(QStringLiteral("installed.json")));
    stateFile.open(QIODevice::ReadOnly);
    QSet<QString> installed;
    for (const QJsonValue &id : QJsonDocument::fromJson(stateFile.readAll()).object().value(QLatin1String("installed")).toArray())
        installed.insert(id.toString().toLower());
    QFile file(QDir(root).filePath(QStringLiteral("catalogue.json")));
    file.open(QIODevice::ReadOnly);
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    std::vector<QJsonObject> found;
    for (const QJsonValue &value : document.object().value(QLatin1String("updates")).toArray()) {
        const QJsonObject u = value.toObject();
        if (u.value(QLatin1String("installed")).toBool(false)
            || installed.contains(u.value(QLatin1String("id")).toString().toLower()))
            continue;
        if (u.value(QLatin1String("type")).toString(QStringLiteral("Software"))
                .compare(QLatin1String("Software"), Qt::CaseInsensitive) != 0)
            continue;
        found.push_back(u);
    }
    return int(found.size());
}

// The identifiers of every tenth update of the generated catalogue.
QStringList tenthOfTheIds(int count)
{
    QStringList ids;
    for (int i = 0; i < count; i += 10)
        ids.append(guid(quint32(i) + 1, 0x5a5));
    return ids;
}

// The installer's floor: read and parse the catalogue, keep the entries
// whose identifier is asked for.
int floorIdSearch(const QString &root, const QStringList &ids)
{
    QSet<QString> wanted;
    for (const QString &id : ids)
        wanted.insert(id.toLower());
    QFile file(QDir(root).filePath(QStringLiteral("catalogue.json")));
    file.open(QIODevice::ReadOnly);
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    std::vector<QJsonObject> found;
    for (const QJsonValue &value : document.object().value(QLatin1String("updates")).toArray()) {
        const QJsonObject u = value.toObject();
        if (wanted.contains(u.value(QLatin1String("id")).toString().toLower()))
            found.push_back(u);
    }
    return int(found.size());
}

// One installer search through the search controller; the number of
// updates found.
int installerSearch(const QStringList &ids)
{
    FENN::FennOSPatchScanCnt controller;
    QEventLoop loop;
    LONG count = -1;
    QObject::connect(&controller, &FENN::FennOSPatchScanCnt::signalInstallerSearchOSPatchesCompleted, &loop,
                     [&](IUpdateCollection *updates) {
                         updates->get_Count(&count);
                         loop.quit();
                     });
    QObject::connect(&controller, &FENN::FennOSPatchScanCnt::signalInstallerSearchOSPatchTimeout, &loop,
                     &QEventLoop::quit);
    controller.slotCntSearchOSPatch(ids);
    loop.exec();
    return int(count);
}

class ReplyHost : public QObject
{
    Q_OBJECT
public:
    int records = -1;
    QEventLoop loop;

public slots:
    void slotPluginReplyReady(FENNProtoMessage::MsgFENNReply *reply, bool completed)
    {
        records = reply->scanreply().ospatchdatalist_size();
        delete reply;
        if (completed)
            loop.quit();
    }
};

// One missing-patch search through the plug-in, as the patch manager runs
// it; the number of records in the reply.
int pluginSearch(PluginFactoryInterface *factory)
{
    ReplyHost host;
    AgentCore::PluginInterface *plugin = factory->createPlugin();
    auto *instance = dynamic_cast<FENN::PatchServicePluginInterface *>(plugin);
    if (!instance)
        return -1;
    instance->connectWorker();
    instance->init();
    QObject::connect(instance, SIGNAL(signalPluginReplyReady(FENNProtoMessage::MsgFENNReply*,bool)), &host,
                     SLOT(slotPluginReplyReady(FENNProtoMessage::MsgFENNReply*,bool)));
    MsgScheduledInventoryScan request;
    request.set_scantype(MISSING_OS_PATCH);
    instance->setServiceMessage(&request);
    instance->start();
    QTimer::singleShot(600000, &host.loop, &QEventLoop::quit);
    host.loop.exec();
    instance->stop();
    factory->releasePlugin(plugin);
    return host.records;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("patchsearchbench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The missing-patch search of the inventory plug-in over generated catalogues, beside a plain "
        "QJsonDocument parse of the same files applying the same criterion. The plug-in logs to "
        "fennlogs/FixCensus.log beside this program."));
    parser.addOption({QStringLiteral("runs"), QStringLiteral("Searches per size (default 5; the median counts)."),
                      QStringLiteral("N"), QStringLiteral("5")});
    parser.addPositionalArgument(QStringLiteral("size"), QStringLiteral("Updates in the catalogue (default 10 1000 10000)."),
                                 QStringLiteral("[size...]"));
    const int status = AgentCommandLine::parse(parser, app.arguments());
    if (status != AgentCommandLine::Continue)
        return status;
    const int runs = parser.value(QStringLiteral("runs")).toInt();
    if (runs < 1)
        return AgentCommandLine::refuse(parser, QStringLiteral("--runs needs a positive number"));
    QVector<int> sizes;
    for (const QString &text : parser.positionalArguments()) {
        bool ok = false;
        const int size = text.toInt(&ok);
        if (!ok || size < 1)
            return AgentCommandLine::refuse(parser, QStringLiteral("not a size: %1").arg(text));
        sizes.append(size);
    }
    if (sizes.isEmpty())
        sizes = {10, 1000, 10000};

    QTemporaryDir root;
    if (!root.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    qputenv("AGENT_UPDATE_ROOT", QFile::encodeName(root.path()));
    FENN::registerMetaTypes();
    // The installer's search logs as the installer plug-in does (the same
    // set-up), into a folder of this run.
    Logger::instance().setupFileDestination(root.filePath(QStringLiteral("fennlogs")),
                                            QStringLiteral("FixDeploy.log"), 1048576, 3);
    QPluginLoader loader(QDir(QCoreApplication::applicationDirPath())
                             .filePath(QStringLiteral("plugindlls/patchfixcensus.so")));
    auto *factory = qobject_cast<PluginFactoryInterface *>(loader.instance());
    if (!factory) {
        std::fprintf(stderr, "cannot load the inventory plug-in: %s\n", qPrintable(loader.errorString()));
        return 1;
    }

    struct Row
    {
        int size;
        int found;
        double ours;
        double floor;
    };
    std::vector<Row> inventory;
    std::vector<Row> installer;
    for (const int size : sizes) {
        writeCatalogue(root.path(), size);
        const QStringList ids = tenthOfTheIds(size);
        std::vector<double> ours, floor, oursIds, floorIds;
        int found = -1, floorFound = -1, foundIds = -1, floorFoundIds = -1;
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer clock;
            clock.start();
            found = pluginSearch(factory);
            ours.push_back(clock.nsecsElapsed() / 1e6);
            clock.restart();
            floorFound = floorSearch(root.path());
            floor.push_back(clock.nsecsElapsed() / 1e6);
            clock.restart();
            foundIds = installerSearch(ids);
            oursIds.push_back(clock.nsecsElapsed() / 1e6);
            clock.restart();
            floorFoundIds = floorIdSearch(root.path(), ids);
            floorIds.push_back(clock.nsecsElapsed() / 1e6);
        }
        if (found != floorFound || foundIds != floorFoundIds)
            std::fprintf(stderr, "different results at %d updates: %d beside %d, %d beside %d\n", size, found,
                         floorFound, foundIds, floorFoundIds);
        inventory.push_back({size, found, median(ours), median(floor)});
        installer.push_back({size, foundIds, median(oursIds), median(floorIds)});
    }
    // The target holds at these sizes; smaller catalogues cost the
    // plug-in's fixed work (threads, log set-up) more than the parse.
    const auto counted = [](int size) { return size == 1000 || size == 10000; };
    const auto verdict = [&](const Row &row) {
        if (!counted(row.size))
            return "-";
        return row.ours <= kTargetRatio * row.floor ? "met" : "missed";
    };
    const auto print = [&](const char *title, const std::vector<Row> &rows) {
        std::printf("%s\n%8s %10s %12s %12s %8s %8s\n", title, "updates", "found", "ours ms", "floor ms", "ratio",
                    "verdict");
        for (const Row &row : rows)
            std::printf("%8d %10d %12.1f %12.1f %8.1f %8s\n", row.size, row.found, row.ours, row.floor,
                        row.ours / row.floor, verdict(row));
    };
    std::printf("median of %d runs\n", runs);
    print("missing-patch search of the inventory plug-in, beside a parse applying the same criterion", inventory);
    print("installer search for a tenth of the updates by identifier, beside a parse keeping those", installer);
    std::printf("target: ours within %gx the floor at 1000 and 10000 updates\n", kTargetRatio);
    int measured = 0;
    bool met = true;
    for (const std::vector<Row> *rows : {&inventory, &installer}) {
        for (const Row &row : *rows) {
            if (!counted(row.size))
                continue;
            ++measured;
            met = met && row.ours <= kTargetRatio * row.floor;
        }
    }
    if (measured < 4)
        std::printf("verdict: not measured (the target counts at 1000 and 10000 updates)\n");
    else
        std::printf("verdict: %s\n", met ? "met" : "missed");
    return 0;
}

#include "patchsearchbench.moc"
