/*
 * Parses a tool's command line: --help and --version answer on standard output with status 0, and
 * every usage fault goes through refuse(), which prints the reason and usage to standard error.
 */
#include "commandline.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

namespace AgentCommandLine {

namespace {

// Falls back to the executable's file name when no application name was set.
QString programName()
{
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? QFileInfo(QCoreApplication::applicationFilePath()).fileName() : name;
}

} // namespace

int refuse(const QCommandLineParser &parser, const QString &reason)
{
    std::fprintf(stderr, "%s: %s\n\n%s", qPrintable(programName()), qPrintable(reason),
                 qPrintable(parser.helpText()));
    return UsageError;
}

int parse(QCommandLineParser &parser, const QStringList &arguments, int minPositional, int maxPositional)
{
    // Only fills the version when the program set none, using the build's AGENT_VERSION.
    if (QCoreApplication::applicationVersion().isEmpty())
        QCoreApplication::setApplicationVersion(QStringLiteral(AGENT_VERSION));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    if (!parser.parse(arguments))
        return refuse(parser, parser.errorText());
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qPrintable(programName()), qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    }
    const int count = parser.positionalArguments().size();
    if (count < minPositional)
        return refuse(parser, QStringLiteral("missing argument"));
    // Example: maximum 1 with arguments a and b gives count 2, and value(1) names b, the first
    // extra argument.
    if (maxPositional >= 0 && count > maxPositional)
        return refuse(parser, QStringLiteral("unexpected argument \"%1\"")
                                  .arg(parser.positionalArguments().value(maxPositional)));
    return Continue;
}

} // namespace AgentCommandLine
