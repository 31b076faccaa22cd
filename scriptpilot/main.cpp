// scriptpilot <input key> <output key> <error key>
//
// Started by the script plug-in once per procedure run. Creates no Qt
// application object and writes no log: everything it has to say goes back
// as the script's error text or as the exit code.

#include "exchange.h"
#include "scriptrun.h"

int main(int argc, char *argv[])
{
    if (argc < 3)
        return ScriptPilot::ExitNoOutputKey;
    if (argc < 4)
        return ScriptPilot::ExitNoErrorKey;
    ScriptPilot::ScriptRun run(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                               QString::fromLocal8Bit(argv[3]));
    return run.exec();
}
