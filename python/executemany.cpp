/*
 * executemany.cpp — one statement with "?" placeholders run against many parameter sets:
 * prepared once under a name of its own, described, then bound and executed once per set
 * with every parameter sent as text. Failed rows do not stop the batch; the last failure is
 * raised as Warning once every set was sent.
 */
#include "python/module.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

/* Text forms of one parameter set, kept alive until the set has been executed. */
struct ParameterTexts {
    std::vector<PyObject *> objects;
    ~ParameterTexts() { clear(); }
    void clear()
    {
        for (PyObject *object : objects)
            Py_XDECREF(object);
        objects.clear();
    }
};

/* The text sent for one value: NULL (SQL NULL) for None, repr for floats, UTF-8 for
   unicode, str() for everything else. New reference; NULL with an error set on failure,
   or NULL without one for None. */
PyObject *parameterText(PyObject *item)
{
    if (item == Py_None)
        return nullptr;
    if (PyFloat_Check(item))
        return PyFloat_Type.tp_repr(item);
    if (PyUnicode_Check(item))
        return PyUnicode_AsUTF8String(item);
    PyObject *text = PyObject_Str(item);
    if (text != nullptr && !PyString_Check(text)) {
        /* A __str__ returning unicode. */
        PyObject *bytes = PyUnicode_Check(text) ? PyUnicode_AsUTF8String(text) : nullptr;
        if (bytes == nullptr && !PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "parameter value has no text form");
        Py_DECREF(text);
        return bytes;
    }
    return text;
}

bool tagProducesRows(const char *tag)
{
    return strncmp(tag, "SELECT", 6) == 0 || strncmp(tag, "SHOW", 4) == 0 ||
           strncmp(tag, "EXPLAIN", 7) == 0;
}

PyObject *raiseLostConnection(CursorObject *cursor, ConnectionObject *conn)
{
    PyObject *message = PyString_FromString(zcConnectionErrorText(cursor));
    zcCloseConnection(conn);
    if (message != nullptr) {
        PyErr_SetObject(zcOperationalError, message);
        Py_DECREF(message);
    }
    return nullptr;
}

bool lost(ConnectionObject *conn)
{
    return conn->pgconn != nullptr && PQconnectionState(conn->pgconn) == CONN_FAILED;
}

} // namespace

PyObject *zcCursorExecuteMany(CursorObject *cursor, PyObject *args, PyObject *kwargs)
{
    if (!zcCursorCheck(cursor))
        return nullptr;
    zcCursorResetCounts(cursor);
    zcCursorDropResult(cursor);

    static char queryKeyword[] = "query";
    static char setsKeyword[] = "param_sets";
    static char *keywords[] = {queryKeyword, setsKeyword, nullptr};
    PyObject *queryObject = nullptr;
    PyObject *paramSets = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", keywords, &queryObject, &paramSets)) {
        PyErr_Clear();
        PyErr_SetString(zcProgrammingError, "Could not parse arguments passed to executemany()");
        return nullptr;
    }
    const char *query = PyString_AsString(queryObject);
    if (query == nullptr)
        return nullptr;

    ConnectionObject *conn = reinterpret_cast<ConnectionObject *>(cursor->connection);
    char statementName[48];
    snprintf(statementName, sizeof statementName, "_PLAN%p_%d", static_cast<void *>(cursor),
             cursor->plan_counter);
    cursor->plan_counter += 1;

    PGqueryResult *prepared = PQprepareStatement(conn->pgconn, statementName, query, 0, nullptr);
    if (prepared == nullptr) {
        if (lost(conn))
            return raiseLostConnection(cursor, conn);
        PyErr_SetString(zcOperationalError, "Could not prepare query passed to executemany()");
        return nullptr;
    }
    PQfreeResult(prepared);

    PGqueryResult *description = PQdescribeStatement(conn->pgconn, statementName);
    struct DescriptionGuard {
        PGqueryResult *res;
        ~DescriptionGuard() { PQfreeResult(res); }
    } descriptionGuard{description};

    if (PQgetResultStatus(description) != PGRES_COMMAND_OK) {
        if (lost(conn))
            return raiseLostConnection(cursor, conn);
        const char *state = PQgetReportField(description, 'C');
        char message[1024];
        snprintf(message, sizeof message,
                 "Failed to get prepared query description; SQLState = %s Message = %s",
                 state != nullptr ? state : "", zcConnectionErrorText(cursor));
        PyErr_SetString(zcDatabaseError, message);
        return nullptr;
    }
    /* The command description chained behind the parameters names the statement kind;
       without one, a row description on the result itself tells the same. */
    bool producesRows;
    if (PQdescriptionCount(description) > 0) {
        const char *tag = PQdescriptionTag(description, 0);
        producesRows = tag != nullptr && tagProducesRows(tag);
    } else {
        producesRows = PQcolumnCount(description) > 0;
    }
    if (producesRows) {
        PyErr_SetString(zcProgrammingError,
                        "executemany() does not allow statements that produce result sets");
        return nullptr;
    }

    int n = PQparamCount(description);
    std::vector<uint64_t> types;
    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    ParameterTexts texts;
    try {
        texts.objects.reserve(static_cast<size_t>(n));
        types.resize(static_cast<size_t>(n));
        values.resize(static_cast<size_t>(n));
        lengths.resize(static_cast<size_t>(n));
        formats.assign(static_cast<size_t>(n), 0);
    } catch (const std::bad_alloc &) {
        PyErr_SetString(zcError, "Insufficient memory for dynamic allocation");
        return nullptr;
    }
    for (int i = 0; i < n; ++i)
        types[static_cast<size_t>(i)] = PQparamTypeId(description, i);

    PyObject *sets = PyObject_GetIter(paramSets);
    if (sets == nullptr)
        return nullptr;

    char warning[256] = {};
    bool failed = false;
    for (int row = 1;; ++row) {
        PyObject *set = PyIter_Next(sets);
        if (set == nullptr)
            break;
        PyObject *items = PyObject_GetIter(set);
        Py_DECREF(set);
        if (items == nullptr) {
            Py_DECREF(sets);
            return nullptr;
        }

        /* Collect the texts; one item beyond n is enough to know the set is too long. */
        texts.clear();
        int given = 0;
        bool itemFailed = false;
        while (given <= n) {
            PyObject *item = PyIter_Next(items);
            if (item == nullptr) {
                itemFailed = PyErr_Occurred() != nullptr;
                break;
            }
            if (given < n) {
                PyObject *text = parameterText(item);
                if (text == nullptr && PyErr_Occurred()) {
                    Py_DECREF(item);
                    itemFailed = true;
                    break;
                }
                texts.objects.push_back(text);
                size_t k = static_cast<size_t>(given);
                if (text == nullptr) {
                    values[k] = nullptr;
                    lengths[k] = -1;
                } else {
                    const char *bytes = PyString_AS_STRING(text);
                    values[k] = bytes;
                    lengths[k] = static_cast<int>(strlen(bytes));
                    if (types[k] == 5 && (bytes[0] == 'F' || bytes[0] == 'f')) {
                        values[k] = "0";
                        lengths[k] = 1;
                    }
                }
            }
            Py_DECREF(item);
            ++given;
        }
        Py_DECREF(items);
        if (itemFailed) {
            Py_DECREF(sets);
            return nullptr;
        }

        if (given != n) {
            if (given > n)
                snprintf(warning, sizeof warning,
                         "Error for row %d: more than %d parameter values given, the statement "
                         "takes %d",
                         row, n, n);
            else
                snprintf(warning, sizeof warning,
                         "Error for row %d: %d parameter values given, the statement takes %d",
                         row, given, n);
            failed = true;
            continue;
        }

        PGqueryResult *res = PQexecStatementPiecesInto(conn->pgconn, statementName, n,
                                                       types.data(), values.data(),
                                                       lengths.data(), nullptr, nullptr,
                                                       formats.data(), 0, nullptr, -1);
        ExecStatusType status = PQgetResultStatus(res);
        if (status == PGRES_NONFATAL_ERROR) {
            snprintf(warning, sizeof warning, "Warning for row %d: %s", row,
                     zcConnectionErrorText(cursor));
            failed = true;
        } else if (status == PGRES_FATAL_ERROR) {
            snprintf(warning, sizeof warning, "Error for row %d: %s", row,
                     zcConnectionErrorText(cursor));
            failed = true;
        }
        PQfreeResult(res);
        if (lost(conn)) {
            Py_DECREF(sets);
            return raiseLostConnection(cursor, conn);
        }
    }
    Py_DECREF(sets);
    if (PyErr_Occurred())
        return nullptr;
    if (failed) {
        PyErr_SetString(zcWarning, warning);
        return nullptr;
    }
    Py_RETURN_NONE;
}
