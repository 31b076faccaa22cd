#pragma once

// One run of the script runner: the rule is read, its script is run (or the
// function that its parameters name is called), and standard output and
// standard error go back to the plug-in.

#include <QString>

#include <memory>

namespace TovProtoMessage {
class MsgProcedureRule;
}

namespace ScriptPilot {

class PythonSession;

class ScriptRun
{
public:
    ScriptRun(const QString &inputKey, const QString &outputKey, const QString &errorKey);
    ~ScriptRun();

    // The whole run; returns the process's exit code.
    int exec();

    // The part of a rule's name that may appear in a file name: letters,
    // digits and underscores of ASCII, every other character made "_".
    static QString moduleBaseName(const QString &ruleName);
    // A folder is put on the module search path only when it belongs to the
    // runner's account and nobody else may write to it.
    static bool isPrivateFolder(const QString &path);

private:
    bool readProcedureRule();
    // False when the module or the call could not be prepared (the error
    // text is handed back); otherwise *exitStatus is the call's status.
    bool callFunction(int *exitStatus);
    int finishRun(int exitStatus);
    void finalizePython();
    bool writeModuleFile();

    QString m_inputKey;
    QString m_outputKey;
    QString m_errorKey;
    std::unique_ptr<TovProtoMessage::MsgProcedureRule> m_rule;
    std::unique_ptr<PythonSession> m_python;
    bool m_moduleFolderUsable = false;
    QString m_moduleFilePath;
    bool m_removeModuleFile = false;
};

} // namespace ScriptPilot
