// Plays the outside uninstaller: it runs no Qt application while it calls
// the library, only the two plain functions of the library, looked up by
// name.
//
//   uninstallerhost [--enrolled-only] <installation folder>
//
// Prints "isEnrolled: true|false" and "caUninstall: <n>" (0 go ahead,
// 5 not confirmed) and exits with the caUninstall answer (0 with
// --enrolled-only). Exit 2: usage; exit 3: the library or a function is
// missing.

#include "commandline.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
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

} // namespace

int main(int argc, char **argv)
{
    std::wstring folder;
    bool enrolledOnly = false;
    {
        // The command line is read as every tool reads it, with an
        // application object that is gone again before the library is
        // called: like the outside uninstaller, the host has none then, and
        // the library makes its own.
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("uninstallerhost"));
        QCommandLineParser parser;
        parser.setApplicationDescription(QStringLiteral(
            "Plays the outside uninstaller: loads libunbinder.so from its own folder, calls isEnrolled and "
            "caUninstall for an installation folder and prints the answers. Exit status: the caUninstall answer "
            "(0 go ahead, 5 not confirmed; 0 with --enrolled-only), 2 usage, 3 the library or a function is "
            "missing."));
        const QCommandLineOption enrolled(QStringLiteral("enrolled-only"), QStringLiteral("Call isEnrolled only."));
        parser.addOption(enrolled);
        parser.addPositionalArgument(QStringLiteral("folder"), QStringLiteral("Installation folder."),
                                     QStringLiteral("<installation folder>"));
        const int status = AgentCommandLine::parse(parser, app.arguments(), 1, 1);
        if (status != AgentCommandLine::Continue)
            return status;
        folder = parser.positionalArguments().first().toStdWString();
        enrolledOnly = parser.isSet(enrolled);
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
    std::printf("isEnrolled: %s\n", isEnrolled(folder.c_str()) ? "true" : "false");
    std::fflush(stdout);
    if (enrolledOnly)
        return 0;
    const int answer = caUninstall(folder.c_str());
    std::printf("caUninstall: %d\n", answer);
    std::fflush(stdout);
    return answer;
}
