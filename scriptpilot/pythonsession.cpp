// Python.h goes first: it sets feature macros that the C library headers read.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pythonsession.h"

#include <QFile>

namespace ScriptPilot {

namespace {

// Collects everything written to sys.stdout and sys.stderr. flush() is there
// because Python 3 calls it (print(flush=True), interpreter shut-down).
const char kCatcherScript[] =
    "import sys\n"
    "class CatchOutErr:\n"
    "    def __init__(self):\n"
    "        self.value = ''\n"
    "    def write(self, txt):\n"
    "        self.value += txt\n"
    "    def flush(self):\n"
    "        pass\n"
    "catchOut = CatchOutErr()\n"
    "catchErr = CatchOutErr()\n"
    "sys.stdout = catchOut\n"
    "sys.stderr = catchErr\n";

// Owns one reference.
class Ref
{
public:
    explicit Ref(PyObject *object = nullptr) : m_object(object) {}
    ~Ref() { Py_XDECREF(m_object); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    PyObject *get() const { return m_object; }
    PyObject *release()
    {
        PyObject *object = m_object;
        m_object = nullptr;
        return object;
    }
    explicit operator bool() const { return m_object != nullptr; }

private:
    PyObject *m_object;
};

PyObject *makeArgument(const PythonSession::Argument &argument)
{
    switch (argument.type) {
    case PythonSession::Int:
    case PythonSession::Long:
        // Base 10; trailing characters other than blanks raise ValueError.
        return PyLong_FromString(argument.value.c_str(), nullptr, 10);
    case PythonSession::Float: {
        Ref text(PyUnicode_FromStringAndSize(argument.value.data(),
                                             Py_ssize_t(argument.value.size())));
        return text ? PyFloat_FromString(text.get()) : nullptr;
    }
    case PythonSession::String:
        return PyUnicode_FromStringAndSize(argument.value.data(), Py_ssize_t(argument.value.size()));
    default:
        return nullptr;
    }
}

std::optional<QByteArray> capturedText(const char *catcherName)
{
    PyObject *mainModule = PyImport_AddModule("__main__"); // borrowed
    if (!mainModule)
        return std::nullopt;
    Ref catcher(PyObject_GetAttrString(mainModule, catcherName));
    Ref value(catcher ? PyObject_GetAttrString(catcher.get(), "value") : nullptr);
    if (!value || !PyUnicode_Check(value.get())) {
        PyErr_Clear();
        return std::nullopt;
    }
    // Lone surrogates (undecodable bytes of a child's output) are written as
    // escapes rather than losing the whole text.
    Ref bytes(PyUnicode_AsEncodedString(value.get(), "utf-8", "backslashreplace"));
    if (!bytes) {
        PyErr_Clear();
        return std::nullopt;
    }
    return QByteArray(PyBytes_AS_STRING(bytes.get()), int(PyBytes_GET_SIZE(bytes.get())));
}

} // namespace

PythonSession::~PythonSession()
{
    finish();
}

bool PythonSession::start(const QString &moduleDirectory, QString *problem)
{
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.use_environment = 0; // no PYTHON* variables: the rule alone decides
    config.parse_argv = 0;
    config.write_bytecode = 0;
    wchar_t programName[] = L"x";
    wchar_t *argv[] = {programName};
    PyStatus status = PyConfig_SetArgv(&config, 1, argv);
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        if (problem)
            *problem = QString::fromUtf8(status.err_msg ? status.err_msg : "unknown error");
        return false;
    }
    m_started = true;

    if (!moduleDirectory.isEmpty()) {
        PyObject *path = PySys_GetObject("path"); // borrowed
        const QByteArray encoded = QFile::encodeName(moduleDirectory);
        Ref entry(PyUnicode_DecodeFSDefaultAndSize(encoded.constData(), encoded.size()));
        if (!path || !entry || PyList_Insert(path, 0, entry.get()) != 0)
            PyErr_Clear();
    }
    if (PyRun_SimpleString(kCatcherScript) != 0) {
        if (problem)
            *problem = QStringLiteral("output catchers couldn't be installed");
        return false;
    }
    return true;
}

int PythonSession::runScript(const std::string &script)
{
    PyObject *mainModule = PyImport_AddModule("__main__"); // borrowed
    if (!mainModule)
        return reportPendingException();
    PyObject *globals = PyModule_GetDict(mainModule); // borrowed
    Ref result(PyRun_String(script.c_str(), Py_file_input, globals, globals));
    return result ? 0 : reportPendingException();
}

PythonSession::CallResult PythonSession::callFunction(const QString &moduleName,
                                                      const std::string &functionName,
                                                      const std::vector<Argument> &arguments,
                                                      int *exitStatus)
{
    *exitStatus = 0;
    const QByteArray encodedName = QFile::encodeName(moduleName);
    Ref name(PyUnicode_DecodeFSDefaultAndSize(encodedName.constData(), encodedName.size()));
    Ref module(name ? PyImport_Import(name.get()) : nullptr);
    if (!module) {
        PyErr_Clear();
        return ModuleNotImported;
    }
    PyObject *dictionary = PyModule_GetDict(module.get()); // borrowed
    PyObject *function = PyDict_GetItemString(dictionary, functionName.c_str()); // borrowed
    if (!function || !PyCallable_Check(function)) {
        PyErr_Clear();
        return FunctionNotPrepared;
    }
    Ref tuple(PyTuple_New(Py_ssize_t(arguments.size())));
    if (!tuple) {
        PyErr_Clear();
        return FunctionNotPrepared;
    }
    for (size_t i = 0; i < arguments.size(); ++i) {
        PyObject *item = makeArgument(arguments[i]);
        if (!item) {
            PyErr_Clear();
            return FunctionNotPrepared;
        }
        PyTuple_SET_ITEM(tuple.get(), Py_ssize_t(i), item); // steals the reference
    }
    Ref result(PyObject_CallObject(function, tuple.get()));
    if (!result)
        *exitStatus = reportPendingException();
    return Called;
}

std::optional<QByteArray> PythonSession::capturedOutput() const
{
    return m_started ? capturedText("catchOut") : std::nullopt;
}

std::optional<QByteArray> PythonSession::capturedError() const
{
    return m_started ? capturedText("catchErr") : std::nullopt;
}

void PythonSession::finish()
{
    if (!m_started)
        return;
    m_started = false;
    Py_FinalizeEx();
}

// Writes the pending exception with its traceback to sys.stderr, the way the
// interpreter reports an uncaught exception, and clears it. A SystemExit ends
// the run as the interpreter would (its code becomes the exit status, a text
// code is written out and gives 1), but the captured output is still handed
// back, which ending the process on the spot would lose.
int PythonSession::reportPendingException()
{
    if (!PyErr_Occurred())
        return 0;
    if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Print();
        return 0;
    }
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref typeRef(type), valueRef(value), tracebackRef(traceback);
    Ref code(value ? PyObject_GetAttrString(value, "code") : nullptr);
    PyErr_Clear();
    if (!code || code.get() == Py_None)
        return 0;
    if (PyLong_Check(code.get())) {
        const long status = PyLong_AsLong(code.get());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return 1;
        }
        return int(status);
    }
    PyObject *errorStream = PySys_GetObject("stderr"); // borrowed
    if (errorStream && PyFile_WriteObject(code.get(), errorStream, Py_PRINT_RAW) == 0)
        PyFile_WriteString("\n", errorStream);
    PyErr_Clear();
    return 1;
}

} // namespace ScriptPilot
