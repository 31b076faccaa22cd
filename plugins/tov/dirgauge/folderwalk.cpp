#include "folderwalk.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TOV {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The layout getdents64 fills in.
struct LinuxDirent64
{
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

struct Folder
{
    int fd = -1;               // -1 once closed (deep folders)
    std::string path;
    std::string subfolders;    // names, each ended by a NUL
    std::size_t next = 0;      // the next name in subfolders
};

bool isDotOrDotDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void closeFd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

} // namespace

FolderWalk::FolderWalk(ReadHook hook) : m_hook(std::move(hook)) {}

std::uint64_t FolderWalk::bytes(const char *path) const
{
    // The folder itself may be reached through a link, as an opened path
    // is; inside it no link is followed.
    const int rootFd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return 0;

    std::vector<char> buffer(kBufferSize);
    std::uint64_t total = 0;
    std::vector<Folder> stack;
    stack.reserve(kMaxOpenFolders + 1);

    // Reads the whole folder: sizes of its files into total, names of its
    // subfolders into folder.subfolders.
    const auto read = [&](Folder &folder) {
        bool first = true;
        for (;;) {
            const ssize_t length = ::getdents64(folder.fd, buffer.data(), buffer.size());
            if (length <= 0)
                break;  // the end, or a folder that can no longer be read
            if (first && m_hook)
                m_hook(folder.path.c_str());
            first = false;
            for (ssize_t offset = 0; offset < length;) {
                const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer.data() + offset);
                offset += entry->d_reclen;
                const char *name = entry->d_name;
                if (isDotOrDotDot(name))
                    continue;
                unsigned char type = entry->d_type;
                struct stat info;
                if (type == DT_REG || type == DT_UNKNOWN) {
                    if (::fstatat(folder.fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;  // gone since the folder was read
                    if (S_ISREG(info.st_mode)) {
                        total += std::uint64_t(info.st_size > 0 ? info.st_size : 0);
                        continue;
                    }
                    type = S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
                }
                if (type == DT_DIR)
                    folder.subfolders.append(name, std::strlen(name) + 1);
            }
        }
    };

    stack.emplace_back();
    stack.back().fd = rootFd;
    stack.back().path = path;
    read(stack.back());

    while (!stack.empty()) {
        Folder &parent = stack.back();
        if (parent.next >= parent.subfolders.size()) {
            closeFd(parent.fd);
            stack.pop_back();
            continue;
        }
        const char *name = parent.subfolders.c_str() + parent.next;
        const std::size_t nameLength = std::strlen(name);
        parent.next += nameLength + 1;

        std::string childPath;
        childPath.reserve(parent.path.size() + 1 + nameLength);
        childPath.append(parent.path).append(1, '/').append(name, nameLength);
        // O_NOFOLLOW: a folder replaced by a link since it was listed is
        // not entered.
        const int fd = parent.fd >= 0 ? ::openat(parent.fd, name, kFolderFlags)
                                      : ::open(childPath.c_str(), kFolderFlags);
        if (fd < 0)
            continue;  // unreadable, or gone

        stack.emplace_back();  // parent is no longer valid from here
        Folder &child = stack.back();
        child.fd = fd;
        child.path.swap(childPath);
        read(child);
        if (child.subfolders.empty() || stack.size() > std::size_t(kMaxOpenFolders)) {
            // Its subfolders, if any, are opened by their path.
            closeFd(child.fd);
            child.fd = -1;
        }
    }
    return total;
}

} // namespace TOV
