/*
 * module.cpp — the _zembra extension module: its set-up, the hand-over of the exception
 * classes from the Python package, the converter registry, and the one place where server
 * errors become exceptions (class by SQL state, report fields as attributes).
 */
#include "zembra/zembra_ext.h"

#include <string.h>

#include <string_view>

#include "convert/type_ids.h"

#ifndef ZEMBRA_PACKAGE_VERSION
// Used only when the build passes no version of its own; PyInit__zembra publishes the value as
// __version__.
#define ZEMBRA_PACKAGE_VERSION "0.0.0"
#endif

namespace zembra {

// One set of slots for the whole extension. setup fills them with strong references;
// classForSqlState and errorFromResult read them, so _setup has to run before a server error is
// turned into an exception.
Classes classes;

// The result is always null, so a function that returns an object can set the error and leave in
// one statement: return raise(cls, text).
PyObject *raise(PyObject *cls, const char *message)
{
    PyErr_SetString(cls, message);
    return nullptr;
}

PyObject *raiseNoMemory()
{
    return raise(PyExc_MemoryError, "out of memory");
}

// Clears the pending exception and hands it to the caller as a new reference, or null if none was
// pending. Normalizing comes first because the fetched value may still be a bare message or null
// instead of an instance of the class.
PyObject *takeException()
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

// The counterpart of takeException: makes an existing instance the pending exception. Python takes
// its own references, so the caller still owns error and must release it.
void raiseInstance(PyObject *error)
{
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
}

// Returns a borrowed reference, which the caller must not release. Only the first two characters,
// the SQL state's class, count: "23505" matches "23" and gives IntegrityError.
PyObject *classForSqlState(const char *sqlstate)
{
    struct Entry {
        const char *prefix;
        PyObject **cls;
    };
    // Holds the addresses of the slots, not their contents, so the class is read only once a row
    // matches.
    const Entry table[] = {
        {"08", &classes.OperationalError}, {"0A", &classes.NotSupportedError},
        {"22", &classes.DataError},        {"2B", &classes.DataError},
        {"23", &classes.IntegrityError},   {"25", &classes.InternalError},
        {"28", &classes.OperationalError}, {"40", &classes.InternalError},
        {"42", &classes.ProgrammingError}, {"53", &classes.DatabaseError},
        {"54", &classes.DatabaseError},    {"55", &classes.InternalError},
        {"57", &classes.OperationalError}, {"VC", &classes.DatabaseError},
        {"VD", &classes.DatabaseError},    {"VP", &classes.DatabaseError},
    };
    // The length test keeps sqlstate[1] inside the string. A null, too short or unlisted state
    // falls through to the base class Error.
    if (sqlstate != nullptr && strlen(sqlstate) >= 2) {
        for (const Entry &e : table)
            if (sqlstate[0] == e.prefix[0] && sqlstate[1] == e.prefix[1])
                return *e.cls;
    }
    return classes.Error;
}

namespace {

/* The text without leading and trailing white space (no copy, so that an error can still
   be raised when memory has run out). */
std::string_view trimmed(const char *text)
{
    if (text == nullptr)
        return std::string_view();
    const char *begin = text;
    while (*begin == ' ' || *begin == '\n' || *begin == '\t' || *begin == '\r')
        ++begin;
    const char *end = begin + strlen(begin);
    // Text of white space alone leaves begin at the terminator, so end equals begin, the loop does
    // not run and the view is empty. The view points into the caller's text and must not outlive
    // it.
    while (end > begin && (end[-1] == ' ' || end[-1] == '\n' || end[-1] == '\t' ||
                           end[-1] == '\r'))
        --end;
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

// Returns 0 on success and -1 with a Python exception set. A null or empty text also counts as
// success, but then the attribute is not set here.
int setTextAttribute(PyObject *exc, const char *name, const char *text, bool asInteger)
{
    if (text == nullptr || *text == '\0')
        return 0;
    PyObject *value = nullptr;
    if (asInteger) {
        char *end = nullptr;
        long number = strtol(text, &end, 10);
        // The number must take up the whole text: "42" becomes the integer 42, while "42x" stops
        // at the x and is stored as a string below.
        if (end != text && *end == '\0')
            value = PyLong_FromLong(number);
    }
    if (value == nullptr)
        value = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(strlen(text)), "replace");
    if (value == nullptr)
        return -1;
    int rc = PyObject_SetAttrString(exc, name, value);
    Py_DECREF(value);
    return rc;
}

// Takes the package's namespace as a dict. A missing name raises KeyError, and the slots filled
// before it keep their new values.
PyObject *setup(PyObject *, PyObject *args)
{
    PyObject *ns;
    if (!PyArg_ParseTuple(args, "O!", &PyDict_Type, &ns))
        return nullptr;
    struct Slot {
        const char *name;
        PyObject **target;
    };
    const Slot slots[] = {
        {"Error", &classes.Error},
        {"Warning", &classes.Warning},
        {"InterfaceError", &classes.InterfaceError},
        {"DatabaseError", &classes.DatabaseError},
        {"InternalError", &classes.InternalError},
        {"OperationalError", &classes.OperationalError},
        {"ProgrammingError", &classes.ProgrammingError},
        {"IntegrityError", &classes.IntegrityError},
        {"DataError", &classes.DataError},
        {"NotSupportedError", &classes.NotSupportedError},
        {"Decimal", &classes.decimalType},
        {"UUID", &classes.uuidType},
        {"converters", &classes.converters},
    };
    for (const Slot &s : slots) {
        PyObject *value = PyDict_GetItemString(ns, s.name);
        if (value == nullptr) {
            PyErr_Format(PyExc_KeyError, "%s", s.name);
            return nullptr;
        }
        // The dict lends only a borrowed reference, so the slot needs its own. It is taken before
        // the old one is released, which keeps a repeated call with the same object sound.
        Py_INCREF(value);
        Py_XSETREF(*s.target, value);
    }
    Py_RETURN_NONE;
}

PyMethodDef moduleMethods[] = {
    {"_setup", ZEMBRA_GUARDED(setup), METH_VARARGS, "Receives the package's exception classes and registry."},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 tells Python that the module keeps its state in globals, here classes, and so cannot
// be set up separately for each sub-interpreter.
PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT, "_zembra", "Compiled core of the zembra driver.", -1, moduleMethods,
    nullptr, nullptr, nullptr, nullptr,
};

} // namespace

// Returns a new exception instance without raising it, or null with a Python error set if building
// it failed. The message is the first non-empty one of the primary field, the whole result text
// and the connection's text.
PyObject *errorFromResult(const PGqueryResult *res, PGconn *pg)
{
    const char *fallbackText = pg != nullptr ? PQerrorText(pg) : "";
    const char *sqlstate = res != nullptr ? PQgetReportField(res, 'C') : nullptr;
    const char *primary = res != nullptr ? PQgetReportField(res, 'M') : nullptr;
    std::string_view message = trimmed(primary != nullptr && *primary != '\0'
                                      ? primary
                                      : (res != nullptr && PQgetResultErrorText(res) != nullptr &&
                                                 *PQgetResultErrorText(res) != '\0'
                                             ? PQgetResultErrorText(res)
                                             : fallbackText));
    /* An error the library made itself (no SQL state) on a connection that is gone. */
    bool lost = (sqlstate == nullptr || *sqlstate == '\0') &&
                (pg == nullptr || PQconnectionState(pg) != CONN_READY);
    // Without a SQL state, a null or unready connection gives OperationalError and a ready one
    // gives Error. A state that is present decides by the table, even if the connection is gone.
    PyObject *cls = lost ? classes.OperationalError : classForSqlState(sqlstate);
    // The length is passed along because the trimmed view does not end at a terminator.
    PyObject *exc = PyObject_CallFunction(cls, "s#", message.data(),
                                          static_cast<Py_ssize_t>(message.size()));
    if (exc == nullptr)
        return nullptr;
    struct Field {
        char code;
        const char *name;
        bool integer;
    };
    const Field fields[] = {
        {'C', "sqlstate", false}, {'S', "severity", false}, {'M', "message", false},
        {'D', "detail", false},   {'H', "hint", false},     {'P', "position", true},
        {'W', "context", false},  {'R', "routine", false},  {'F', "file", false},
        {'L', "line", true},
    };
    if (res != nullptr) {
        for (const Field &f : fields) {
            // Fields the server did not send are skipped, so their attributes are not set on the
            // instance. A failure drops the half-filled exception and leaves the new error
            // pending.
            if (setTextAttribute(exc, f.name, PQgetReportField(res, f.code), f.integer) < 0) {
                Py_DECREF(exc);
                return nullptr;
            }
        }
    }
    return exc;
}

// Always returns null with an exception pending. A null pg is reported as memory exhaustion, since
// there is no connection to ask for a text.
PyObject *raiseConnectionError(PGconn *pg, PyObject *cls)
{
    std::string_view text = trimmed(pg != nullptr ? PQerrorText(pg) : "out of memory");
    if (text.empty())
        text = "the connection to the server failed";
    // Bytes that are not valid UTF-8 are replaced, so they cannot hide the connection error behind
    // a decoding error. If the string cannot be made, that failure stays pending instead.
    PyObject *message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                             "replace");
    if (message != nullptr) {
        PyErr_SetObject(cls, message);
        Py_DECREF(message);
    }
    return nullptr;
}

/* The type ids the package's DB-API type objects group, as module constants, so that the
   Python side names them from the same list as the conversions. */
static int addTypeIds(PyObject *module)
{
    const struct {
        const char *name;
        ztype::TypeId id;
    } ids[] = {
        {"TYPE_CHAR", ztype::kChar},
        {"TYPE_VARCHAR", ztype::kVarchar},
        {"TYPE_VARBINARY", ztype::kVarbinary},
        {"TYPE_INTEGER", ztype::kInteger},
        {"TYPE_FLOAT", ztype::kFloat},
        {"TYPE_NUMERIC", ztype::kNumeric},
        {"TYPE_DATE", ztype::kDate},
        {"TYPE_TIME", ztype::kTime},
        {"TYPE_TIMESTAMP", ztype::kTimestamp},
        {"TYPE_TIMESTAMPTZ", ztype::kTimestampTz},
        {"TYPE_INTERVAL", ztype::kInterval},
        {"TYPE_TIMETZ", ztype::kTimeTz},
    };
    for (const auto &entry : ids) {
        if (PyModule_AddIntConstant(module, entry.name, static_cast<long>(entry.id)) < 0)
            return -1;
    }
    return 0;
}

} // namespace zembra

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__zembra(void)
{
    using namespace zembra;
    // Static types must be readied before instances are made or the types are published.
    // RowErrorType is readied too, but not added to the module below.
    if (PyType_Ready(&ConnectionType) < 0 || PyType_Ready(&CursorType) < 0 ||
        PyType_Ready(&RowErrorType) < 0)
        return nullptr;
    if (valuesInit() < 0 || paramsInit() < 0)
        return nullptr;
    PyObject *module = PyModule_Create(&moduleDef);
    if (module == nullptr)
        return nullptr;
    if (PyModule_AddStringConstant(module, "__version__", ZEMBRA_PACKAGE_VERSION) < 0 ||
        PyModule_AddStringConstant(module, "__libversion__", PQlibraryVersion()) < 0 ||
        addTypeIds(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // PyModule_AddObject takes over a reference when it succeeds, so each type gets an extra one
    // for the module to own.
    Py_INCREF(&ConnectionType);
    Py_INCREF(&CursorType);
    if (PyModule_AddObject(module, "Connection", reinterpret_cast<PyObject *>(&ConnectionType)) <
            0 ||
        PyModule_AddObject(module, "Cursor", reinterpret_cast<PyObject *>(&CursorType)) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
