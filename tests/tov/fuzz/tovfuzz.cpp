// Random bytes against the monitoring manager's message entry: each input
// is handed to slotReceiveFromPYLO as a serialized MsgTOV, the way the host
// program hands over what the server sent. One manager, with the test
// plug-ins, lives for the whole run like the real one does; its queued work
// runs after every input. Built as a libFuzzer target with AGENT_FUZZ=ON
// (clang), else as a replay program run by the test suite.

#include "tovmanager.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdint>
#include <cstdlib>

namespace {

TOV::TovManager *manager()
{
    static TOV::TovManager *instance = [] {
        static int argc = 1;
        static char name[] = "tovfuzzer";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        // Only loopback for the gateway check of a reply.
        qputenv("AGENT_GATEWAY", "127.0.0.1");
        auto *created = new TOV::TovManager(QStringLiteral(TOVFUZZ_PLUGIN_PATH), QStringLiteral("fuzz-token"),
                                            QStringLiteral("fuzz"), QStringLiteral("http://127.0.0.1:9/api/"));
        created->init();
        created->slotInitializeTimer();
        // The manager stops its sets before the plug-ins are unloaded at
        // exit, as the host's runner does.
        std::atexit([] {
            delete instance;
            QCoreApplication::processEvents();
            delete QCoreApplication::instance();
        });
        return created;
    }();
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
