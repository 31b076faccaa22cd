#include "crashdumpwriter.h"
#include "signalsafetext.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// SIGTRAP too: GLib raises it when it gives up (for example when no file
// descriptor is left).
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kSignalCount = int(sizeof kSignals / sizeof kSignals[0]);
constexpr std::size_t kPathCapacity = 4096;
constexpr std::size_t kUuidLength = 36;
constexpr int kMaxFrames = 128;

// Everything below is prepared by install() and read by the handler; the
// buffers are static so the handler needs little of the alternate stack.
std::atomic<bool> g_installed{false};
std::atomic<long> g_dumpingThread{0};
CrashDumpWriter::Callback g_callback = nullptr;
char g_dumpDir[kPathCapacity];
std::size_t g_dumpDirLength = 0;
char g_fallbackUuid[kUuidLength + 1];
struct sigaction g_previousActions[kSignalCount];

alignas(16) char g_altStack[64 * 1024];
stack_t g_previousAltStack;
bool g_altStackOurs = false;

// Used only by the one thread that writes the dump.
char g_path[kPathCapacity + 64];
char g_text[1024];
char g_copyBuffer[4096];
void *g_frames[kMaxFrames];

const char *signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "unknown";
    }
}

// A random (version 4) UUID text from /dev/urandom; the one made at install
// time when that cannot be read.
void makeUuid(char *out)
{
    unsigned char bytes[16];
    bool haveBytes = false;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::size_t done = 0;
        while (done < sizeof bytes) {
            const ssize_t count = ::read(fd, bytes + done, sizeof bytes - done);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            done += std::size_t(count);
        }
        haveBytes = done == sizeof bytes;
        ::close(fd);
    }
    if (!haveBytes) {
        std::memcpy(out, g_fallbackUuid, kUuidLength + 1);
        return;
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char hexDigits[] = "0123456789abcdef";
    std::size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[pos++] = '-';
        out[pos++] = hexDigits[bytes[i] >> 4];
        out[pos++] = hexDigits[bytes[i] & 0x0f];
    }
    out[pos] = '\0';
}

void copyFile(const char *source, int targetFd)
{
    const int fd = ::open(source, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    for (;;) {
        const ssize_t count = ::read(fd, g_copyBuffer, sizeof g_copyBuffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        if (!SignalSafeText::writeAll(targetFd, g_copyBuffer, std::size_t(count)))
            break;
    }
    ::close(fd);
}

void writeDump(int signalNumber, const siginfo_t *info)
{
    char uuid[kUuidLength + 1];
    makeUuid(uuid);
    SignalSafeText path(g_path, sizeof g_path);
    path.append(g_dumpDir, g_dumpDirLength).append("/").append(uuid).append(".dmp");
    const int fd = ::open(g_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    SignalSafeText text(g_text, sizeof g_text);
    text.append("Crash dump ").append(uuid).append("\n");
    text.append("Process: ").appendDecimal(static_cast<unsigned long long>(getpid()));
    text.append(" thread ").appendSignedDecimal(syscall(SYS_gettid)).append("\n");
    text.append("Time (UTC): ")
        .appendTimestamp(static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000)
        .append("\n");
    text.append("Signal: ").appendDecimal(static_cast<unsigned long long>(signalNumber))
        .append(" ").append(signalName(signalNumber)).append("\n");
    text.append("Code: ").appendSignedDecimal(info ? info->si_code : 0).append("\n");
    text.append("Address: 0x")
        .appendHex(reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 2 * int(sizeof(void *)))
        .append("\n");
    text.append("Backtrace:\n");
    text.writeTo(fd);

    const int frameCount = backtrace(g_frames, kMaxFrames);
    backtrace_symbols_fd(g_frames, frameCount, fd);

    SignalSafeText modules(g_text, sizeof g_text);
    modules.append("Modules:\n");
    modules.writeTo(fd);
    copyFile("/proc/self/maps", fd);
    fsync(fd);
    ::close(fd);
}

void onFatalSignal(int signalNumber, siginfo_t *info, void *)
{
    const int savedErrno = errno;
    const long self = syscall(SYS_gettid);
    long expected = 0;
    if (g_dumpingThread.compare_exchange_strong(expected, self)) {
        writeDump(signalNumber, info);
        if (g_callback)
            g_callback();
    } else if (expected != self) {
        // Another thread is writing the dump and then ends the process.
        for (;;) {
            timespec pause{1, 0};
            nanosleep(&pause, nullptr);
        }
    }
    // Die by the original signal: with the default action back, the raised
    // signal is delivered as soon as the handler returns (a fault would
    // also recur on the faulting instruction).
    struct sigaction defaultAction;
    std::memset(&defaultAction, 0, sizeof defaultAction);
    sigemptyset(&defaultAction.sa_mask);
    defaultAction.sa_handler = SIG_DFL;
    sigaction(signalNumber, &defaultAction, nullptr);
    errno = savedErrno;
    raise(signalNumber);
}

void setUpAltStack()
{
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)
        && current.ss_size >= sizeof g_altStack) {
        return; // the thread already has a large enough one
    }
    stack_t ours;
    ours.ss_sp = g_altStack;
    ours.ss_size = sizeof g_altStack;
    ours.ss_flags = 0;
    g_altStackOurs = sigaltstack(&ours, &g_previousAltStack) == 0;
}

void restoreAltStack()
{
    if (!g_altStackOurs)
        return;
    g_altStackOurs = false;
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != g_altStack || (current.ss_flags & SS_ONSTACK))
        return; // another thread set it up, or someone replaced it since
    stack_t previous = g_previousAltStack;
    previous.ss_flags &= SS_DISABLE;
    if (previous.ss_flags & SS_DISABLE) {
        previous.ss_sp = nullptr;
        previous.ss_size = 0;
    }
    sigaltstack(&previous, nullptr);
}

} // namespace

bool CrashDumpWriter::install(const QString &dumpDir, Callback afterDump)
{
    if (g_installed.load())
        return false;
    const QByteArray dir = QFile::encodeName(QDir(dumpDir).absolutePath());
    if (std::size_t(dir.size()) + 1 + kUuidLength + 5 > kPathCapacity)
        return false;
    // The folder may be the programs' own (others run programs from it):
    // it keeps its mode, and each dump is made 0600 on its own.
    std::memcpy(g_dumpDir, dir.constData(), std::size_t(dir.size()));
    g_dumpDir[dir.size()] = '\0';
    g_dumpDirLength = std::size_t(dir.size());
    const QByteArray uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
    std::memcpy(g_fallbackUuid, uuid.constData(), kUuidLength);
    g_fallbackUuid[kUuidLength] = '\0';

    // backtrace() loads its unwinder on first use, which allocates: do that
    // now rather than inside the handler.
    void *frames[2];
    backtrace(frames, 2);

    g_callback = afterDump;
    g_dumpingThread.store(0);
    setUpAltStack();

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A second fatal signal on the dumping thread kills it at once instead
    // of re-entering the handler.
    for (int signalNumber : kSignals)
        sigaddset(&action.sa_mask, signalNumber);
    for (int i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &action, &g_previousActions[i]);
    g_installed.store(true);
    return true;
}

void CrashDumpWriter::uninstall()
{
    if (!g_installed.load())
        return;
    for (int i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &g_previousActions[i], nullptr);
    restoreAltStack();
    g_callback = nullptr;
    g_installed.store(false);
}

bool CrashDumpWriter::isInstalled()
{
    return g_installed.load();
}

QString CrashDumpWriter::dumpDir()
{
    return g_installed.load() ? QFile::decodeName(QByteArray(g_dumpDir, int(g_dumpDirLength))) : QString();
}
