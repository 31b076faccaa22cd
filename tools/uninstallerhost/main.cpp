// Plays the outside uninstaller: no Qt of its own, only the two plain
// functions of the library, looked up by name.
//
//   uninstallerhost <installation folder> [--enrolled-only]
//
// Prints "isEnrolled: true|false" and "caUninstall: <n>" (0 go ahead,
// 5 not confirmed) and exits with the caUninstall answer (0 with
// --enrolled-only). Exit 2: usage; exit 3: the library or a function is
// missing.

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

std::string ownFolder()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return ".";
    path[length] = '\0';
    std::string text(path);
    const std::string::size_type slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::wstring toWide(const char *text)
{
    std::mbstate_t state{};
    const char *source = text;
    const size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
    if (length == static_cast<size_t>(-1))
        return std::wstring();
    std::wstring wide(length, L'\0');
    source = text;
    std::mbsrtowcs(&wide[0], &source, length, &state);
    return wide;
}

} // namespace

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--enrolled-only") != 0)) {
        std::fprintf(stderr, "usage: %s <installation folder> [--enrolled-only]\n", argv[0]);
        return 2;
    }
    const std::string libraryPath = ownFolder() + "/libunbinder.so";
    void *library = ::dlopen(libraryPath.c_str(), RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "cannot load %s: %s\n", libraryPath.c_str(), ::dlerror());
        return 3;
    }
    using IsEnrolled = bool (*)(const wchar_t *);
    using CaUninstall = int (*)(const wchar_t *);
    auto isEnrolled = reinterpret_cast<IsEnrolled>(::dlsym(library, "isEnrolled"));
    auto caUninstall = reinterpret_cast<CaUninstall>(::dlsym(library, "caUninstall"));
    if (!isEnrolled || !caUninstall) {
        std::fprintf(stderr, "libunbinder.so lacks isEnrolled or caUninstall\n");
        return 3;
    }
    const std::wstring folder = toWide(argv[1]);
    std::printf("isEnrolled: %s\n", isEnrolled(folder.c_str()) ? "true" : "false");
    std::fflush(stdout);
    if (argc == 3)
        return 0;
    const int answer = caUninstall(folder.c_str());
    std::printf("caUninstall: %d\n", answer);
    std::fflush(stdout);
    return answer;
}
