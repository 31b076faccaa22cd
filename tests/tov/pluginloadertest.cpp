// The plug-in loader and factory of the monitoring manager, with the test
// plug-ins copied into temporary folders under various names, and the
// plug-in contract across modules and threads.

#include "logger.h"
#include "monitorplugininterface.h"
#include "pluginfactory.h"
#include "pluginfactoryinterface.h"
#include "pluginloader.h"
#include "procedureplugininterface.h"
#include "tovlogging.h"
#include "tovmetatypes.h"
#include "workerinterface.h"

#include "msgtypes.pb.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QPluginLoader>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// Passed to TOV::setupLogging; TovLogTail reads this file inside logFolder.
const char kTovLogName[] = "PluginLoaderTest_tov.log";

QString logFolder()
{
    // The tovlogs folder beside the test program, where the log files are written.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tovlogs"));
}

// The text of a log file and of its rotated copies, oldest first.
QString readLogWithBackups(const QString &name)
{
    // i runs from 10 down to 0, so ".10" comes first and the unsuffixed current file last; files
    // that do not exist fail to open and add nothing.
    QString text;
    for (int i = 10; i >= 0; --i) {
        QFile file(QDir(logFolder()).filePath(i ? name + QLatin1Char('.') + QString::number(i) : name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// What the manager library wrote into its log since the mark was taken.
class TovLogTail
{
public:
    // The mark is the log's size in bytes when the tail is made; a missing file gives 0.
    TovLogTail() : m_mark(QFileInfo(path()).size()) {}

    static QString path() { return QDir(logFolder()).filePath(QLatin1String(kTovLogName)); }

    QString text() const
    {
        QFile current(path());
        current.open(QIODevice::ReadOnly);
        const QByteArray now = current.readAll();
        // While the file has not shrunk below the mark, everything after the mark is new.
        if (now.size() >= m_mark)
            return QString::fromUtf8(now.mid(int(m_mark)));
        // rotated since the mark
        QFile previous(path() + QStringLiteral(".1"));
        previous.open(QIODevice::ReadOnly);
        // After a rotation the old content continues in ".1" from the mark, followed by the whole
        // new file; only one rotation since the mark is covered.
        return QString::fromUtf8(previous.readAll().mid(int(m_mark)) + now);
    }

private:
    // Byte offset into the log at construction.
    qint64 m_mark;
};

// Lines of the test program's own logger.
class CaptureDestination : public LogDestination
{
public:
    // Lines may come from plug-in threads, so appends are serialised; the int argument is ignored.
    void write(const QString &line, int) override
    {
        QMutexLocker lock(&m_mutex);
        m_text += line + QLatin1Char('\n');
    }
    QString text()
    {
        QMutexLocker lock(&m_mutex);
        return m_text;
    }

private:
    QMutex m_mutex;
    QString m_text;
};

// Shared with the Logger, which holds it as one of its destinations.
std::shared_ptr<CaptureDestination> g_testLog;

// Qt prints these warnings when a queued signal carries a type unknown to the meta-type system;
// eventsAndRepliesCrossThreads fails if any were seen.
QStringList g_queueWarnings;
QtMessageHandler g_previousHandler = nullptr;

void failOnQueueWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(QLatin1String("Cannot queue arguments"))
        || message.contains(QLatin1String("Don't know how to handle")))
        g_queueWarnings.append(message);
    // Passes every message on, so the normal output still appears.
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

QString testPlugin(const char *name)
{
    // The built test plug-ins, copied from here under other names by place.
    return QDir(QStringLiteral(AGENT_TEST_PLUGIN_DIR)).filePath(QLatin1String(name));
}

// Monitor and Procedure are the test plug-ins, Foreign a Qt plug-in of another interface,
// PlainLibrary a shared library that is no plug-in, Garbage a text file.
enum class Content { Monitor, Procedure, Foreign, PlainLibrary, Garbage };

// Puts a file of the given kind into the folder under the name.
bool place(const QString &folder, const QString &name, Content content)
{
    // QFile::copy does not overwrite, so placing a name that already exists in the folder returns
    // false.
    QDir().mkpath(folder);
    const QString target = QDir(folder).filePath(name);
    switch (content) {
    case Content::Monitor:
        return QFile::copy(testPlugin("testmonitor.so"), target);
    case Content::Procedure:
        return QFile::copy(testPlugin("testprocedure.so"), target);
    case Content::Foreign:
        return QFile::copy(QDir(QStringLiteral(AGENT_FIXTURE_PLUGIN_DIR)).filePath(QStringLiteral("foreignplugin.so")),
                           target);
    case Content::PlainLibrary:
        return QFile::copy(QDir(QStringLiteral(AGENT_BIN_DIR)).filePath(QStringLiteral("libtovproto.so")), target);
    case Content::Garbage: {
        QFile file(target);
        return file.open(QIODevice::WriteOnly) && file.write("this is not a library\n") > 0;
    }
    }
    // Reached only for a value outside the enumeration.
    return false;
}

QObject *rootObject(const QString &file)
{
    // Destroying a QPluginLoader does not unload its library, so the root object stays valid after
    // this temporary is gone.
    return QPluginLoader(file).instance();
}

QString loadedLine(const char *pluginName)
{
    // The exact line the loader writes, e.g. [PluginLoader::init] Plugin:  "TestMonitor"  is
    // loaded.
    return QStringLiteral("[PluginLoader::init] Plugin:  \"%1\"  is loaded.").arg(QLatin1String(pluginName));
}

QString countLine(int count)
{
    return QStringLiteral("[PluginLoader::init]  %1  plugins are loaded.").arg(count);
}

const QString kNothingFound = QStringLiteral("[PluginLoader::init] could not find any plugin in the registered path.");
const QString kFactoryFailed = QStringLiteral("[PluginFactory] Plugin loader could not initialized.");

class LocalWorker : public TOV::WorkerInterface
{
public:
    // The test program builds this worker itself, so its trace lines go to the test program's
    // logger.
    TOV::TovStatus init() override { return TOV::TOV_SUCCESS; }
};

} // namespace

// Collects what the plug-ins send, on a thread of its own.
class Receiver : public QObject
{
    Q_OBJECT
public:
    // One record for both kinds: an event leaves executionId and runner empty and launcherId 0.
    struct Item
    {
        std::string id;
        int status;
        std::string executionId;
        std::string data;
        int launcherId;
        std::string runner;
    };

    // Returns a copy taken under the lock, since the slots append from the receiver thread.
    QList<Item> items()
    {
        QMutexLocker lock(&m_mutex);
        return m_items;
    }

public slots:
    void onEvent(TovProtoMessage::MsgMonitorEvent *message)
    {
        QMutexLocker lock(&m_mutex);
        // Only the load-gauge data is copied; the receiver then deletes the message, which it
        // owns.
        m_items.append({message->monitorid(), message->status(), {}, message->monitordata().msgloadgaugedata().monitordata(),
                        0, {}});
        delete message;
    }
    void onReply(TovProtoMessage::MsgProcedureReply *reply)
    {
        QMutexLocker lock(&m_mutex);
        // All fields needed later are copied out before the reply is deleted.
        m_items.append({reply->procedureid(), reply->status(), reply->executionid(),
                        reply->procedureresult().proceduredata(), reply->launcherid(), reply->runnerusername()});
        delete reply;
    }

private:
    QMutex m_mutex;
    QList<Item> m_items;
};

class PluginLoaderTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void scansTheFolder_data();
    void scansTheFolder();
    void laterFileOfATypeServes();
    void missingPluginFolderScansThePath();
    void noPluginMakesEveryCreationNull();
    void createAndRelease();
    void copiesKeepTheirOwnTables();
    void separateLoadersShareTheFactories();
    void objectLifeIsTracedByTheCreatingModule();
    void eventsAndRepliesCrossThreads();
};

void PluginLoaderTest::initTestCase()
{
    // loading the interface library registers the message pointer types
    QVERIFY(QMetaType::type("TovProtoMessage::MsgMonitorEvent*") != QMetaType::UnknownType);
    // These pointer types must be registered for the queued connections across threads below.
    QVERIFY(QMetaType::type("TovProtoMessage::MsgMonitorSetAlert*") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("TovProtoMessage::MsgProcedureReply*") != QMetaType::UnknownType);

    QVERIFY(QFile::exists(testPlugin("testmonitor.so")));
    QVERIFY(QFile::exists(testPlugin("testprocedure.so")));

    QDir(logFolder()).mkpath(QStringLiteral("."));
    // Removes the log and its rotated copies ".1" to ".10", so every tail starts from an empty
    // file.
    for (int i = 0; i <= 10; ++i)
        QFile::remove(TovLogTail::path() + (i ? QLatin1Char('.') + QString::number(i) : QString()));
    TOV::setupLogging(QLatin1String(kTovLogName));
    // setupLogging creates the file at once, before anything is logged.
    QVERIFY(QFile::exists(TovLogTail::path()));

    g_testLog = std::make_shared<CaptureDestination>();
    // Captures the test program's own log lines for objectLifeIsTracedByTheCreatingModule.
    Logger::instance().addDestination(g_testLog);

    // Installed for the whole run and restored in cleanupTestCase.
    g_previousHandler = qInstallMessageHandler(failOnQueueWarnings);
}

void PluginLoaderTest::cleanupTestCase()
{
    qInstallMessageHandler(g_previousHandler);
}

void PluginLoaderTest::scansTheFolder_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("content");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<bool>("errorLine");

    const auto monitor = int(Content::Monitor);
    const auto garbage = int(Content::Garbage);
    // names of the patch and package managers' plug-ins are never opened
    QTest::newRow("Patch prefix") << "PatchX.so" << garbage << false << false;
    QTest::newRow("patch prefix") << "patchy.so" << garbage << false << false;
    QTest::newRow("PATCH prefix, .dll") << "PATCHfix.dll" << garbage << false << false;
    QTest::newRow("KEL prefix") << "KELz.so" << garbage << false << false;
    QTest::newRow("kel prefix") << "kel_w.so" << garbage << false << false;
    // Even a real plug-in is skipped under these prefixes.
    QTest::newRow("real plug-in named Patch") << "PatchMonitor.so" << monitor << false << false;
    QTest::newRow("real plug-in named kel") << "kelMonitor.so" << monitor << false << false;
    // the rule looks at the start of the name only
    QTest::newRow("Patch further on") << "myPatch.so" << monitor << true << false;
    QTest::newRow("kel further on") << "monitorkel.so" << monitor << true << false;
    // the specified patterns besides the module suffix
    QTest::newRow(".dll") << "monitor.dll" << monitor << true << false;
    QTest::newRow(".lib") << "monitor.lib" << monitor << true << false;
    QTest::newRow("other suffix") << "monitor.txt" << monitor << false << false;
    // files that do not load
    QTest::newRow("garbage") << "garbage.so" << garbage << false << true;
    // A library that loads but is no plug-in of this program also gives an error line.
    QTest::newRow("plain shared library") << "plain.so" << int(Content::PlainLibrary) << false << true;
    // a Qt plug-in of another kind is passed over without a word
    QTest::newRow("foreign plug-in") << "foreign.so" << int(Content::Foreign) << false << false;
}

void PluginLoaderTest::scansTheFolder()
{
    QFETCH(QString, fileName);
    QFETCH(int, content);
    QFETCH(bool, loaded);
    QFETCH(bool, errorLine);

    QTemporaryDir root;
    // The plug-in is placed in the plugindlls subfolder of the root given to the loader.
    QVERIFY(place(root.filePath(QStringLiteral("plugindlls")), fileName, Content(content)));

    TovLogTail log;
    TOV::PluginLoader loader(root.path());
    // init reports whether at least one plug-in was loaded.
    QCOMPARE(loader.init(), loaded);
    QCOMPARE(loader.loadPlugin(TovProtoMessage::CPU_Monitor) != nullptr, loaded);

    const QString text = log.text();
    QVERIFY2(text.contains(QStringLiteral("[PluginLoader::init] Path:  \"%1\"").arg(root.path())), qPrintable(text));
    // The error line must start a line of the log, hence the multiline option.
    QCOMPARE(text.contains(QRegularExpression(QStringLiteral("^\\[ERROR\\] .* error string "), QRegularExpression::MultilineOption)),
             errorLine);
    QCOMPARE(text.contains(loadedLine("TestMonitor")), loaded);
    QCOMPARE(text.contains(countLine(1)), loaded);
    // The "nothing found" line appears exactly when no plug-in loaded.
    QCOMPARE(text.contains(kNothingFound), !loaded);
}

void PluginLoaderTest::laterFileOfATypeServes()
{
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("plugindlls"));
    QVERIFY(place(folder, QStringLiteral("first.so"), Content::Monitor));
    QVERIFY(place(folder, QStringLiteral("second.so"), Content::Monitor));
    QVERIFY(place(folder, QStringLiteral("procedure.so"), Content::Procedure));

    // the order in which the file system lists them
    QStringList monitors = QDir(folder).entryList({QStringLiteral("*.so")}, QDir::NoFilter, QDir::Unsorted);
    // Unsorted gives the order the file system lists the files in, which is the order the loader
    // meets them; the later one must win.
    monitors.removeOne(QStringLiteral("procedure.so"));
    QCOMPARE(monitors.size(), 2);
    // A QPointer, so the deletion of the replaced root object can be seen.
    QPointer<QObject> earlier = rootObject(QDir(folder).filePath(monitors.first()));
    QObject *later = rootObject(QDir(folder).filePath(monitors.last()));
    // Two files are two libraries, so each has a root object of its own.
    QVERIFY(earlier && later && earlier != later);

    TovLogTail log;
    TOV::PluginLoader loader(root.path());
    QVERIFY(loader.init());

    // The factory registered for CPU_Monitor is the later file's root object.
    QCOMPARE(dynamic_cast<QObject *>(loader.loadPlugin(TovProtoMessage::CPU_Monitor)), later);
    QVERIFY(loader.loadPlugin(TovProtoMessage::Python_Procedure));
    // Replacing a factory deletes the earlier one.
    QVERIFY2(earlier.isNull(), "the replaced factory is dropped");

    const QString text = log.text();
    // Both copies log "is loaded", yet the count line says 2: the replaced one is not counted.
    QCOMPARE(text.count(loadedLine("TestMonitor")), 2);
    QCOMPARE(text.count(loadedLine("TestProcedure")), 1);
    QVERIFY2(text.contains(countLine(2)), qPrintable(text));
}

void PluginLoaderTest::missingPluginFolderScansThePath()
{
    QTemporaryDir root;
    // Without a plugindlls folder the root path itself is scanned.
    QVERIFY(place(root.path(), QStringLiteral("monitor.so"), Content::Monitor));
    QVERIFY(place(root.path(), QStringLiteral("procedure.so"), Content::Procedure));

    TOV::PluginLoader loader(root.path());
    QVERIFY(loader.init());
    QVERIFY(loader.loadPlugin(TovProtoMessage::CPU_Monitor));
    QVERIFY(loader.loadPlugin(TovProtoMessage::Python_Procedure));
}

void PluginLoaderTest::noPluginMakesEveryCreationNull()
{
    QTemporaryDir root;
    // The "kel" prefix excludes the only plug-in, so none is found.
    QVERIFY(place(root.filePath(QStringLiteral("plugindlls")), QStringLiteral("kelcensus.so"), Content::Monitor));

    TovLogTail log;
    TOV::PluginFactory factory(root.path());
    const QString text = log.text();
    // The loader's "nothing found" line comes before the factory's failure line.
    const int nothingFound = text.indexOf(kNothingFound);
    QVERIFY2(nothingFound >= 0, qPrintable(text));
    QVERIFY(text.indexOf(kFactoryFailed) > nothingFound);
    // section up to kFactoryFailed ends with the start of the line that holds it, which must begin
    // with "[ERROR]".
    QVERIFY(text.section(kFactoryFailed, 0, 0).section(QLatin1Char('\n'), -1).startsWith(QLatin1String("[ERROR]")));

    // A factory without plug-ins returns null for every type, without failing.
    QVERIFY(!factory.createPlugin(TovProtoMessage::CPU_Monitor));
    QVERIFY(!factory.createPlugin(TovProtoMessage::Python_Procedure));
}

void PluginLoaderTest::createAndRelease()
{
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("plugindlls"));
    QVERIFY(place(folder, QStringLiteral("monitor.so"), Content::Monitor));
    QVERIFY(place(folder, QStringLiteral("procedure.so"), Content::Procedure));
    // The same root object the factory will use, read here for its counters.
    QObject *monitorRoot = rootObject(QDir(folder).filePath(QStringLiteral("monitor.so")));

    TOV::PluginFactory factory(root.path());
    TOV::PluginInterface *first = factory.createPlugin(TovProtoMessage::CPU_Monitor);
    TOV::PluginInterface *second = factory.createPlugin(TovProtoMessage::CPU_Monitor);
    TOV::PluginInterface *procedure = factory.createPlugin(TovProtoMessage::Python_Procedure);
    QVERIFY(first && second && procedure);
    // No plug-in of this type was placed, so creation gives null.
    QVERIFY(!factory.createPlugin(TovProtoMessage::FolderSize_Monitor));

    QCOMPARE(first->type(), 1);
    QCOMPARE(first->name(), QStringLiteral("TestMonitor"));
    QCOMPARE(procedure->type(), 100);
    // A QUuid in braces: 36 characters of 32 hexadecimal digits and 4 hyphens; each object gets
    // its own.
    QVERIFY(QRegularExpression(QStringLiteral("^\\{[0-9a-f-]{36}\\}$")).match(first->getId()).hasMatch());
    QVERIFY(first->getId() != second->getId());

    // one copy of the interface classes in the process: casts work across
    // the module boundary
    auto *monitor = dynamic_cast<TOV::MonitorPluginInterface *>(first);
    QVERIFY(monitor);
    // qobject_cast agrees with dynamic_cast across the plug-in boundary.
    QCOMPARE(qobject_cast<TOV::MonitorPluginInterface *>(static_cast<QObject *>(monitor)), monitor);
    QVERIFY(dynamic_cast<TOV::ProcedurePluginInterface *>(procedure));
    QVERIFY(!dynamic_cast<TOV::ProcedurePluginInterface *>(first));

    // Two monitors were created through the same root object.
    QCOMPARE(monitorRoot->property("createCount").toInt(), 2);
    QCOMPARE(factory.releasePlugin(first), TOV::TOV_SUCCESS);
    // The factory forgets an object once released, so a second release is refused instead of
    // freeing it twice.
    QCOMPARE(factory.releasePlugin(first), TOV::TOV_PLUGIN_NOT_REGISTERED);
    QCOMPARE(monitorRoot->property("releaseCount").toInt(), 1);
    QCOMPARE(monitorRoot->property("liveCount").toInt(), 1);
    // Null is refused the same way.
    QCOMPARE(factory.releasePlugin(nullptr), TOV::TOV_PLUGIN_NOT_REGISTERED);

    // an object that another plug-in factory made is not ours to release
    TOV::PluginFactory other(root.path());
    // Only the factory that created an object may release it; the root's release count is
    // unchanged.
    QCOMPARE(other.releasePlugin(second), TOV::TOV_PLUGIN_NOT_REGISTERED);
    QCOMPARE(monitorRoot->property("releaseCount").toInt(), 1);

    QCOMPARE(factory.releasePlugin(second), TOV::TOV_SUCCESS);
    QCOMPARE(factory.releasePlugin(procedure), TOV::TOV_SUCCESS);
    // All created test monitors are released again.
    QCOMPARE(monitorRoot->property("liveCount").toInt(), 0);
}

void PluginLoaderTest::copiesKeepTheirOwnTables()
{
    QTemporaryDir root;
    QVERIFY(place(root.filePath(QStringLiteral("plugindlls")), QStringLiteral("monitor.so"), Content::Monitor));

    TOV::PluginFactory factory(root.path());
    TOV::PluginInterface *before = factory.createPlugin(TovProtoMessage::CPU_Monitor);
    // The copy starts with its own table; objects it creates are unknown to the original, and the
    // reverse.
    TOV::PluginFactory copy(factory);
    TOV::PluginInterface *after = copy.createPlugin(TovProtoMessage::CPU_Monitor);
    QVERIFY(before && after);

    QCOMPARE(factory.releasePlugin(after), TOV::TOV_PLUGIN_NOT_REGISTERED);
    QCOMPARE(copy.releasePlugin(after), TOV::TOV_SUCCESS);
    QCOMPARE(factory.releasePlugin(before), TOV::TOV_SUCCESS);

    // An empty path gives a factory without plug-ins; assignment makes it share the original's
    // plug-ins.
    TOV::PluginFactory assigned(QString{});
    assigned = factory;
    QVERIFY(assigned.createPlugin(TovProtoMessage::CPU_Monitor));
}

void PluginLoaderTest::separateLoadersShareTheFactories()
{
    QTemporaryDir root;
    const QString file = root.filePath(QStringLiteral("plugindlls/monitor.so"));
    QVERIFY(place(root.filePath(QStringLiteral("plugindlls")), QStringLiteral("monitor.so"), Content::Monitor));

    QPointer<QObject> monitorRoot;
    {
        TOV::PluginLoader survivor(root.path());
        {
            TOV::PluginLoader first(root.path());
            QVERIFY(first.init());
            QVERIFY(survivor.init());
            // Two loaders over one path get the same factory object.
            QCOMPARE(first.loadPlugin(TovProtoMessage::CPU_Monitor), survivor.loadPlugin(TovProtoMessage::CPU_Monitor));
            monitorRoot = dynamic_cast<QObject *>(first.loadPlugin(TovProtoMessage::CPU_Monitor));
        }
        // the first loader is gone; the factory still serves the other
        QVERIFY(!monitorRoot.isNull());
        // The surviving loader still hands out a working factory after the other loader was
        // destroyed.
        PluginFactoryInterface *factory = survivor.loadPlugin(TovProtoMessage::CPU_Monitor);
        TOV::PluginInterface *plugin = factory->createPlugin();
        QVERIFY(plugin);
        factory->releasePlugin(plugin);

        TOV::PluginLoader copy(survivor);
        // A copied loader shares the factory too.
        QCOMPARE(copy.loadPlugin(TovProtoMessage::CPU_Monitor), factory);
    }
    // the last owner deleted the factory
    QVERIFY(monitorRoot.isNull());
    // After the last owner deleted the factory the library can still be loaded again and gives a
    // root object.
    QVERIFY(rootObject(file));
}

void PluginLoaderTest::objectLifeIsTracedByTheCreatingModule()
{
    QTemporaryDir root;
    QVERIFY(place(root.filePath(QStringLiteral("plugindlls")), QStringLiteral("monitor.so"), Content::Monitor));

    TovLogTail tovLog;
    QString pluginId;
    {
        TOV::PluginFactory factory(root.path());
        TOV::PluginInterface *plugin = factory.createPlugin(TovProtoMessage::CPU_Monitor);
        QVERIFY(plugin);
        pluginId = plugin->getId();
        QCOMPARE(factory.releasePlugin(plugin), TOV::TOV_SUCCESS);
    }
    QString localId;
    {
        LocalWorker worker;
        localId = worker.getId();
    }

    // The id is escaped before it is put in, since its braces are regex syntax; the patterns match
    // at the start of a log line.
    const QString created = QStringLiteral("^\\[TRACE\\] .* Tov Object created, id is  \"%1\"");
    const QString destroyed = QStringLiteral("^\\[TRACE\\] .* ~TovInterface called, id is  \"%1\"");
    const auto has = [](const QString &text, const QString &pattern, const QString &id) {
        return text.contains(
            QRegularExpression(pattern.arg(QRegularExpression::escape(id)), QRegularExpression::MultilineOption));
    };

    // the plug-in object was built by the plug-in: its own log file
    const QString pluginLog = readLogWithBackups(QStringLiteral("TestMonitor.log"));
    // Both trace lines of the plug-in object are in the plug-in's own log, rotated copies
    // included.
    QVERIFY(has(pluginLog, created, pluginId));
    QVERIFY(has(pluginLog, destroyed, pluginId));
    // the worker was built by the test program: its own logger
    const QString testLog = g_testLog->text();
    QVERIFY2(has(testLog, created, localId), qPrintable(testLog));
    QVERIFY(has(testLog, destroyed, localId));
    // The plug-in object's lines never reach the test program's logger.
    QVERIFY(!testLog.contains(pluginId));
    // and neither went into the manager library's log
    const QString managerLog = tovLog.text();
    QVERIFY(!managerLog.contains(pluginId));
    QVERIFY(!managerLog.contains(localId));
}

void PluginLoaderTest::eventsAndRepliesCrossThreads()
{
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("plugindlls"));
    QVERIFY(place(folder, QStringLiteral("monitor.so"), Content::Monitor));
    QVERIFY(place(folder, QStringLiteral("procedure.so"), Content::Procedure));
    QObject *monitorRoot = rootObject(QDir(folder).filePath(QStringLiteral("monitor.so")));
    g_queueWarnings.clear();

    // The receivers live on their own thread, so every signal to them is queued and needs its
    // registered meta type.
    QThread receiverThread;
    Receiver events;
    Receiver replies;
    events.moveToThread(&receiverThread);
    replies.moveToThread(&receiverThread);
    receiverThread.start();

    TOV::PluginFactory factory(root.path());

    // a monitor: its worker thread -> the plug-in object -> the receiver
    auto *monitor = dynamic_cast<TOV::MonitorPluginInterface *>(factory.createPlugin(TovProtoMessage::CPU_Monitor));
    QVERIFY(monitor);
    TovProtoMessage::MsgMonitor noRule;
    monitor->setMonitor(&noRule);
    // A monitor message without a rule is refused by init.
    QCOMPARE(monitor->init(), TOV::TOV_NO_MONITOR_RULE);

    TovProtoMessage::MsgMonitor message;
    message.set_monitorid("m1");
    message.set_plugintype(TovProtoMessage::CPU_Monitor);
    // Threshold STATUS_ON makes the first event ON with the data text "ON".
    message.mutable_msgmonitorrule()->mutable_msgloadgaugerule()->set_threshold(TovProtoMessage::STATUS_ON);
    monitor->setMonitorId(QStringLiteral("m1"));
    // The worker is connected and the id set before the message is given and init runs, in this
    // order.
    monitor->connectWorker();
    monitor->setMonitor(&message);
    QCOMPARE(monitor->init(), TOV::TOV_SUCCESS);
    QCOMPARE(monitor->getMonitorId(), QStringLiteral("m1"));
    // String-based connect checks that the signal and slot signatures match as written.
    QVERIFY(connect(monitor, SIGNAL(signalEvent(TovProtoMessage::MsgMonitorEvent*)), &events,
                    SLOT(onEvent(TovProtoMessage::MsgMonitorEvent*))));
    monitor->start();
    // Start alone produces the first event.
    QTRY_COMPARE(events.items().size(), 1);

    int reached = 0;
    QVERIFY(QMetaObject::invokeMethod(monitorRoot, "emitEvent", Q_RETURN_ARG(int, reached),
                                      Q_ARG(QString, QStringLiteral("m1")), Q_ARG(int, TovProtoMessage::STATUS_OFF)));
    // The emitted OFF event must reach exactly one monitor, this one.
    QCOMPARE(reached, 1);
    QTRY_COMPARE(events.items().size(), 2);
    QCOMPARE(events.items().at(0).id, std::string("m1"));
    QCOMPARE(events.items().at(0).status, int(TovProtoMessage::STATUS_ON));
    QCOMPARE(events.items().at(0).data, std::string("ON"));
    QCOMPARE(events.items().at(1).status, int(TovProtoMessage::STATUS_OFF));
    // Stopped before release.
    QVERIFY(monitor->stop());
    QCOMPARE(factory.releasePlugin(monitor), TOV::TOV_SUCCESS);

    // a procedure: replies from the calling thread to the receiver
    auto *procedure =
        dynamic_cast<TOV::ProcedurePluginInterface *>(factory.createPlugin(TovProtoMessage::Python_Procedure));
    QVERIFY(procedure);
    TovProtoMessage::MsgProcedure job;
    job.set_procedureid("p1");
    job.set_plugintype(TovProtoMessage::Python_Procedure);
    job.mutable_msgprocedurerule()->set_script("print(1)");
    // UINT32_MAX as the launcher id comes back through the int field as -1.
    job.mutable_msgprocedurerule()->set_launcherid(4294967295u);
    procedure->setProcedureId(QStringLiteral("p1"));
    procedure->connectWorker();
    procedure->setProcedure(&job);
    QCOMPARE(procedure->init(), TOV::TOV_SUCCESS);
    QVERIFY(connect(procedure, SIGNAL(signalReply(TovProtoMessage::MsgProcedureReply*)), &replies,
                    SLOT(onReply(TovProtoMessage::MsgProcedureReply*))));
    procedure->start();
    // A started and a finished reply share one execution id; the finished data echoes the script.
    QTRY_COMPARE(replies.items().size(), 2);
    const auto started = replies.items().at(0);
    const auto finished = replies.items().at(1);
    QCOMPARE(started.status, int(TovProtoMessage::MsgProcedureReply::PROCEDURE_STARTED));
    QCOMPARE(finished.status, int(TovProtoMessage::MsgProcedureReply::PROCEDURE_FINISHED_SUCCESS));
    QCOMPARE(started.id, std::string("p1"));
    QCOMPARE(started.executionId, finished.executionId);
    QCOMPARE(finished.data, std::string("print(1)"));
    QCOMPARE(finished.launcherId, -1);
    QCOMPARE(finished.runner, std::string("LocalSystem User"));
    QCOMPARE(factory.releasePlugin(procedure), TOV::TOV_SUCCESS);

    TovProtoMessage::MsgProcedure noProcedureRule;
    auto *bare = dynamic_cast<TOV::ProcedurePluginInterface *>(factory.createPlugin(TovProtoMessage::Python_Procedure));
    bare->setProcedure(&noProcedureRule);
    // A procedure message without a rule is refused by init.
    QCOMPARE(bare->init(), TOV::TOV_NO_PROCEDURE_RULE);
    QCOMPARE(factory.releasePlugin(bare), TOV::TOV_SUCCESS);

    // The receiver thread is stopped and joined first, so every queued delivery has run before the
    // warnings are checked.
    receiverThread.quit();
    receiverThread.wait();
    QVERIFY2(g_queueWarnings.isEmpty(), qPrintable(g_queueWarnings.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(PluginLoaderTest)
#include "pluginloadertest.moc"
