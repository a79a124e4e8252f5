/*
 * module.cpp — import of quor_zembra_client: readies the connection and cursor types,
 * imports datetime, builds the "column" named tuple, publishes the DB-API attributes and
 * v_connect, and creates the ten exception classes.
 */
#include "python/module.h"

// These slots stay null until quorclient_create_exceptions fills them. The import runs in a fixed
// order: the type records are set up and readied, then the module object is made and given its
// constants and types, and the exception classes come last. A step that fails returns early with
// the interpreter's error pending, since an init function without a return value can report
// failure in no other way.
PyObject *zcError;
PyObject *zcWarning;
PyObject *zcInterfaceError;
PyObject *zcDatabaseError;
PyObject *zcInternalError;
PyObject *zcOperationalError;
PyObject *zcProgrammingError;
PyObject *zcIntegrityError;
PyObject *zcDataError;
PyObject *zcNotSupportedError;

PyObject *zcColumnType;

namespace {

PyObject *moduleConnect(PyObject *, PyObject *args, PyObject *kwargs)
{
    static char dsnKeyword[] = "dsn";
    static char *keywords[] = {dsnKeyword, nullptr};
    const char *dsn = nullptr;
    // The "s" format demands one string without embedded NULs. dsn then points into the argument
    // object, so it is valid only while args and kwargs live, which covers the call below.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s", keywords, &dsn))
        return nullptr;
    // Calling the type object constructs the connection, so v_connect(x) gives the same as
    // connection(x); a null result passes on with its exception.
    return PyObject_CallFunction(reinterpret_cast<PyObject *>(&zcConnectionType),
                                 const_cast<char *>("s"), dsn);
}

PyMethodDef moduleMethods[] = {
    {"v_connect", zcMethod(moduleConnect), METH_VARARGS | METH_KEYWORDS,
     "v_connect(dsn) -- New database connection.\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

/* One row of the exception table: created in this order, each base before its children. */
struct ExceptionRow {
    const char *shortName;
    const char *qualifiedName;
    // Address of the global that receives the class. base is an address too, because the parent's
    // global is still null when this table is initialized.
    PyObject **slot;
    PyObject **base; /* nullptr: the interpreter's StandardError */
};

const ExceptionRow exceptionRows[] = {
    {"Error", "quor_zembra_client.Error", &zcError, nullptr},
    {"Warning", "quor_zembra_client.Warning", &zcWarning, nullptr},
    {"InterfaceError", "quor_zembra_client.InterfaceError", &zcInterfaceError, &zcError},
    {"DatabaseError", "quor_zembra_client.DatabaseError", &zcDatabaseError, &zcError},
    {"InternalError", "quor_zembra_client.InternalError", &zcInternalError, &zcDatabaseError},
    {"OperationalError", "quor_zembra_client.OperationalError", &zcOperationalError,
     &zcDatabaseError},
    {"ProgrammingError", "quor_zembra_client.ProgrammingError", &zcProgrammingError,
     &zcDatabaseError},
    {"IntegrityError", "quor_zembra_client.IntegrityError", &zcIntegrityError,
     &zcDatabaseError},
    {"DataError", "quor_zembra_client.DataError", &zcDataError, &zcDatabaseError},
    {"NotSupportedError", "quor_zembra_client.NotSupportedError", &zcNotSupportedError,
     &zcDatabaseError},
};

/* collections.namedtuple("column", ...), None when the module or the function is missing,
   NULL with the error pending when the call itself fails. */
PyObject *makeColumnType()
{
    PyObject *collections = PyImport_ImportModule("collections");
    if (collections == nullptr) {
        // A missing module is tolerated, so the import error must be cleared before returning.
        // None is returned with a reference of its own, which lets the caller store and release
        // either outcome alike.
        PyErr_Clear();
        Py_INCREF(Py_None);
        return Py_None;
    }
    PyObject *namedtuple = PyObject_GetAttrString(collections, "namedtuple");
    Py_DECREF(collections);
    if (namedtuple == nullptr) {
        PyErr_Clear();
        Py_INCREF(Py_None);
        return Py_None;
    }
    PyObject *type = PyObject_CallFunction(
        namedtuple, const_cast<char *>("ss"), "column",
        "name type_code display_size internal_size precision scale null_ok");
    Py_DECREF(namedtuple);
    return type;
}

} // namespace

extern "C" void quorclient_create_exceptions(PyObject *moduleDict)
{
    for (const ExceptionRow &row : exceptionRows) {
        // The parent's slot is read only now, when an earlier row has filled it: DatabaseError
        // needs zcError, and DataError needs zcDatabaseError.
        PyObject *base = row.base != nullptr ? *row.base : PyExc_StandardError;
        PyObject *cls = PyErr_NewException(const_cast<char *>(row.qualifiedName), base, nullptr);
        if (cls == nullptr)
            return;
        // A second call replaces the classes, so the slot's former reference is dropped first. The
        // dictionary takes its own reference; with a null moduleDict only the slots are set.
        Py_XDECREF(*row.slot);
        *row.slot = cls; /* the module keeps this reference for raising */
        if (moduleDict != nullptr && PyDict_SetItemString(moduleDict, row.shortName, cls) < 0)
            return;
    }
}

extern "C" void initquor_zembra_client(void)
{
    zcSetUpConnectionType();
    zcSetUpCursorType();
    if (PyType_Ready(&zcConnectionType) < 0 || PyType_Ready(&zcCursorType) < 0)
        return;
    if (zcSetUpFetchTypes() < 0)
        return;
    if (zcConvertInit() < 0)
        return;

    // The module reference is borrowed from the interpreter, so the early returns below release
    // nothing.
    PyObject *module = Py_InitModule4("quor_zembra_client", moduleMethods, nullptr, nullptr,
                                      PYTHON_API_VERSION);
    if (module == nullptr)
        return;
    PyObject *dict = PyModule_GetDict(module);

    PyObject *columnType = makeColumnType();
    if (columnType == nullptr)
        return;
    Py_XDECREF(zcColumnType);
    zcColumnType = columnType;

    if (PyModule_AddStringConstant(module, "__version__", ZC_CLIENT_VERSION) < 0 ||
        PyModule_AddStringConstant(module, "__doc__", "Quor/Zembra Python Client") < 0 ||
        PyModule_AddStringConstant(module, "apilevel", "2.0") < 0 ||
        PyModule_AddIntConstant(module, "threadsafety", 1) < 0 ||
        PyModule_AddStringConstant(module, "paramstyle", "qmark") < 0)
        return;
    // PyModule_AddObject takes over one reference on success, and the static type must keep its
    // own; hence the extra count.
    Py_INCREF(&zcConnectionType);
    if (PyModule_AddObject(module, "connection", reinterpret_cast<PyObject *>(&zcConnectionType)) <
        0)
        return;
    Py_INCREF(&zcCursorType);
    if (PyModule_AddObject(module, "cursor", reinterpret_cast<PyObject *>(&zcCursorType)) < 0)
        return;

    quorclient_create_exceptions(dict);
}
