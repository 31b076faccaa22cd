/*
 * Drives one run of the runner: reads and parses the rule from the input key, starts an embedded
 * interpreter, then either runs the rule's script text in __main__ or, when the rule has
 * parameters, writes the script to a temporary module file in the current folder and calls the
 * function that the first parameter names. Each path that stops early hands its own error text
 * back through writeScriptOutput and then calls finalizePython. The normal path hands back the
 * captured output and error texts in finishRun. finalizePython stops the interpreter and removes
 * the module file, and a repeated call (such as the destructor's) removes nothing twice.
 */
#include "scriptrun.h"

#include "exchange.h"
#include "msgtypes.pb.h"
#include "pythonsession.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ScriptPilot {

namespace {

const char kScriptInitFailed[] = "!!!Script initialization failed!!!\n"
                                 "                "
                                 "Be sure you've uploaded valid python script\n"
                                 "                ";
const char kFunctionInitFailed[] =
    "!!!Initialization of function is failed!!!\n"
    "                    "
    "Be sure that uploaded python script has valid function definition and valid parameters\n"
    "                    ";

} // namespace

ScriptRun::ScriptRun(const QString &inputKey, const QString &outputKey, const QString &errorKey)
    : m_inputKey(inputKey), m_outputKey(outputKey), m_errorKey(errorKey),
      m_rule(new TovProtoMessage::MsgProcedureRule)
{
}

ScriptRun::~ScriptRun()
{
    finalizePython();
}

// Works per UTF-16 unit, so "my rule-1" becomes "my_rule_1" and a character outside the BMP
// becomes "__".
QString ScriptRun::moduleBaseName(const QString &ruleName)
{
    QString name = ruleName;
    for (QChar &c : name) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')
                          || (u >= '0' && u <= '9') || u == '_';
        if (!keep)
            c = QLatin1Char('_');
    }
    return name;
}

bool ScriptRun::isPrivateFolder(const QString &path)
{
    struct stat info;
    // A path that does not exist or cannot be examined gives false.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // Only group and other write bits are checked. The owner's own permission bits are not.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
           && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int ScriptRun::exec()
{
    if (!readProcedureRule())
        return ExitRuleOrScriptFailed;

    int exitStatus = 0;
    // Any parameter at all selects the function-call mode; a rule without parameters runs its
    // script text directly.
    if (m_rule->parameter_size() > 0) {
        // A failed preparation has handed back its error text already; the
        // status a called function exits with may be any number, -1 too.
        if (!callFunction(&exitStatus))
            return ExitRuleOrScriptFailed;
    } else {
        // An exception in the script goes into the captured error text, and the status is 0 unless
        // a SystemExit asked for another.
        exitStatus = m_python->runScript(m_rule->script());
    }
    return finishRun(exitStatus);
}

bool ScriptRun::readProcedureRule()
{
    // On every failure in this method the output channel is handed back no text and the error
    // channel gets the reason.
    const std::optional<QByteArray> bytes = readInput(m_inputKey);
    if (!bytes) {
        writeScriptOutput(m_outputKey, m_errorKey, std::nullopt,
                          QByteArray("Can't initialize procedure rule"));
        return false;
    }
    if (!m_rule->ParseFromArray(bytes->constData(), bytes->size())) {
        writeScriptOutput(m_outputKey, m_errorKey, std::nullopt,
                          QByteArray("Can't parse procedure rule data"));
        return false;
    }
    // The current folder heads the module search path, as for any script
    // started by name, unless others could plant modules in it.
    const QString folder = QDir::currentPath();
    // Kept for callFunction, which refuses to write its module file into a folder that fails this
    // check.
    m_moduleFolderUsable = isPrivateFolder(folder);
    m_python.reset(new PythonSession);
    QString problem;
    // An empty folder makes the session leave the module search path unchanged.
    if (!m_python->start(m_moduleFolderUsable ? folder : QString(), &problem)) {
        writeScriptOutput(m_outputKey, m_errorKey, std::nullopt,
                          "Python interpreter couldn't be started: " + problem.toUtf8());
        // Needed even after a failed start: the interpreter may already be running when only the
        // output catchers failed.
        finalizePython();
        return false;
    }
    return true;
}

bool ScriptRun::callFunction(int *exitStatus)
{
    // Characters of a fresh UUID's text are appended to the rule's name, so two runs of one rule
    // rarely choose the same file.
    const QString moduleName = moduleBaseName(QString::fromStdString(m_rule->name()))
                               + QUuid::createUuid().toString().left(4);
    m_moduleFilePath = QDir::currentPath() + "/" + moduleName + ".py";
    // Set before the file is written, so finalizePython also removes a partly written or failed
    // file.
    m_removeModuleFile = true;

    const char *errorText = nullptr;
    *exitStatus = 0;
    // Without a private current folder, no module file is written and the run reports the script
    // initialisation failure.
    if (!m_moduleFolderUsable || !writeModuleFile()) {
        errorText = kScriptInitFailed;
    } else {
        std::vector<PythonSession::Argument> arguments;
        // Every parameter contributes its type number and value text as one argument. Only the
        // first parameter's function name is used.
        for (const auto &parameter : m_rule->parameter())
            arguments.push_back({int(parameter.type()), parameter.value()});
        switch (m_python->callFunction(moduleName, m_rule->parameter(0).functionname(),
                                       arguments, exitStatus)) {
        case PythonSession::ModuleNotImported:
            errorText = kScriptInitFailed;
            break;
        case PythonSession::FunctionNotPrepared:
            errorText = kFunctionInitFailed;
            break;
        case PythonSession::Called:
            break;
        }
    }
    if (errorText) {
        writeScriptOutput(m_outputKey, m_errorKey, std::nullopt, QByteArray(errorText));
        finalizePython();
        return false;
    }
    return true;
}

// Truncated on open and never through a symbolic link: a longer or planted
// file under the same name must not add to or redirect the script.
bool ScriptRun::writeModuleFile()
{
    // O_TRUNC empties an existing file, O_NOFOLLOW makes the open fail when the final path element
    // is a symbolic link, and the 0600 mode applies only when the file is created.
    const int fd = ::open(QFile::encodeName(m_moduleFilePath).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string &script = m_rule->script();
    size_t written = 0;
    // Retries short writes and EINTR. Any other error stops the loop, and the size comparison
    // below then reports false.
    while (written < script.size()) {
        const ssize_t n = ::write(fd, script.data() + written, script.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        written += size_t(n);
    }
    ::close(fd);
    // An empty script gives an empty file and true.
    return written == script.size();
}

int ScriptRun::finishRun(int exitStatus)
{
    // A failed hand-back overrides the script's status: a script exiting with 3 whose output
    // cannot be written makes the run return ExitOutputNotHandedBack.
    const int written = writeScriptOutput(m_outputKey, m_errorKey, m_python->capturedOutput(),
                                          m_python->capturedError());
    finalizePython();
    return written != 0 ? written : exitStatus;
}

void ScriptRun::finalizePython()
{
    if (m_python)
        m_python->finish();
    if (m_removeModuleFile) {
        m_removeModuleFile = false;
        QFile::remove(m_moduleFilePath);
        // Also removes a compiled file named like the source with "c" appended.
        QFile::remove(m_moduleFilePath + "c");
    }
}

} // namespace ScriptPilot
