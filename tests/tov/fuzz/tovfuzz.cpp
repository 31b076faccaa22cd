// Random bytes against the monitoring manager's message entry: each input
// is handed to slotReceiveFromPYLO as a serialized MsgTOV, the way the host
// program hands over what the server sent. One manager, with the test
// plug-ins, lives for the whole run like the real one does; its queued work
// runs after every input. Built as a libFuzzer target with AGENT_FUZZ=ON
// (clang), else as a replay program run by the test suite.

#include "fuzzharness.h"
#include "tovmanager.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <cstdint>

namespace {

TOV::TovManager *instance = nullptr;

TOV::TovManager *manager()
{
    if (!instance) {
        static int argc = 1;
        static char name[] = "tovfuzzer";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        // Only loopback for the gateway check of a reply.
        qputenv("AGENT_GATEWAY", "127.0.0.1");
        instance = new TOV::TovManager(QStringLiteral(TOVFUZZ_PLUGIN_PATH), QStringLiteral("fuzz-token"),
                                       QStringLiteral("fuzz"), QStringLiteral("http://127.0.0.1:9/api/"));
        instance->init();
        instance->slotInitializeTimer();
    }
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TOV::TovManager *target = manager();
    target->slotReceiveFromPYLO(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return 0;
}

// The manager stops its sets and their threads, before the plug-ins are
// unloaded and before exit() destroys the static objects of Qt that those
// threads use, as the host's runner does before main returns.
extern "C" void fuzzHarnessStop()
{
    if (!instance || instance->thread() != QThread::currentThread())
        return;
    delete instance;
    instance = nullptr;
    QCoreApplication::processEvents();
    delete QCoreApplication::instance();
}
