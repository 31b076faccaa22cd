/*
 * Creates the test monitor objects and owns each one through a shared pointer in a hash keyed by
 * its id, until releasePlugin takes it out. One mutex guards the hash and both counters, so the
 * counts and emitEvent can be used from any thread while objects come and go.
 */
#include "testmonitorfactoryplugin.h"

#include "logger.h"
#include "testmonitorplugin.h"

namespace TOV {

TestMonitorFactoryPlugin::TestMonitorFactoryPlugin()
{
    // Each loaded library names its own log file as its root object is constructed.
    Logger::instance().setupLogFile(QStringLiteral("TestMonitor.log"));
}

TestMonitorFactoryPlugin::~TestMonitorFactoryPlugin() = default;

QString TestMonitorFactoryPlugin::name() const
{
    return QStringLiteral("TestMonitor");
}

QString TestMonitorFactoryPlugin::version() const
{
    return QStringLiteral("1.0.0");
}

int TestMonitorFactoryPlugin::type() const
{
    return 1;
}

PluginInterface *TestMonitorFactoryPlugin::createPlugin()
{
    auto plugin = QSharedPointer<TestMonitorPlugin>::create(name(), version(), type());
    QMutexLocker lock(&m_mutex);
    m_plugins.insert(plugin->getId(), plugin);
    ++m_createCount;
    return plugin.data();
}

void TestMonitorFactoryPlugin::releasePlugin(PluginInterface *plugin)
{
    QSharedPointer<TestMonitorPlugin> released;
    {
        QMutexLocker lock(&m_mutex);
        ++m_releaseCount;
        // A pointer whose id is not in the hash still counts as a release; take then returns a
        // null pointer and the hash is unchanged.
        released = m_plugins.take(static_cast<TestMonitorPlugin *>(plugin)->getId());
    }
    // the object goes here, outside the lock
}

int TestMonitorFactoryPlugin::emitEvent(const QString &monitorId, int status)
{
    // Matches are copied under the lock and reported after it, so report never runs with the mutex
    // held; the return is how many matched, zero if none.
    QList<QSharedPointer<TestMonitorPlugin>> targets;
    {
        QMutexLocker lock(&m_mutex);
        for (const auto &plugin : qAsConst(m_plugins)) {
            if (plugin->getMonitorId() == monitorId)
                targets.append(plugin);
        }
    }
    for (const auto &plugin : qAsConst(targets))
        plugin->report(status);
    return targets.size();
}

int TestMonitorFactoryPlugin::createCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_createCount;
}

int TestMonitorFactoryPlugin::releaseCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_releaseCount;
}

int TestMonitorFactoryPlugin::liveCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_plugins.size();
}

} // namespace TOV
