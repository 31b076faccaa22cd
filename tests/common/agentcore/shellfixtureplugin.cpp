/*
 * Implements the fixture worker and its factory. Each run raises a shared atomic counter, records
 * its thread and emits one reply named by the run number. The factory hands plugins out and takes
 * them back through its registry.
 */
#include "shellfixtureplugin.h"

#include <string>

namespace KEL {

QAtomicInt ShellFixtureWorker::runs;
QThread *ShellFixtureWorker::lastRunThread = nullptr;

// Any value other than "0", including an unset variable, leaves the worker runnable.
ShellFixtureWorker::ShellFixtureWorker() : m_runnable(qEnvironmentVariable("SHELL_FIXTURE_RUNNABLE") != QLatin1String("0"))
{
}

void ShellFixtureWorker::run()
{
    // fetchAndAddOrdered returns the value before the add, so the first run gets n = 1.
    const int n = runs.fetchAndAddOrdered(1) + 1;
    lastRunThread = QThread::currentThread();
    // The reply names the run; the first run reports a failure, every run
    // completes.
    auto *reply = new KELProtoMessage::MsgKELReply;
    reply->set_executionid(std::to_string(n));
    emit signalPluginWorkerReplyReady(reply, n == 1, true);
}

AgentCore::PluginInterface *ShellFixtureFactoryPlugin::createPlugin()
{
    return m_registry.create(name(), version(), type()).data();
}

void ShellFixtureFactoryPlugin::releasePlugin(AgentCore::PluginInterface *plugin)
{
    // Any other plugin type casts to null before it reaches the registry.
    m_registry.release(dynamic_cast<KelServicePlugin<ShellFixtureWorker> *>(plugin));
}

} // namespace KEL

