#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace AgentCore {

// The crash handler of an agent-core module (the package and patch
// managers). Once init() ran, a fatal signal writes "<uuid>.dmp" into the
// dump folder, DumpCallback logs "Application is crashed!" into this
// module's log, and the process dies by the signal. The dump writer is
// process-wide: a second init(), from this module or another, installs
// nothing.
class CrashHandler : public QObject
{
    Q_OBJECT
public:
    // Created on the first call (safe against concurrent first calls),
    // destroyed when the module is unloaded at exit, which removes the
    // handler this module installed.
    static CrashHandler *instance();
    ~CrashHandler() override;

    static void init(const QString &dumpDir);
    // Whether a dump handler is installed in the process.
    static bool isInstalled();

public slots:
    void onClickFail();

private:
    CrashHandler();
    Q_DISABLE_COPY(CrashHandler)

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace AgentCore

// Runs in the signal handler after the dump was written (or could not be):
// logs "Application is crashed!" at error level under the function name
// "DumpCallback" and returns true, whatever the dump's success.
bool DumpCallback(const char *dumpPath, const char *minidumpId, void *context, void *exceptionInfo,
                  void *assertion, bool succeeded);
