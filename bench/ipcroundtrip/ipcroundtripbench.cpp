// Round trips of one frame over loopback: the client transport (TcpClient)
// against an echo peer that uses the same frame reader, beside a plain
// blocking-socket ping-pong of the same frames (5-byte header, payload), at
// payload sizes from 64 B to 64 MiB.
//
// How the two sides are measured alike:
// - Each side keeps one connection for the whole run, across every size and
//   pass, as the agent's programs keep theirs; whatever the kernel does to a
//   kept connection after large frames (small frames are slower on a
//   connection that has carried 16 MiB ones) hits both alike, in any order.
//   The first trips of a connection are measured apart (below).
// - Within a size the two sides take turns in blocks (a tenth of the trips,
//   at most 64 MiB of payload per block), ours first in one pair of blocks
//   and the plain socket first in the next, so drift and the machine's noise
//   fall on both alike.
// - The whole run (every size, in the order asked for) is made --passes
//   times (default 5). For each size, measurement and statistic the ratio
//   ours/plain is taken in every pass, from the two sides' interleaved
//   blocks of that pass, and the verdict uses the median of those ratios
//   over the passes: one stalled pass, or a stall of one side, moves one
//   ratio and not the median. A ratio of medians would pair one pass's ours
//   with another pass's plain socket and lose that cancelling. The
//   microseconds shown are medians over the passes as well, so their
//   quotient need not equal the ratio shown.
// - The plain socket's buffers and the payload ours sends are mapped
//   straight from the kernel and touched before use, outside the heap that
//   ours' transport allocates from: made and dropped on the heap (48 MiB of
//   plain buffers for a new 16 MiB connection), they decided whether ours'
//   next frames found their memory ready or faulted it in afresh, and so
//   the sizes run before moved ours' first trips.
// - Both clients run on one CPU and both echo peers on another (the last
//   two this process may use; --no-pin leaves them to the scheduler). Left
//   to it, the plain pair's two threads were at times placed so that its
//   blocking hand-over cost half its usual time for a whole run (14 against
//   30 us at 4 KiB), and the small sizes' verdict went with that placement.
// - "new": at each size in each pass, one fresh connection of each side
//   (fresh transport and echo reader for ours; the plain socket's buffers
//   are made before its first trip), its first 30 round trips, alternating
//   the same way.
//
// Targets (the median ratios over the passes):
//   p50 within 3x and p99 within 5x of the plain socket at every size on the
//   kept connection (4 MiB and up: over at least 256 trips spread over the
//   passes), and from 4 MiB also over the first 30 trips of a new connection;
//   p99 under 1 ms up to 256 KiB on the kept connection;
// whatever order the sizes run in (--order, --start-at).
//
//   ipcroundtripbench [--passes n] [--order ascending|descending|given]
//                     [--start-at bytes] [--no-pin] [round trips] [payload bytes...]
//   (default sizes: 64 4096 65536 262144 1048576 4194304 16777216 33554432
//   67108864; default round trips on the kept connection per size and pass:
//   2000, fewer from 1 MiB so that no size moves more than 4 GiB each way
//   over all passes, but at least 256 over all passes)
//
// On the kept connections each side makes 2 untimed round trips at each
// size in each pass before its timed ones: the first frames after a change
// of size grow buffers, and with the trips of a size spread over passes
// those few trips would otherwise weigh five times in its p99. What a
// connection's first frames cost is what the "new" line shows.
//
// A measurement in which ours has taken more than 1 s in all and its p50 so
// far is over 5 times the plain socket's (the 3x target plainly missed)
// stops at the end of its block pair, so that a slow transport cannot
// stretch the run beyond minutes; its line says "cut short" and shows the
// fewest trips made in a pass. A round trip that takes more than 60 s ends
// the run.

#include "commandline.h"
#include "ipcbinaryextension.h"
#include "itransportlayerdelegate.h"
#include "tcpclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr quint8 FrameType = 110;
constexpr int HeaderSize = 5;
constexpr int NewConnectionTrips = 30;
constexpr int MaxTrips = 2000;
constexpr int MinKeptTrips = 256;                             // over all passes
constexpr qint64 BytesPerSize = qint64(4) * 1024 * 1024 * 1024; // each way, over all passes
constexpr int BlocksPerSide = 10;
constexpr qint64 BlockBytes = 64 * 1024 * 1024;
constexpr int LargeSize = 4 * 1024 * 1024;  // new-connection targets from here
constexpr int MilliSecondSize = 256 * 1024; // p99 < 1 ms up to here
constexpr qint64 CutAfterNs = 1000000000;
constexpr double CutRatio = 5.0;
constexpr int KeptWarmUpTrips = 2;
constexpr int TripDeadlineSeconds = 60;

// Ends the process when no round trip has completed for a minute: the
// transport under test could lose a frame, and a benchmark that waits for
// ever tells nobody anything.
class Watchdog
{
public:
    Watchdog()
    {
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            quint64 seen = m_beats.load();
            int quiet = 0;
            while (!m_stop) {
                m_wake.wait_for(lock, std::chrono::seconds(1));
                const quint64 now = m_beats.load();
                quiet = now == seen ? quiet + 1 : 0;
                seen = now;
                if (quiet >= TripDeadlineSeconds) {
                    std::fprintf(stderr, "no round trip completed within %d s; giving up\n",
                                 TripDeadlineSeconds);
                    std::fflush(stdout);
                    std::_Exit(1);
                }
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    void beat() { m_beats.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<quint64> m_beats{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

Watchdog *watchdog = nullptr;

// The CPU each end of a round trip runs on; -1: where the scheduler puts it.
struct Placement
{
    int clients = -1;
    int echoes = -1;
};
Placement placement;

// The last two CPUs this process may use; none when it may use fewer.
Placement lastTwoCpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return {};
    std::vector<int> cpus;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cpus.size() < 2; --cpu) {
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    }
    if (cpus.size() < 2)
        return {};
    return {cpus[1], cpus[0]};
}

void pinThisThread(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Memory straight from the kernel, every page touched before use (see the
// head of this file): making and dropping it leaves the heap that ours'
// transport allocates from as it was.
class MappedBuffer
{
public:
    MappedBuffer(size_t size, char fill) : m_size(size)
    {
        void *at = ::mmap(nullptr, std::max<size_t>(size, 1), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) {
            m_size = 0;
            return;
        }
        m_data = static_cast<char *>(at);
        std::memset(m_data, fill, size);
    }
    ~MappedBuffer()
    {
        if (m_data)
            ::munmap(m_data, std::max<size_t>(m_size, 1));
    }
    MappedBuffer(const MappedBuffer &) = delete;
    MappedBuffer &operator=(const MappedBuffer &) = delete;

    char *data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    char *m_data = nullptr;
    size_t m_size = 0;
};

// One connection of the echo peer: sends every frame back as it arrives,
// with a frame reader of its own.
class EchoConnection : public QObject, public ITransportLayerDelegate, public IpcBinaryExtension
{
public:
    EchoConnection(QTcpSocket *socket, QObject *parent) : QObject(parent), m_socket(socket)
    {
        socket->setParent(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, &EchoConnection::read);
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    }
    void read()
    {
        while (readFrames(m_socket, this, FrameType) == ReadResult::BoundReached) {
        }
    }
    void dataReceived(const char *data, int length, int) override
    {
        writeFrame(m_socket, data, length, FrameType);
    }
    void reserved(void *, void *) override {}
    void connected() override {}
    void disconnected() override {}
    void error(const char *, int) override {}

private:
    QTcpSocket *m_socket;
};

// The echo peer, on a thread of its own: a connection reader for every
// connection it accepts.
class EchoPeer : public QObject
{
public:
    void listen()
    {
        server = new QTcpServer(this);
        server->listen(QHostAddress::LocalHost, 0);
        port = server->serverPort();
        connect(server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server->nextPendingConnection()) {
                new EchoConnection(socket, this);
                accepted.fetch_add(1);
            }
        });
    }

    QTcpServer *server = nullptr;
    quint16 port = 0;
    std::atomic<int> accepted{0};
};

// Our side: round trips through a TcpClient, driven from its delegate.
class PingClient : public ITransportLayerDelegate
{
public:
    // Connects the client; false when it does not.
    bool connectTo(TcpClient *client, quint16 port)
    {
        client->setDelegate(this);
        if (!client->open("127.0.0.1", port))
            return false;
        return loop.exec() == 0;
    }
    // Times n round trips of the payload, appending each to out.
    bool trips(TcpClient *client, const MappedBuffer &payload, int n, std::vector<qint64> &out)
    {
        m_client = client;
        m_payload = &payload;
        m_out = &out;
        m_left = n;
        if (n <= 0)
            return true;
        m_timer.start();
        m_client->send(payload.data(), int(payload.size()), FrameType);
        return loop.exec() == 0;
    }
    void dataReceived(const char *, int, int) override
    {
        m_out->push_back(m_timer.nsecsElapsed());
        watchdog->beat();
        if (--m_left == 0) {
            loop.quit();
            return;
        }
        m_timer.restart();
        m_client->send(m_payload->data(), int(m_payload->size()), FrameType);
    }
    void reserved(void *, void *) override {}
    void connected() override { loop.quit(); }
    void disconnected() override {}
    void error(const char *text, int) override
    {
        std::fprintf(stderr, "connection error: %s\n", text);
        loop.exit(1);
    }
    QEventLoop loop;

private:
    TcpClient *m_client = nullptr;
    const MappedBuffer *m_payload = nullptr;
    std::vector<qint64> *m_out = nullptr;
    int m_left = 0;
    QElapsedTimer m_timer;
};

bool readAll(int fd, char *buffer, size_t size)
{
    while (size > 0) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got <= 0)
            return false;
        buffer += got;
        size -= size_t(got);
    }
    return true;
}

bool writeAll(int fd, const char *buffer, size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, buffer, size);
        if (put <= 0)
            return false;
        buffer += put;
        size -= size_t(put);
    }
    return true;
}

// The floor: a blocking-socket ping-pong with an echo thread, frames of the
// same layout. Every buffer is made, and the connection accepted, before
// the first trip.
class PlainConnection
{
public:
    explicit PlainConnection(int maxPayload)
        : m_out(size_t(HeaderSize) + size_t(maxPayload), 'p'),
          m_in(m_out.size(), 0),
          m_echoBuffer(m_out.size(), 0)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        const int one = 1;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
            || ::listen(m_listener, 1) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int echoFd = ::accept(m_listener, nullptr, nullptr);
        if (echoFd < 0)
            return;
        ::setsockopt(echoFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!m_out.data() || !m_in.data() || !m_echoBuffer.data()) {
            ::close(echoFd);
            return;
        }
        m_echo = std::thread([echoFd, buffer = m_echoBuffer.data(), capacity = m_echoBuffer.size()] {
            pinThisThread(placement.echoes);
            for (;;) {
                // One frame is in flight at a time: what arrives is its.
                size_t have = 0;
                while (have < size_t(HeaderSize)) {
                    const ssize_t got = ::read(echoFd, buffer + have, capacity - have);
                    if (got <= 0)
                        break;
                    have += size_t(got);
                }
                if (have < size_t(HeaderSize))
                    break;
                const size_t frame = HeaderSize + qFromBigEndian<quint32>(buffer);
                if (frame > capacity || frame < have || !readAll(echoFd, buffer + have, frame - have)
                    || !writeAll(echoFd, buffer, frame))
                    break;
            }
            ::close(echoFd);
        });
    }
    ~PlainConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_echo.joinable())
            m_echo.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    bool isOpen() const { return m_echo.joinable(); }

    // Times n round trips of size bytes, appending each to out.
    bool trips(int size, int n, std::vector<qint64> &out)
    {
        const size_t frame = size_t(HeaderSize) + size_t(size);
        if (frame > m_out.size())
            return false;
        qToBigEndian(quint32(size), m_out.data());
        m_out.data()[4] = char(FrameType);
        QElapsedTimer timer;
        for (int i = 0; i < n; ++i) {
            timer.start();
            if (!writeAll(m_fd, m_out.data(), frame) || !readAll(m_fd, m_in.data(), frame))
                return false;
            out.push_back(timer.nsecsElapsed());
            watchdog->beat();
        }
        return true;
    }

private:
    int m_listener = -1;
    int m_fd = -1;
    std::thread m_echo;
    MappedBuffer m_out;
    MappedBuffer m_in;
    MappedBuffer m_echoBuffer; // the echo thread's, joined before it goes
};

struct Quantiles
{
    double p50 = 0; // microseconds
    double p99 = 0;
};

Quantiles quantiles(std::vector<qint64> samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[size_t(q * double(samples.size() - 1))] / 1000.0; };
    return {at(0.50), at(0.99)};
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One measurement of one pass: the two sides' quantiles and ratios.
struct PassResult
{
    Quantiles ours;
    Quantiles plain;
    double r50 = 0;
    double r99 = 0;
    int trips = 0;
    bool cut = false;
};

using Side = std::function<bool(int trips, std::vector<qint64> &out)>;

// n round trips of each side in alternating blocks: ours then plain, plain
// then ours, and so on. Stops early (cut) once ours has taken more than
// CutAfterNs in all and its p50 so far is over CutRatio times the plain
// socket's.
bool alternate(int n, int block, const Side &ours, const Side &plain, PassResult &result)
{
    std::vector<qint64> oursSamples;
    std::vector<qint64> plainSamples;
    oursSamples.reserve(size_t(n));
    plainSamples.reserve(size_t(n));
    qint64 oursNs = 0;
    int done = 0;
    for (int pair = 0; done < n; ++pair) {
        const int count = std::min(block, n - done);
        for (int turn = 0; turn < 2; ++turn) {
            const bool oursTurn = (turn == 0) == (pair % 2 == 0);
            std::vector<qint64> &samples = oursTurn ? oursSamples : plainSamples;
            const size_t before = samples.size();
            if (!(oursTurn ? ours : plain)(count, samples))
                return false;
            for (size_t i = before; oursTurn && i < samples.size(); ++i)
                oursNs += samples[i];
        }
        done += count;
        if (done < n && oursNs > CutAfterNs
            && quantiles(oursSamples).p50 > CutRatio * quantiles(plainSamples).p50) {
            result.cut = true;
            break;
        }
    }
    result.trips = done;
    result.ours = quantiles(std::move(oursSamples));
    result.plain = quantiles(std::move(plainSamples));
    result.r50 = result.plain.p50 > 0 ? result.ours.p50 / result.plain.p50 : 0;
    result.r99 = result.plain.p99 > 0 ? result.ours.p99 / result.plain.p99 : 0;
    return true;
}

int blockFor(int trips, int size)
{
    const int byTrips = (trips + BlocksPerSide - 1) / BlocksPerSide;
    const int byBytes = int(std::max<qint64>(1, BlockBytes / std::max(size, 1)));
    return std::max(1, std::min(byTrips, byBytes));
}

int defaultRounds(int size, int passes)
{
    const qint64 byBytes = (BytesPerSize / std::max(size, 1) + passes - 1) / passes;
    const qint64 least = (MinKeptTrips + passes - 1) / passes;
    return int(qBound<qint64>(std::min<qint64>(least, MaxTrips), byBytes, MaxTrips));
}

// The medians over the passes of one line (one size, kept or new).
struct Line
{
    int size = 0;
    bool fresh = false;
    std::vector<PassResult> passes;

    Quantiles ours() const { return {med(&Quantiles::p50, true), med(&Quantiles::p99, true)}; }
    Quantiles plain() const { return {med(&Quantiles::p50, false), med(&Quantiles::p99, false)}; }
    double r50() const { return medianOf([](const PassResult &r) { return r.r50; }); }
    double r99() const { return medianOf([](const PassResult &r) { return r.r99; }); }
    int fewestTrips() const
    {
        int fewest = passes.empty() ? 0 : passes.front().trips;
        for (const PassResult &r : passes)
            fewest = std::min(fewest, r.trips);
        return fewest;
    }
    int cutPasses() const
    {
        return int(std::count_if(passes.begin(), passes.end(), [](const PassResult &r) { return r.cut; }));
    }

private:
    double medianOf(const std::function<double(const PassResult &)> &value) const
    {
        std::vector<double> values;
        for (const PassResult &r : passes)
            values.push_back(value(r));
        return median(values);
    }
    double med(double Quantiles::*field, bool ours) const
    {
        return medianOf([=](const PassResult &r) { return (ours ? r.ours : r.plain).*field; });
    }
};

// The targets a line missed, "met", or "no target".
QString verdict(const Line &line)
{
    const bool ratioTargets = !line.fresh || line.size >= LargeSize;
    const bool timeTarget = !line.fresh && line.size <= MilliSecondSize;
    if (!ratioTargets && !timeTarget)
        return QStringLiteral("no target");
    QStringList missed;
    if (ratioTargets && line.r50() > 3.0)
        missed << QStringLiteral("p50>3x");
    if (ratioTargets && line.r99() > 5.0)
        missed << QStringLiteral("p99>5x");
    if (timeTarget && line.ours().p99 >= 1000.0)
        missed << QStringLiteral("p99>=1ms");
    return missed.isEmpty() ? QStringLiteral("met") : QStringLiteral("missed ") + missed.join(',');
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ipcroundtripbench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "IPC frame round trips beside a plain socket ping-pong, alternating in blocks; "
        "medians over several passes."));
    const QCommandLineOption passesOption(
        QStringLiteral("passes"),
        QStringLiteral("Passes over all sizes; the verdict takes the median over them (default 5)."),
        QStringLiteral("n"));
    const QCommandLineOption orderOption(
        QStringLiteral("order"),
        QStringLiteral("The order the sizes run in: ascending (the default for the default sizes), "
                       "descending, or given (the default for sizes on the command line)."),
        QStringLiteral("order"));
    const QCommandLineOption startOption(
        QStringLiteral("start-at"),
        QStringLiteral("Start at this size (one of the sizes) and go on in order from there, "
                       "the sizes before it last."),
        QStringLiteral("bytes"));
    parser.addOption(passesOption);
    parser.addOption(orderOption);
    parser.addOption(startOption);
    const QCommandLineOption noPinOption(
        QStringLiteral("no-pin"),
        QStringLiteral("Leave the clients and the echo peers where the scheduler puts them, rather "
                       "than the clients on one CPU and the echo peers on another."));
    parser.addOption(noPinOption);
    parser.addPositionalArgument(
        QStringLiteral("rounds"),
        QStringLiteral("Round trips per size and pass on the kept connection (default 2000, fewer "
                       "from 1 MiB: at most 4 GiB each way per size over all passes, at least "
                       "256 trips over all passes)."),
        QStringLiteral("[rounds]"));
    parser.addPositionalArgument(
        QStringLiteral("sizes"),
        QStringLiteral("Payload bytes, up to 64 MiB (default 64 4096 65536 262144 1048576 "
                       "4194304 16777216 33554432 67108864)."),
        QStringLiteral("[sizes...]"));
    const int status = AgentCommandLine::parse(parser, app.arguments(), 0, -1);
    if (status != AgentCommandLine::Continue)
        return status;
    const QStringList args = parser.positionalArguments();
    bool ok = true;
    const int rounds = args.isEmpty() ? 0 : args.first().toInt(&ok);
    if (!ok || (!args.isEmpty() && rounds < 1))
        return AgentCommandLine::refuse(parser, QStringLiteral("rounds must be a positive number"));
    int passes = 5;
    if (parser.isSet(passesOption)) {
        passes = parser.value(passesOption).toInt(&ok);
        if (!ok || passes < 1 || passes > 1000)
            return AgentCommandLine::refuse(parser, QStringLiteral("--passes must be a number from 1 to 1000"));
    }
    std::vector<int> sizes;
    for (int i = 1; i < args.size(); ++i) {
        const int size = args.at(i).toInt(&ok);
        if (!ok || size < 0 || size > IpcBinaryExtension::MaxPayload)
            return AgentCommandLine::refuse(parser, QStringLiteral("a size must be a number of bytes up to 64 MiB"));
        sizes.push_back(size);
    }
    QString order = parser.value(orderOption);
    if (order.isEmpty())
        order = sizes.empty() ? QStringLiteral("ascending") : QStringLiteral("given");
    if (sizes.empty())
        sizes = {64, 4096, 65536, 262144, 1048576, 4194304, 16777216, 33554432, 67108864};
    if (order == QLatin1String("ascending"))
        std::sort(sizes.begin(), sizes.end());
    else if (order == QLatin1String("descending"))
        std::sort(sizes.begin(), sizes.end(), std::greater<int>());
    else if (order != QLatin1String("given"))
        return AgentCommandLine::refuse(parser, QStringLiteral("--order is ascending, descending or given"));
    if (parser.isSet(startOption)) {
        const int start = parser.value(startOption).toInt(&ok);
        const auto at = std::find(sizes.begin(), sizes.end(), start);
        if (!ok || at == sizes.end())
            return AgentCommandLine::refuse(parser, QStringLiteral("--start-at must name one of the sizes"));
        std::rotate(sizes.begin(), at, sizes.end());
    }
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    qSetMessagePattern(QString());
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    if (!parser.isSet(noPinOption))
        placement = lastTwoCpus();
    // Threads started from here on begin where this one runs.
    pinThisThread(placement.clients);

    QElapsedTimer runTime;
    runTime.start();
    Watchdog dog;
    watchdog = &dog;

    QThread echoThread;
    EchoPeer echo;
    echo.moveToThread(&echoThread);
    echoThread.start();
    QMetaObject::invokeMethod(&echo, [&echo] {
        pinThisThread(placement.echoes);
        echo.listen();
    }, Qt::BlockingQueuedConnection);
    const auto stopEcho = [&] {
        QMetaObject::invokeMethod(&echo, [&echo] {
            const QObjectList children = echo.children();
            qDeleteAll(children);
        }, Qt::BlockingQueuedConnection);
        echoThread.quit();
        echoThread.wait();
    };

    // A new connection of ours: connected, and accepted by the echo peer.
    PingClient ping;
    const auto openOurs = [&](TcpClient &client) {
        const int accepted = echo.accepted.load();
        if (!ping.connectTo(&client, echo.port))
            return false;
        QElapsedTimer wait;
        wait.start();
        while (echo.accepted.load() == accepted) {
            if (wait.elapsed() > TripDeadlineSeconds * 1000)
                return false;
            QThread::usleep(50);
        }
        return true;
    };

    const int largest = *std::max_element(sizes.begin(), sizes.end());
    TcpClient keptClient(FrameType);
    PlainConnection keptPlain(largest);
    if (!openOurs(keptClient) || !keptPlain.isOpen()) {
        std::fprintf(stderr, "could not connect over loopback\n");
        stopEcho();
        return 1;
    }

    std::vector<Line> kept(sizes.size());
    std::vector<Line> fresh(sizes.size());
    bool failed = false;
    for (int pass = 0; pass < passes && !failed; ++pass) {
        QElapsedTimer passTime;
        passTime.start();
        for (size_t i = 0; i < sizes.size() && !failed; ++i) {
            const int size = sizes[i];
            const MappedBuffer payload(size_t(size), 'p');

            // The first trips of a new connection of each side.
            PassResult first;
            {
                TcpClient client(FrameType);
                PlainConnection plain(size);
                failed = !openOurs(client) || !plain.isOpen()
                    || !alternate(NewConnectionTrips, blockFor(NewConnectionTrips, size),
                                  [&](int n, std::vector<qint64> &out) { return ping.trips(&client, payload, n, out); },
                                  [&](int n, std::vector<qint64> &out) { return plain.trips(size, n, out); },
                                  first);
                client.setDelegate(nullptr);
                client.close();
            }
            fresh[i].size = size;
            fresh[i].fresh = true;
            fresh[i].passes.push_back(first);

            // The kept connections.
            const int n = rounds > 0 ? rounds : defaultRounds(size, passes);
            PassResult run;
            std::vector<qint64> warmUp;
            failed = failed || !ping.trips(&keptClient, payload, KeptWarmUpTrips, warmUp)
                || !keptPlain.trips(size, KeptWarmUpTrips, warmUp)
                || !alternate(n, blockFor(n, size),
                              [&](int count, std::vector<qint64> &out) { return ping.trips(&keptClient, payload, count, out); },
                              [&](int count, std::vector<qint64> &out) { return keptPlain.trips(size, count, out); },
                              run);
            kept[i].size = size;
            kept[i].passes.push_back(run);
        }
        if (failed)
            break;
        QStringList ratios;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const PassResult &k = kept[i].passes.back();
            const PassResult &f = fresh[i].passes.back();
            ratios << QString::asprintf("%d %.2f/%.2f|%.2f/%.2f", sizes[i], k.r50, k.r99, f.r50, f.r99);
        }
        std::fprintf(stderr, "pass %d of %d, %.1f s; p50 x/p99 x kept|new: %s\n", pass + 1, passes,
                     passTime.elapsed() / 1000.0, qPrintable(ratios.join(QStringLiteral("  "))));
    }
    keptClient.setDelegate(nullptr);
    keptClient.close();
    if (failed) {
        std::fprintf(stderr, "a round trip failed\n");
        stopEcho();
        return 1;
    }

    QStringList orderText;
    for (const int size : sizes)
        orderText << QString::number(size);
    std::printf("round trips over loopback, sizes in this order: %s; %d passes, ours and the plain "
                "socket alternating in blocks; microseconds and ratios are medians over the passes\n",
                qPrintable(orderText.join(QLatin1Char(' '))), passes);
    if (placement.clients >= 0)
        std::printf("both clients on CPU %d, both echo peers on CPU %d\n", placement.clients, placement.echoes);
    else
        std::printf("clients and echo peers where the scheduler puts them\n");
    std::printf("%10s %4s %6s | %9s %9s | %9s %9s | %7s %7s | %s\n", "payload", "conn", "trips",
                "ours p50", "ours p99", "plain p50", "plain p99", "p50 x", "p99 x", "targets");
    bool allMet = true;
    for (size_t i = 0; i < sizes.size(); ++i) {
        for (const Line *line : {&fresh[i], &kept[i]}) {
            QString met = verdict(*line);
            allMet = allMet && (met == QLatin1String("met") || met == QLatin1String("no target"));
            if (line->cutPasses() > 0)
                met += QStringLiteral(" (cut short in %1 of %2 passes)").arg(line->cutPasses()).arg(passes);
            const Quantiles ours = line->ours();
            const Quantiles plain = line->plain();
            std::printf("%10d %4s %6d | %9.1f %9.1f | %9.1f %9.1f | %7.2f %7.2f | %s\n", line->size,
                        line->fresh ? "new" : "kept", line->fewestTrips(), ours.p50, ours.p99,
                        plain.p50, plain.p99, line->r50(), line->r99(), qPrintable(met));
        }
    }
    std::printf("run time %.1f s\n", runTime.elapsed() / 1000.0);
    std::printf("targets (p50 <= 3x and p99 <= 5x the plain socket at every size on a kept "
                "connection, and from 4 MiB over the first 30 trips of a new one; p99 < 1000 us up "
                "to 256 KiB; medians of %d passes): %s\n",
                passes, allMet ? "met" : "missed");
    stopEcho();
    return allMet ? 0 : 1;
}
