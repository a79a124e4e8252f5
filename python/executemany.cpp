/*
 * executemany.cpp — one statement with "?" placeholders run against many parameter sets:
 * prepared once under a name of its own, described, then bound and executed once per set
 * with every parameter sent as text. Failed rows do not stop the batch; the last failure is
 * raised as Warning once every set was sent. The statement is closed when the batch is done.
 * The connection's lock is held for each exchange with the server, not while the parameter
 * sets are iterated: they may be generators that use the connection themselves.
 */
#include "python/module.h"
#include "python/threads.h"

#include "convert/type_ids.h"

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

/* The query as bytes: a unicode statement in UTF-8, as execute sends it. New reference, or
   NULL with the exception set. */
PyObject *queryBytes(PyObject *query)
{
    if (PyUnicode_Check(query)) {
        PyObject *bytes = PyUnicode_AsUTF8String(query);
        if (bytes == nullptr)
            return zcRaiseUnicodeConversionFailed();
        return bytes;
    }
    if (PyString_AsString(query) == nullptr)
        return nullptr; /* the interpreter's TypeError */
    Py_INCREF(query);
    return query;
}

/* Closes the batch's prepared statement on the server once the batch is done, whatever the
   outcome: every call makes a statement of its own, which would otherwise stay for the life
   of the session. A failure to close is not the caller's error; a lost connection shows at
   the next call. */
class StatementCloser {
public:
    StatementCloser(CursorObject *cursor, const char *name) : cursor_(cursor), name_(name) {}
    ~StatementCloser()
    {
        if (!armed_)
            return;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        ConnectionLock lock;
        if (zcCursorCheck(cursor_, lock)) {
            ConnectionObject *conn = reinterpret_cast<ConnectionObject *>(cursor_->connection);
            AllowThreads allow;
            PQfreeResult(PQclosePreparedStatement(conn->pgconn, name_));
            zcDropNotifications(conn->pgconn);
        }
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    void arm() { armed_ = true; }

private:
    CursorObject *cursor_;
    const char *name_;
    bool armed_ = false;
};

struct ResultGuard {
    PGqueryResult *res;
    ~ResultGuard() { PQfreeResult(res); }
};

} // namespace

PyObject *zcCursorExecuteMany(CursorObject *cursor, PyObject *args, PyObject *kwargs)
{
    {
        ConnectionLock lock;
        if (!zcCursorCheck(cursor, lock))
            return nullptr;
        zcCursorResetCounts(cursor);
        zcCursorDropResult(cursor);
    }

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
    PyObject *queryText = queryBytes(queryObject);
    if (queryText == nullptr)
        return nullptr;
    struct Reference {
        PyObject *object;
        ~Reference() { Py_DECREF(object); }
    } queryReference{queryText};
    const char *query = PyString_AS_STRING(queryText);
    if (memchr(query, '\0', static_cast<size_t>(PyString_GET_SIZE(queryText))) != nullptr)
        return zcRaiseStatementHasNul();

    ConnectionObject *conn = reinterpret_cast<ConnectionObject *>(cursor->connection);
    char statementName[48];
    snprintf(statementName, sizeof statementName, "_PLAN%p_%d", static_cast<void *>(cursor),
             cursor->plan_counter);
    cursor->plan_counter += 1;
    StatementCloser closer(cursor, statementName);

    ResultGuard description{nullptr};
    {
        ConnectionLock lock;
        if (!zcCursorCheck(cursor, lock))
            return nullptr;
        PGqueryResult *prepared;
        {
            AllowThreads allow;
            prepared = PQprepareStatement(conn->pgconn, statementName, query, 0, nullptr);
            zcDropNotifications(conn->pgconn);
        }
        if (prepared == nullptr) {
            if (lost(conn))
                return raiseLostConnection(cursor, conn);
            PyErr_SetString(zcOperationalError, "Could not prepare query passed to executemany()");
            return nullptr;
        }
        ResultGuard preparedGuard{prepared};
        ExecStatusType status = PQgetResultStatus(prepared);
        if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR ||
            status == PGRES_BAD_RESPONSE) {
            /* The server's own reason, not a later "does not exist" for the statement that
               was never made. */
            return zcRaiseServerError(cursor, prepared);
        }
        closer.arm();

        {
            AllowThreads allow;
            description.res = PQdescribeStatement(conn->pgconn, statementName);
            zcDropNotifications(conn->pgconn);
        }
        if (PQgetResultStatus(description.res) != PGRES_COMMAND_OK) {
            if (lost(conn))
                return raiseLostConnection(cursor, conn);
            const char *state = PQgetReportField(description.res, 'C');
            char message[1024];
            snprintf(message, sizeof message,
                     "Failed to get prepared query description; SQLState = %s Message = %s",
                     state != nullptr ? state : "", zcConnectionErrorText(cursor));
            PyErr_SetString(zcDatabaseError, message);
            zcConnectionLost(conn, description.res);
            return nullptr;
        }
    }
    /* The command description chained behind the parameters names the statement kind;
       without one, a row description on the result itself tells the same. */
    bool producesRows;
    if (PQdescriptionCount(description.res) > 0) {
        const char *tag = PQdescriptionTag(description.res, 0);
        producesRows = tag != nullptr && tagProducesRows(tag);
    } else {
        producesRows = PQcolumnCount(description.res) > 0;
    }
    if (producesRows) {
        PyErr_SetString(zcProgrammingError,
                        "executemany() does not allow statements that produce result sets");
        return nullptr;
    }

    int n = PQparamCount(description.res);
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
        types[static_cast<size_t>(i)] = PQparamTypeId(description.res, i);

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
        bool hasNul = false;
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
                    size_t length = static_cast<size_t>(PyString_GET_SIZE(text));
                    hasNul = hasNul || memchr(bytes, '\0', length) != nullptr;
                    values[k] = bytes;
                    lengths[k] = static_cast<int>(length);
                    if (types[k] == ztype::kBoolean && (bytes[0] == 'F' || bytes[0] == 'f')) {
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
        if (hasNul) {
            /* A text value cannot carry a NUL: the server would cut it or refuse it. */
            snprintf(warning, sizeof warning, "Error for row %d: parameter contains a NUL byte",
                     row);
            failed = true;
            continue;
        }

        ConnectionLock lock;
        if (!zcCursorCheck(cursor, lock)) {
            Py_DECREF(sets);
            return nullptr;
        }
        PGqueryResult *res;
        {
            AllowThreads allow;
            res = PQexecStatementPiecesInto(conn->pgconn, statementName, n, types.data(),
                                            values.data(), lengths.data(), nullptr, nullptr,
                                            formats.data(), 0, nullptr, -1);
            zcDropNotifications(conn->pgconn);
        }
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
        if (lost(conn)) {
            PQfreeResult(res);
            Py_DECREF(sets);
            return raiseLostConnection(cursor, conn);
        }
        if (zcEndsSession(res)) {
            /* The session is over: the rows after this one cannot run. */
            zcRaiseServerError(cursor, res);
            PQfreeResult(res);
            Py_DECREF(sets);
            return nullptr;
        }
        PQfreeResult(res);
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
