/*
 * Reads and raises the process's soft open-files limit through getrlimit and setrlimit, and counts
 * the descriptors open now by listing /proc/self/fd. It can poll that count until it reaches a
 * target or a timeout passes. It probes for free descriptors by opening close-on-exec eventfds and
 * then closing them all. An unlimited soft limit is reported as 2^30.
 */
#include "resourcelimits.h"

#include <QElapsedTimer>
#include <QThread>

#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace Platform {
namespace ResourceLimits {

long raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    // A failed setrlimit is not an error: the unchanged soft limit is returned.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? long(1) << 30 : long(limit.rlim_cur);
}

long openFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    return limit.rlim_cur == RLIM_INFINITY ? long(1) << 30 : long(limit.rlim_cur);
}

int openDescriptorCount()
{
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(folder);
    return count - 1;  // the folder's own descriptor
}

void waitForOpenDescriptors(int count, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // An unreadable count ends the wait at once; otherwise the count is read again every 2 ms.
    while (clock.elapsed() < timeoutMs) {
        const int open = openDescriptorCount();
        if (open < 0 || open >= count)
            return;
        QThread::msleep(2);
    }
}

bool descriptorsLeft(int count)
{
    std::vector<int> opened;
    opened.reserve(size_t(count > 0 ? count : 0));
    bool enough = true;
    for (int i = 0; i < count; ++i) {
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        if (fd < 0) {
            enough = false;
            break;
        }
        opened.push_back(fd);
    }
    // Every probe descriptor is closed, after success or failure, so the count is left as it was
    // found.
    for (int fd : opened)
        ::close(fd);
    return enough;
}

} // namespace ResourceLimits
} // namespace Platform
