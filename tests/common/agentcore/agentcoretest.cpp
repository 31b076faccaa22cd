// The agent-core plug-in contract across modules: a package plug-in built
// on the shared shell, loaded as a Qt plug-in, driven in the managers'
// calling order; and the log prefix of the agent-core modules.

#include "agentcorelog.h"
#include "agentcorepluginfactoryinterface.h"
#include "kelmessages.h"
#include "kelserviceplugininterface.h"

#include <QPluginLoader>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

// Each private slot is one test case, and QtTest runs them in the order they are declared; the
// rows from functionName_data feed functionName once each.
class AgentCoreTest : public QObject
{
    Q_OBJECT
private slots:
    void functionName_data();
    void functionName();
    void factoryFoundByBothInterfaceNames();
    void instancesAreDistinctAndReleased();
    void workerOnCallerThreadRepliesDirectly();
    void runnableWorkerRepliesOnHostThread();

private:
    // Takes the loader by reference because the plug-in stays loaded only while the caller's
    // loader holds it, and the caller reuses that loader to inspect the root object and its
    // metadata.
    PluginFactoryInterface *loadFactory(QPluginLoader &loader);
};

// Each row pairs a text in the shape of a compiler's pretty function name with the bare qualified
// name expected from it. The rows cover return types, const, templates with a "[with ...]" tail,
// function pointer parameters and lambdas.
void AgentCoreTest::functionName_data()
{
    QTest::addColumn<QString>("pretty");
    QTest::addColumn<QString>("name");
    QTest::newRow("method") << "void KEL::KelManager::slotReceiveFromPYLO(QByteArray)"
                            << "KEL::KelManager::slotReceiveFromPYLO";
    QTest::newRow("const method") << "QString KEL::A::name() const" << "KEL::A::name";
    QTest::newRow("constructor") << "KEL::KelManager::KelManager(QObject*)" << "KEL::KelManager::KelManager";
    QTest::newRow("destructor") << "virtual KEL::PluginFactory::~PluginFactory()"
                                << "KEL::PluginFactory::~PluginFactory";
    QTest::newRow("template") << "QSharedPointer<T> AgentCore::RegistryPluginFactory<P>::create(const QString&, "
                                 "const QString&, int) [with P = KEL::X<Y>]"
                              << "AgentCore::RegistryPluginFactory<P>::create";
    QTest::newRow("function pointer argument") << "static void A::B::c(void (*)(int), int)" << "A::B::c";
    QTest::newRow("free function") << "int main(int, char**)" << "main";
    QTest::newRow("lambda") << "KEL::A::b()::<lambda()>" << "KEL::A::b";
    QTest::newRow("template return type") << "QList<QPair<int, int> > KEL::A::pairs()" << "KEL::A::pairs";
}

void AgentCoreTest::functionName()
{
    QFETCH(QString, pretty);
    QFETCH(QString, name);
    // Both helpers take Latin-1 bytes, so the strings are converted there and back for the
    // comparisons.
    QCOMPARE(QString::fromLatin1(AgentCore::qualifiedFunctionName(pretty.toLatin1().constData())), name);
    // The prefix is the qualified name and the number, joined by a dash in square brackets; for
    // example "int main(int, char**)" with 42 gives "[main-42]".
    QCOMPARE(QString::fromLatin1(AgentCore::logPrefix(pretty.toLatin1().constData(), 42)),
             QLatin1Char('[') + name + QLatin1String("-42]"));
}

PluginFactoryInterface *AgentCoreTest::loadFactory(QPluginLoader &loader)
{
    // Loads the plug-in at the path given by the SHELL_FIXTURE_PLUGIN macro; the loader's error
    // text is logged only when no root object comes back.
    loader.setFileName(QStringLiteral(SHELL_FIXTURE_PLUGIN));
    QObject *root = loader.instance();
    if (!root)
        qWarning() << loader.errorString();
    // Null either when loading failed or when the root object does not implement the factory
    // interface.
    return qobject_cast<PluginFactoryInterface *>(root);
}

void AgentCoreTest::factoryFoundByBothInterfaceNames()
{
    QPluginLoader loader;
    PluginFactoryInterface *factory = loadFactory(loader);
    QVERIFY(factory);
    // The plug-in is already loaded, so this returns the same root object that loadFactory cast.
    QObject *root = loader.instance();
    // Looking up the class name and the IID must both give the pointer that qobject_cast returned,
    // so a caller using either name reaches the same factory.
    QCOMPARE(root->qt_metacast("PluginFactoryInterface"), static_cast<void *>(factory));
    QCOMPARE(root->qt_metacast(AGENTCORE_PLUGIN_FACTORY_IID), static_cast<void *>(factory));
    QCOMPARE(loader.metaData().value(QStringLiteral("IID")).toString(),
             QStringLiteral("org.agent.AgentCore.Plugin.PluginFactoryInterface"));
    QCOMPARE(factory->type(), 301);
}

void AgentCoreTest::instancesAreDistinctAndReleased()
{
    QPluginLoader loader;
    PluginFactoryInterface *factory = loadFactory(loader);
    QVERIFY(factory);
    AgentCore::PluginInterface *first = factory->createPlugin();
    AgentCore::PluginInterface *second = factory->createPlugin();
    QVERIFY(first && second);
    QVERIFY(first->getId() != second->getId());
    QCOMPARE(first->getId().size(), 38);
    auto *instance = dynamic_cast<KEL::KelServicePluginInterface *>(first);
    QVERIFY(instance);
    QCOMPARE(instance->name(), QStringLiteral("ShellFixture"));
    QVERIFY(instance->property().isEmpty());
    instance->setProperty(QStringLiteral("free text"));
    QCOMPARE(instance->property(), QStringLiteral("free text"));

    // A runnable worker that never started: stop() returns true at once.
    instance->connectWorker();
    QVERIFY(instance->stop());

    // A QPointer turns null when its QObject is destroyed, so this checks that releasePlugin
    // deletes the instance rather than only forgetting it.
    QPointer<QObject> watched(instance);
    factory->releasePlugin(first);
    QVERIFY(watched.isNull());
    // A pointer the factory does not hold is ignored.
    factory->releasePlugin(nullptr);
    auto *other = dynamic_cast<KEL::KelServicePluginInterface *>(second);
    QCOMPARE(other->name(), QStringLiteral("ShellFixture"));
    factory->releasePlugin(second);
}

void AgentCoreTest::workerOnCallerThreadRepliesDirectly()
{
    // Set before the factory creates the instance, and cleared at the end so later cases see the
    // default runnable worker.
    qputenv("SHELL_FIXTURE_RUNNABLE", "0");
    QPluginLoader loader;
    PluginFactoryInterface *factory = loadFactory(loader);
    QVERIFY(factory);
    auto *instance = dynamic_cast<KEL::KelServicePluginInterface *>(factory->createPlugin());
    QVERIFY(instance);
    instance->connectWorker();
    QCOMPARE(instance->init(), 7);
    // The signal signature must be the normalized text that moc records, or the spy connects to
    // nothing.
    QSignalSpy replies(instance, SIGNAL(signalPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)));
    instance->start();
    instance->start();
    // Both runs happened on this thread, in order, before start() returned.
    QCOMPARE(replies.count(), 2);
    // The spy holds raw reply pointers, and the receiver owns each reply, so the test deletes them
    // here.
    for (const QList<QVariant> &reply : replies)
        delete reply.at(0).value<KELProtoMessage::MsgKELReply *>();
    // The second and third arguments differ between the two runs: the first reply carries true in
    // the second slot, and the second reply carries false there with true in the third.
    QCOMPARE(replies.at(0).at(1).toBool(), true);
    QCOMPARE(replies.at(1).at(1).toBool(), false);
    QCOMPARE(replies.at(1).at(2).toBool(), true);
    // With the worker on the caller's thread, stop() reports false, whereas a runnable worker
    // reports true.
    QVERIFY(!instance->stop());
    factory->releasePlugin(instance);
    qunsetenv("SHELL_FIXTURE_RUNNABLE");
}

namespace {

// The host side of the reply hand-off: owns each reply it receives.
class ReplySink : public QObject
{
    Q_OBJECT
public:
    QStringList executionIds;
    QList<QThread *> threads;

public slots:
    // Records which thread ran the slot, which is how the test proves that the hand-off happens on
    // the host thread.
    void slotPluginReplyReady(KELProtoMessage::MsgKELReply *reply, bool, bool)
    {
        executionIds << QString::fromStdString(reply->executionid());
        threads << QThread::currentThread();
        delete reply;
    }
};

} // namespace

void AgentCoreTest::runnableWorkerRepliesOnHostThread()
{
    QPluginLoader loader;
    PluginFactoryInterface *factory = loadFactory(loader);
    QVERIFY(factory);
    auto *instance = dynamic_cast<KEL::KelServicePluginInterface *>(factory->createPlugin());
    QVERIFY(instance);
    instance->connectWorker();
    instance->init();
    ReplySink sink;
    // An automatic connection from the worker thread to a sink living on this thread is queued, so
    // the slot runs here once the event loop turns.
    QVERIFY(connect(instance, SIGNAL(signalPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool)), &sink,
                    SLOT(slotPluginReplyReady(KELProtoMessage::MsgKELReply*,bool,bool))));
    instance->start();
    // QTRY_COMPARE spins the event loop while waiting, which is what lets the queued slot calls
    // run at all.
    QTRY_COMPARE(sink.executionIds.size(), 1);
    // A second start ends the first thread run and runs the job again.
    instance->start();
    QTRY_COMPARE(sink.executionIds.size(), 2);
    // The execution ids are numeric texts, and the second run's id is one more than the first's.
    QVERIFY(sink.executionIds.at(0).toInt() + 1 == sink.executionIds.at(1).toInt());
    QCOMPARE(sink.threads.at(0), QThread::currentThread());
    QCOMPARE(sink.threads.at(1), QThread::currentThread());
    QVERIFY(instance->stop());
    factory->releasePlugin(instance);
}

QTEST_MAIN(AgentCoreTest)
#include "agentcoretest.moc"
