#pragma once

#include <QString>

// The process-wide handler for fatal signals (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT). On a crash it writes "<uuid>.dmp" into the dump folder:
// the signal, the faulting address, a backtrace and the module map
// (/proc/self/maps). Then it runs the after-dump callback, restores the
// default action and raises the signal again, so the process still dies by
// it. Everything done at crash time is async-signal-safe; the path, the
// buffers and the backtrace support are prepared by install().
//
// The handler runs on an alternate signal stack set up for the installing
// thread, so a stack overflow there still leaves room to write the dump.
class CrashDumpWriter
{
public:
    // Runs inside the signal handler after the dump was written (or could
    // not be): it may use async-signal-safe calls only.
    using Callback = void (*)();

    // Installs the handler for the folder. Returns false, changing nothing,
    // when a handler is already installed or the folder path is too long.
    static bool install(const QString &dumpDir, Callback afterDump);
    // Puts back the signal actions that were in place before install().
    static void uninstall();
    static bool isInstalled();
    // The absolute folder the dumps go to; empty when not installed.
    static QString dumpDir();
};
