// Preloaded into a bridge program (fenn, kel) with LD_PRELOAD, this library
// holds the program at a moment of its way, so that a test can act just
// then (send a frame, a signal, close the connection). It stands in for
// what the bridge calls at that moment, and passes every call on:
//
//   stop       the bridge's stop begins: it is about to stop its manager
//              (FennManagerRunner::stop(), KelManagerRunner::stop()); the
//              time the stop gives the portal to take the reports has not
//              begun (the patch bridge's clock starts once this call has
//              returned, the package manager waits within it), so a hold
//              here takes none of it
//   last-pass  the stop's last pass, before it reads what arrived on the
//              connection (TcpClient::readWhatArrived())
//   closing    the last pass has read what arrived and ends the connection
//              (TcpClient::closeAfterDrain(), or TcpClient::close() where a
//              bridge closes it at once)
//   relayed    the message handler has just handed a task frame on to the
//              manager (the handler's signal signalSendFennMessage or
//              signalSendKelMessage, through QMetaObject::activate())
//
// AGENT_TEST_HOLD names the moment. The first time it comes, the line
// "held at <moment>" goes to standard error, and the calling thread waits
// until standard input gives a byte or ends. Unset, nothing is held; a
// moment that never comes holds nothing either, and the test that waits
// for its line fails.

#include <QByteArray>
#include <QString>
#include <QMetaMethod>
#include <QMetaObject>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

bool wanted(const char *moment)
{
    static const char *const named = std::getenv("AGENT_TEST_HOLD");
    return named && std::strcmp(named, moment) == 0;
}

void holdAt(const char *moment)
{
    static std::atomic<bool> held{false};
    if (!wanted(moment) || held.exchange(true))
        return;
    const std::string line = std::string("held at ") + moment + '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
}

// The function the program would have called: the next definition of the
// symbol after this library's.
template<typename Function>
Function next(const char *symbol)
{
    void *found = ::dlsym(RTLD_NEXT, symbol);
    if (!found) {
        const std::string line = std::string("bridgehold: no ") + symbol + '\n';
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

using MemberCall = void (*)(void *self);

// The handler's signal that hands a task frame on to the manager.
bool relaysATask(const QMetaObject *meta, int localSignal)
{
    if (!meta)
        return false;
    const char *type = meta->className();
    if (std::strcmp(type, "FENN::MessageHandler") != 0 && std::strcmp(type, "KEL::MessageHandler") != 0)
        return false;
    // a class's signals come first among its own methods
    const QByteArray name = meta->method(meta->methodOffset() + localSignal).name();
    return name == "signalSendFennMessage" || name == "signalSendKelMessage";
}

} // namespace

// The programs' own classes, as far as their calls here go.
namespace FENN {
class FennManagerRunner
{
public:
    void stop();
};
} // namespace FENN

namespace KEL {
class KelManagerRunner
{
public:
    void stop();
};
} // namespace KEL

class TcpClient
{
public:
    void readWhatArrived();
    QString closeAfterDrain();
    bool close();
};

void FENN::FennManagerRunner::stop()
{
    static const auto real = next<MemberCall>("_ZN4FENN17FennManagerRunner4stopEv");
    holdAt("stop");
    real(this);
}

void KEL::KelManagerRunner::stop()
{
    static const auto real = next<MemberCall>("_ZN3KEL16KelManagerRunner4stopEv");
    holdAt("stop");
    real(this);
}

void TcpClient::readWhatArrived()
{
    static const auto real = next<MemberCall>("_ZN9TcpClient15readWhatArrivedEv");
    holdAt("last-pass");
    real(this);
}

QString TcpClient::closeAfterDrain()
{
    using Call = QString (*)(void *self);
    static const auto real = next<Call>("_ZN9TcpClient15closeAfterDrainEv");
    holdAt("closing");
    return real(this);
}

bool TcpClient::close()
{
    using Call = bool (*)(void *self);
    static const auto real = next<Call>("_ZN9TcpClient5closeEv");
    holdAt("closing");
    return real(this);
}

void QMetaObject::activate(QObject *sender, const QMetaObject *meta, int localSignal, void **arguments)
{
    using Activate = void (*)(QObject *, const QMetaObject *, int, void **);
    static const auto real = next<Activate>("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    real(sender, meta, localSignal, arguments);
    if (wanted("relayed") && relaysATask(meta, localSignal))
        holdAt("relayed");
}
