/*
 * Creates the test procedure objects and owns each through a shared pointer in a hash keyed by its
 * id until releasePlugin takes it out. The hash and the create and release counters share one
 * mutex; the start counter is atomic, and each object increments it through a pointer it is given.
 */
#include "testprocedurefactoryplugin.h"

#include "logger.h"
#include "testprocedureplugin.h"

namespace TOV {

TestProcedureFactoryPlugin::TestProcedureFactoryPlugin()
{
    Logger::instance().setupLogFile(QStringLiteral("TestProcedure.log"));
}

TestProcedureFactoryPlugin::~TestProcedureFactoryPlugin() = default;

QString TestProcedureFactoryPlugin::name() const
{
    return QStringLiteral("TestProcedure");
}

QString TestProcedureFactoryPlugin::version() const
{
    return QStringLiteral("1.0.0");
}

int TestProcedureFactoryPlugin::type() const
{
    return 100;
}

PluginInterface *TestProcedureFactoryPlugin::createPlugin()
{
    // Every object shares the factory's m_startCount, so that counter must outlive the objects;
    // the hash that holds them goes with the factory.
    auto plugin = QSharedPointer<TestProcedurePlugin>::create(name(), version(), type(), &m_startCount);
    QMutexLocker lock(&m_mutex);
    m_plugins.insert(plugin->getId(), plugin);
    ++m_createCount;
    return plugin.data();
}

void TestProcedureFactoryPlugin::releasePlugin(PluginInterface *plugin)
{
    QSharedPointer<TestProcedurePlugin> released;
    QMutexLocker lock(&m_mutex);
    ++m_releaseCount;
    released = m_plugins.take(static_cast<TestProcedurePlugin *>(plugin)->getId());
    lock.unlock();
}

int TestProcedureFactoryPlugin::createCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_createCount;
}

int TestProcedureFactoryPlugin::releaseCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_releaseCount;
}

int TestProcedureFactoryPlugin::liveCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_plugins.size();
}

int TestProcedureFactoryPlugin::startCount() const
{
    // Read without the mutex, since the objects increment it from whatever thread calls start.
    return m_startCount.loadRelaxed();
}

} // namespace TOV
