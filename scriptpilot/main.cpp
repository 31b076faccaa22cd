// scriptpilot <input key> <output key> <error key>
//
// Started by the script plug-in once per procedure run. A run creates no Qt
// application object and writes no log: everything it has to say goes back
// as the script's error text or as the exit code. Only a command line with
// options (--help, --version, or one it refuses with exit status 2) is
// handled by the common command-line parser.

#include "commandline.h"
#include "exchange.h"
#include "scriptrun.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QStringList keys;
    bool options = false;
    for (int i = 1; i < argc; ++i) {
        options = options || argv[i][0] == '-';
        keys << QString::fromLocal8Bit(argv[i]);
    }
    if (options) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("scriptpilot"));
        QCommandLineParser parser;
        parser.setApplicationDescription(QStringLiteral(
            "Runs the procedure rule that the script plug-in put under the input key and hands the "
            "script's output and error texts back under the other two keys."));
        parser.addPositionalArgument(QStringLiteral("input"), QStringLiteral("Key of the rule."));
        parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("Key of the output text."));
        parser.addPositionalArgument(QStringLiteral("error"), QStringLiteral("Key of the error text."));
        const int status = AgentCommandLine::parse(parser, app.arguments(), 0, 3);
        if (status != AgentCommandLine::Continue)
            return status;
        keys = parser.positionalArguments();  // keys after "--"
    }
    if (keys.size() < 2)
        return ScriptPilot::ExitNoOutputKey;
    if (keys.size() < 3)
        return ScriptPilot::ExitNoErrorKey;
    ScriptPilot::ScriptRun run(keys.at(0), keys.at(1), keys.at(2));
    return run.exec();
}
