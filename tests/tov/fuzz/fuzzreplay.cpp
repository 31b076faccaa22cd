// Runs a fuzz harness over the seed folders given and a number of random
// inputs from a fixed seed; a crash or sanitizer report fails the test, and
// so does a thread of the harness still running once it has been stopped,
// as the program is about to exit.
//   <replay> [--random N] [--max-size N] [--pause-after-calendar MS] folder...
// --pause-after-calendar holds a pause at exit just after Qt frees its
// calendar, for a thread still running into exit() to meet it freed; the
// program fails when that pause was not held by the end of exit().

#include "fuzzharness.h"

#include <QCalendar>
#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<const void *> pausedAfterFreeing{nullptr};
std::atomic<int> pauseMs{0};
std::atomic<bool> paused{false};

// The calendar Qt formats dates with by default, made on first use.
const void *defaultCalendar()
{
    const QCalendar calendar;
    static_assert(sizeof calendar == sizeof(void *), "a calendar is a pointer to its kind");
    const void *kind = nullptr;
    std::memcpy(&kind, &calendar, sizeof kind);
    return kind;
}

void pauseIfWatched(void *freed)
{
    const void *watched = pausedAfterFreeing.load(std::memory_order_relaxed);
    if (!freed || freed != watched || !pausedAfterFreeing.compare_exchange_strong(watched, nullptr))
        return;
    std::fprintf(stderr, "calendar freed: pausing %d ms\n", pauseMs.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs.load()));
    paused = true;
}

// Registered before anything that exit() frees was made, so that it runs
// after all of that has been freed: a pause asked for and not held means
// the run had no stress at exit, which fails it.
void checkPauseHeld()
{
    if (pauseMs.load() <= 0 || paused.load())
        return;
    std::fprintf(stderr, "no pause was held at exit: the calendar watched was not freed\n");
    std::fflush(nullptr);
    std::_Exit(1);
}

template <class Function>
Function nextDefinition(const char *name)
{
    Function next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    if (!next)
        std::abort();
    return next;
}

// The threads of this process but the calling one, by name. Threads that
// have been joined may be listed for a moment longer, so it waits until
// they are gone, or for 10 s.
std::vector<std::string> otherThreads()
{
    const QString self = QString::number(::gettid());
    std::vector<std::string> names;
    for (int look = 0; look < 1000; ++look) {
        names.clear();
        const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &task : tasks) {
            if (task == self)
                continue;
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
            names.push_back(comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed().toStdString()
                                                           : std::string("?"));
        }
        if (names.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return names;
}

} // namespace

// The usual deallocation, watched for the calendar's.
void operator delete(void *pointer) noexcept
{
    using Delete = void (*)(void *);
    static const Delete next = nextDefinition<Delete>("_ZdlPv");
    next(pointer);
    pauseIfWatched(pointer);
}

void operator delete(void *pointer, std::size_t size) noexcept
{
    using Delete = void (*)(void *, std::size_t);
    static const Delete next = nextDefinition<Delete>("_ZdlPvm");
    next(pointer, size);
    pauseIfWatched(pointer);
}

int main(int argc, char *argv[])
{
    int randomInputs = 2000;
    size_t maxSize = 300;
    int runs = 0;
    std::vector<QByteArray> seeds;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--random") == 0 && i + 1 < argc) {
            randomInputs = std::atoi(argv[++i]);
            continue;
        }
        if (std::strcmp(argv[i], "--max-size") == 0 && i + 1 < argc) {
            maxSize = size_t(std::atoi(argv[++i]));
            continue;
        }
        if (std::strcmp(argv[i], "--pause-after-calendar") == 0 && i + 1 < argc) {
            pauseMs = std::atoi(argv[++i]);
            continue;
        }
        QDir dir(QString::fromLocal8Bit(argv[i]));
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                seeds.push_back(file.readAll());
        }
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "no seed inputs found\n");
        return 1;
    }
    std::atexit(checkPauseHeld);
    for (const QByteArray &seed : seeds) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(seed.constData()), size_t(seed.size()));
        // Looked up once the first input has made what the harness keeps
        // for the run: made any earlier by the lookup, the calendar would be
        // freed after all of that at exit, not before it.
        if (pauseMs > 0 && runs == 0)
            pausedAfterFreeing = defaultCalendar();
        ++runs;
    }
    // Half the random inputs are seeds with a few bytes changed or cut
    // short, the others plain random bytes.
    std::mt19937 random(20777);
    std::vector<uint8_t> input;
    for (int i = 0; i < randomInputs; ++i) {
        if (i % 2 == 0) {
            const QByteArray &seed = seeds[random() % seeds.size()];
            input.assign(seed.constData(), seed.constData() + seed.size());
            const int changes = 1 + int(random() % 4);
            for (int c = 0; c < changes && !input.empty(); ++c)
                input[random() % input.size()] = uint8_t(random());
            if (!input.empty() && random() % 4 == 0)
                input.resize(random() % input.size());
        } else {
            input.resize(random() % (maxSize + 1));
            for (uint8_t &byte : input)
                byte = uint8_t(random());
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    std::printf("%d inputs ran\n", runs);
    if (fuzzHarnessStop)
        fuzzHarnessStop();
    const std::vector<std::string> threads = otherThreads();
    if (!threads.empty()) {
        std::fprintf(stderr, "%zu threads still run as the program exits:", threads.size());
        for (const std::string &name : threads)
            std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 1;
    }
    return 0;
}
