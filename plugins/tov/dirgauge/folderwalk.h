#pragma once

#include <cstdint>
#include <functional>

namespace TOV {

// The total size of the regular files under a folder, hidden ones
// included; symbolic links are neither followed nor counted, nor are
// sockets, pipes and device nodes; a hard-linked file counts once per name.
// A path that is not a folder (or a link to one) gives 0. A folder that
// cannot be opened, and a file or folder that vanishes while the walk runs,
// count 0 bytes; the walk goes on with the rest.
//
// It works on the raw folder entries: each folder is opened relative to its
// parent's descriptor, read with getdents64 into one buffer, and each file
// is measured with fstatat relative to the folder; no name is copied except
// those of subfolders. At most kMaxOpenFolders folder descriptors are held
// at once: deeper folders are opened by their path.
class FolderWalk
{
public:
    static constexpr int kMaxOpenFolders = 64;

    // Called once for each folder with its path, after the first batch of
    // its entries has been read and before any of them is measured. For
    // tests, which change the tree there.
    using ReadHook = std::function<void(const char *folderPath)>;

    explicit FolderWalk(ReadHook hook = ReadHook());

    std::uint64_t bytes(const char *path) const;

private:
    ReadHook m_hook;
};

} // namespace TOV
