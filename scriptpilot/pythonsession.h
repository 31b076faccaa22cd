#pragma once

// The embedded Python interpreter of one run: started once, captures what
// the script writes to sys.stdout and sys.stderr, runs a script text or
// calls one function of a module with typed arguments, then finishes.

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace ScriptPilot {

class PythonSession
{
public:
    // Types of a call argument; the numbers are those of the rule's
    // parameter types.
    enum ArgumentType { Int = 1, Long = 2, Float = 3, String = 4 };
    struct Argument
    {
        int type = 0;
        std::string value;
    };
    enum CallResult { Called, ModuleNotImported, FunctionNotPrepared };

    PythonSession() = default;
    ~PythonSession();
    PythonSession(const PythonSession &) = delete;
    PythonSession &operator=(const PythonSession &) = delete;

    // Starts the interpreter with the argument vector {"x"}, puts
    // moduleDirectory (if not empty) at the head of the module search path
    // and installs the output catchers. On failure *problem says why.
    bool start(const QString &moduleDirectory, QString *problem);

    // Runs a script text in __main__. An exception is reported into the
    // captured error text. Returns the run's exit status: 0, or the status
    // a SystemExit asked for.
    int runScript(const std::string &script);

    // Imports the module and calls its function with the arguments. An
    // exception raised by the function is reported into the captured error
    // text with its traceback; *exitStatus as for runScript.
    CallResult callFunction(const QString &moduleName, const std::string &functionName,
                            const std::vector<Argument> &arguments, int *exitStatus);

    // catchOut.value and catchErr.value of __main__ as UTF-8 bytes; nothing
    // when the attribute is missing or not text.
    std::optional<QByteArray> capturedOutput() const;
    std::optional<QByteArray> capturedError() const;

    // Stops the interpreter; later calls do nothing.
    void finish();

private:
    int reportPendingException();

    bool m_started = false;
};

} // namespace ScriptPilot
