/*
 * cursor.cpp — the type "quorclient.cursor": creation and destruction, execute (with COPY
 * FROM STDIN from a Python file), nextset, the description of the current result and the
 * mapping of server errors to the DB-API exception classes. Fetching is in fetch.cpp,
 * executemany in executemany.cpp.
 */
#include "python/module.h"
#include "python/threads.h"

#include "convert/type_ids.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <string>

PyTypeObject zcCursorType;

namespace {

ConnectionObject *connectionOf(CursorObject *cursor)
{
    return reinterpret_cast<ConnectionObject *>(cursor->connection);
}

/* First occurrence of needle in text, ignoring ASCII case. */
const char *findIgnoringCase(const char *text, const char *needle)
{
    size_t needleLength = strlen(needle);
    for (const char *p = text; *p != '\0'; ++p) {
        if (strncasecmp(p, needle, needleLength) == 0)
            return p;
    }
    return nullptr;
}

/* COPY ... FROM ... LOCAL, refused before anything is sent: "copy ", then " from ", then
   " local", each searched after the end of the one before. copy t from '/x' local matches;
   COPY t FROM LOCAL does not and goes to the server, whose bulk-load start is refused when
   it comes back. */
bool isCopyLocal(const char *sql)
{
    const char *copy = findIgnoringCase(sql, "copy ");
    const char *from = copy != nullptr ? findIgnoringCase(copy + 5, " from ") : nullptr;
    return from != nullptr && findIgnoringCase(from + 6, " local") != nullptr;
}

/* Exception class for a server error, by the first two characters of its SQL state. */
PyObject *classForSqlState(const char *state)
{
    if (state == nullptr || state[0] == '\0' || state[1] == '\0')
        return zcError;
    struct Row {
        const char *prefix;
        PyObject **cls;
    };
    static const Row rows[] = {
        {"08", &zcOperationalError}, {"0A", &zcNotSupportedError}, {"22", &zcDataError},
        {"2B", &zcDataError},        {"23", &zcIntegrityError},    {"25", &zcInternalError},
        {"28", &zcOperationalError}, {"40", &zcInternalError},     {"42", &zcProgrammingError},
        {"53", &zcDatabaseError},    {"54", &zcDatabaseError},     {"55", &zcInternalError},
        {"57", &zcOperationalError}, {"VC", &zcDatabaseError},     {"VD", &zcDatabaseError},
        {"VP", &zcDatabaseError},
    };
    for (const Row &row : rows) {
        if (state[0] == row.prefix[0] && state[1] == row.prefix[1])
            return *row.cls;
    }
    return zcError;
}

/* Builds cursor->description from the current result; false (description NULL) when
   it cannot be built. */
bool buildDescription(CursorObject *cursor)
{
    Py_CLEAR(cursor->description);
    PGqueryResult *res = cursor->result;
    int count = PQcolumnCount(res);
    PyObject *description = PyTuple_New(count);
    if (description == nullptr)
        return false;
    for (int i = 0; i < count; ++i) {
        const char *name = PQcolumnName(res, i);
        uint64_t type = PQcolumnType(res, i);
        int size = PQcolumnSize(res, i);
        int modifier = PQcolumnModifier(res, i);
        if (modifier >= 1)
            modifier -= 4;
        bool numeric = type == ztype::kNumeric;

        PyObject *internalSize;
        if (size == -1)
            internalSize = PyInt_FromLong(numeric ? (modifier >> 16) : modifier);
        else
            internalSize = PyInt_FromLong(size);
        PyObject *precision;
        PyObject *scale;
        if (numeric) {
            precision = PyInt_FromLong((modifier >> 16) & 0xFFFF);
            scale = PyInt_FromLong(modifier & 0xFFFF);
        } else {
            Py_INCREF(Py_None);
            precision = Py_None;
            Py_INCREF(Py_None);
            scale = Py_None;
        }
        PyObject *typeCode = type <= static_cast<uint64_t>(LONG_MAX)
                                 ? PyInt_FromLong(static_cast<long>(type))
                                 : PyLong_FromUnsignedLongLong(type);
        PyObject *values = Py_BuildValue("(sNONNNN)", name != nullptr ? name : "", typeCode,
                                         Py_None, internalSize, precision, scale,
                                         PyBool_FromLong(PQcolumnNullable(res, i) != 0));
        if (values == nullptr) {
            Py_DECREF(description);
            return false;
        }
        PyObject *entry = values;
        if (zcColumnType != nullptr && zcColumnType != Py_None) {
            entry = PyObject_Call(zcColumnType, values, nullptr);
            Py_DECREF(values);
            if (entry == nullptr) {
                Py_DECREF(description);
                return false;
            }
        }
        PyTuple_SET_ITEM(description, i, entry);
    }
    cursor->description = description;
    return true;
}

/* The refusal of a bulk load from client files (COPY ... LOCAL), whether this module sees it
   in the statement or the server starts one. */
PyObject *copyLocalNotSupported()
{
    PyErr_SetString(zcNotSupportedError, "COPY LOCAL is not supported");
    return nullptr;
}

/* The server started a bulk load from client files. This module serves no such transfer and
   the protocol has no way to decline it: the server waits for files while the library refuses
   every further command on the connection. Closing it says so plainly. */
PyObject *refuseBulkLoad(CursorObject *cursor)
{
    zcCloseConnection(connectionOf(cursor));
    return copyLocalNotSupported();
}

PyObject *descriptionFailed()
{
    PyErr_Clear();
    PyErr_SetString(zcError, "description could not be created");
    return nullptr;
}

/* Takes the row and column counts of the current result and describes its columns. */
PyObject *adoptResultSet(CursorObject *cursor, PyObject *success)
{
    cursor->rowcount = PQrowCount(cursor->result);
    cursor->columns = PQcolumnCount(cursor->result);
    cursor->rownumber = 0;
    if (!buildDescription(cursor))
        return descriptionFailed();
    Py_INCREF(success);
    return success;
}

/* The chunks of a COPY FROM STDIN source: each ends after a newline or at 8191 bytes. The
   stream is read in blocks, and a chunk that lies whole inside a block is handed out in
   place, so a file of short lines costs no call per byte. */
class CopyChunker {
public:
    explicit CopyChunker(FILE *stream) : stream_(stream) {}

    /* The next chunk's length (0 at the end of the stream), or -1 after a read error. */
    int next(const char **chunk)
    {
        size_t have = 0;
        for (;;) {
            if (at_ == end_) {
                at_ = 0;
                end_ = fread(block_, 1, sizeof block_, stream_);
                if (end_ == 0) {
                    if (ferror(stream_)) {
                        error_ = errno;
                        return -1;
                    }
                    break;
                }
            }
            size_t take = end_ - at_ < kChunk - have ? end_ - at_ : kChunk - have;
            const char *start = block_ + at_;
            const char *newline = static_cast<const char *>(memchr(start, '\n', take));
            size_t n = newline != nullptr ? static_cast<size_t>(newline - start) + 1 : take;
            at_ += n;
            bool complete = newline != nullptr || have + n == kChunk;
            if (have == 0 && complete) {
                *chunk = start;
                return static_cast<int>(n);
            }
            memcpy(pieces_ + have, start, n);
            have += n;
            if (complete)
                break;
        }
        *chunk = pieces_;
        return static_cast<int>(have);
    }

    int error() const { return error_; }

private:
    static const size_t kChunk = 8191;
    FILE *stream_;
    char block_[65536];
    char pieces_[kChunk];
    size_t at_ = 0, end_ = 0;
    int error_ = 0;
};

/* COPY FROM STDIN: streams the cursor's stdin file in chunks of at most 8191 bytes, each
   ending after a newline, then finishes the COPY. */
PyObject *copyFromStdin(CursorObject *cursor)
{
    ConnectionObject *conn = connectionOf(cursor);
    PyObject *source = cursor->stdin_file;
    if (source == nullptr || source == Py_None) {
        PyErr_SetString(zcProgrammingError,
                        "The cursor's stdin member must be set to a file object before "
                        "executing a COPY FROM STDIN");
        return nullptr;
    }
    FILE *stream = PyFile_Check(source) ? PyFile_AsFile(source) : nullptr;
    if (stream == nullptr) {
        PyErr_SetString(zcProgrammingError,
                        "The cursor's stdin member must be set to an open file object before "
                        "executing a COPY FROM STDIN");
        return nullptr;
    }

    /* The file object must neither go away nor be closed while its stream is read, which
       happens without the interpreter lock. */
    Py_INCREF(source);
    PyFile_IncUseCount(reinterpret_cast<PyFileObject *>(source));
    CopyChunker chunker(stream);
    bool readFailed = false;
    /* Texts kept in place: nothing that could throw runs without the interpreter lock. */
    char sendFailure[1024] = {};
    char readFailure[256] = {};
    PGqueryResult *final = nullptr;
    int failed = 0;
    {
        AllowThreads allow;
        for (;;) {
            const char *chunk;
            int length = chunker.next(&chunk);
            if (length < 0) {
                readFailed = true;
                int readErrno = chunker.error();
                clearerr(stream);
                char errorText[128];
                snprintf(readFailure, sizeof readFailure,
                         "could not read the COPY source file: %s",
                         strerror_r(readErrno, errorText, sizeof errorText));
                break;
            }
            if (length == 0)
                break;
            if (PQsendCopyData(conn->pgconn, chunk, length) <= 0) {
                /* Ending the COPY on a dead connection only says that it is not open: the
                   reason the send failed is the one to report. */
                const char *text = PQerrorText(conn->pgconn);
                snprintf(sendFailure, sizeof sendFailure, "%s", text != nullptr ? text : "");
                break;
            }
        }
        if (readFailed) {
            /* Abort rather than commit a stream cut short by a read error. */
            PQfinishCopy(conn->pgconn, readFailure);
            while (PGqueryResult *rest = PQnextResult(conn->pgconn)) {
                ExecStatusType status = PQgetResultStatus(rest);
                PQfreeResult(rest);
                if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT ||
                    status == PGRES_COPY_MESSAGE)
                    break;
            }
        } else {
            failed = PQcopyDone(conn->pgconn, &final);
        }
        zcDropNotifications(conn->pgconn);
    }
    PyFile_DecUseCount(reinterpret_cast<PyFileObject *>(source));
    Py_DECREF(source);
    cursor->copy_completed = 1;

    if (readFailed) {
        zcConnectionLost(conn);
        PyErr_SetString(zcOperationalError, readFailure);
        return nullptr;
    }
    if (final != nullptr && PQgetResultStatus(final) == PGRES_COMMAND_OK) {
        PQfreeResult(final);
        final = nullptr;
    }
    if (failed != 0) {
        bool lost = PQconnectionState(conn->pgconn) == CONN_FAILED;
        PyObject *message = PyString_FromString(lost && sendFailure[0] != '\0'
                                                    ? sendFailure
                                                    : zcConnectionErrorText(cursor));
        zcConnectionLost(conn, final);
        PQfreeResult(final);
        if (message != nullptr) {
            PyErr_SetObject(zcOperationalError, message);
            Py_DECREF(message);
        }
        return nullptr;
    }
    if (final != nullptr) {
        if (!zcCursorSetResult(cursor, final)) {
            PQfreeResult(final);
            return PyErr_NoMemory();
        }
        cursor->rowcount = PQrowCount(final);
        cursor->columns = PQcolumnCount(final);
    }
    cursor->rownumber = 0;
    Py_RETURN_NONE;
}

int cursorInit(CursorObject *self, PyObject *args, PyObject *kwargs)
{
    static char connKeyword[] = "conn";
    static char *keywords[] = {connKeyword, nullptr};
    PyObject *conn = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!", keywords, &zcConnectionType, &conn))
        return -1;
    zcCursorDropResult(self);
    Py_INCREF(conn);
    Py_XSETREF(self->connection, conn);
    self->arraysize = 1;
    zcCursorResetCounts(self);
    self->plan_counter = 0;
    self->closed = 0;
    Py_CLEAR(self->description);
    Py_CLEAR(self->query);
    Py_INCREF(Py_None);
    Py_XSETREF(self->stdin_file, Py_None);
    return 0;
}

int cursorTraverse(CursorObject *self, visitproc visit, void *arg)
{
    Py_VISIT(self->connection);
    Py_VISIT(self->description);
    Py_VISIT(self->query);
    Py_VISIT(self->stdin_file);
    return 0;
}

int cursorClear(CursorObject *self)
{
    Py_CLEAR(self->connection);
    Py_CLEAR(self->description);
    Py_CLEAR(self->query);
    Py_CLEAR(self->stdin_file);
    return 0;
}

void cursorDealloc(CursorObject *self)
{
    PyObject_GC_UnTrack(self);
    zcCursorDropResult(self);
    cursorClear(self);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

PyObject *cursorClose(CursorObject *self, PyObject *)
{
    self->closed = 1;
    Py_RETURN_NONE;
}

PyObject *cursorExecute(CursorObject *self, PyObject *args, PyObject *kwargs)
{
    ConnectionLock lock;
    if (!zcCursorCheck(self, lock))
        return nullptr;
    static char queryKeyword[] = "query";
    static char paramsKeyword[] = "params";
    static char *keywords[] = {queryKeyword, paramsKeyword, nullptr};
    PyObject *query = nullptr;
    PyObject *params = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", keywords, &query, &params))
        return nullptr;

    zcCursorDropResult(self);
    zcCursorResetCounts(self);
    Py_CLEAR(self->query);

    PyObject *text;
    if (PyUnicode_Check(query)) {
        text = PyUnicode_AsUTF8String(query);
        if (text == nullptr)
            return zcRaiseUnicodeConversionFailed();
    } else if (PyString_Check(query)) {
        Py_INCREF(query);
        text = query;
    } else {
        PyErr_SetString(zcProgrammingError, "Query must be a string or a Unicode object");
        return nullptr;
    }
    self->query = text;
    const char *sql = PyString_AS_STRING(text);
    Py_ssize_t size = PyString_GET_SIZE(text);
    if (size == 0) {
        PyErr_SetString(zcProgrammingError, "Invalid (NULL) query received");
        return nullptr;
    }
    /* The library sends a C string: a NUL would silently cut the statement short. */
    if (memchr(sql, '\0', static_cast<size_t>(size)) != nullptr)
        return zcRaiseStatementHasNul();
    if (isCopyLocal(sql))
        return copyLocalNotSupported();

    ConnectionObject *conn = connectionOf(self);
    PGqueryResult *res;
    {
        /* text stays referenced by self->query, which only this thread may replace now. */
        AllowThreads allow;
        res = PQexecIntoFirst(conn->pgconn, sql, nullptr, -1);
        zcDropNotifications(conn->pgconn);
    }
    if (res != nullptr && !zcCursorSetResult(self, res)) {
        PQfreeResult(res);
        return PyErr_NoMemory();
    }
    switch (PQgetResultStatus(res)) {
    case PGRES_EMPTY_QUERY:
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_PARTIAL_RESULT:
    case PGRES_FINAL_RESULT:
        return adoptResultSet(self, Py_None);
    case PGRES_COPY_IN:
        return copyFromStdin(self);
    case PGRES_COPY_MESSAGE:
        return refuseBulkLoad(self);
    default:
        zcCursorResetCounts(self);
        return zcRaiseServerError(self, res);
    }
}

PyObject *cursorNextSet(CursorObject *self, PyObject *)
{
    ConnectionLock lock;
    if (!zcCursorCheck(self, lock))
        return nullptr;
    ConnectionObject *conn = connectionOf(self);
    /* A COPY this cursor already finished must not be ended a second time. */
    const PGqueryResult *previous = self->copy_completed ? nullptr : self->result;
    PGqueryResult *next;
    {
        AllowThreads allow;
        next = PQnextResultAfter(conn->pgconn, previous);
        zcDropNotifications(conn->pgconn);
    }
    if (next != self->result)
        zcCursorDropResult(self);
    if (next != nullptr && next != self->result && !zcCursorSetResult(self, next)) {
        PQfreeResult(next);
        return PyErr_NoMemory();
    }
    if (next == nullptr) {
        zcCursorResetCounts(self);
        if (PQconnectionState(conn->pgconn) == CONN_FAILED)
            return zcRaiseServerError(self, nullptr);
        Py_RETURN_NONE;
    }
    switch (PQgetResultStatus(next)) {
    case PGRES_COPY_MESSAGE:
        zcCursorResetCounts(self);
        return refuseBulkLoad(self);
    case PGRES_NONFATAL_ERROR:
    case PGRES_FATAL_ERROR:
    case PGRES_BAD_RESPONSE:
        /* As from execute: the error result stays current, so a later nextset moves on to
           whatever the server sent after it. */
        zcCursorResetCounts(self);
        return zcRaiseServerError(self, next);
    default:
        return adoptResultSet(self, Py_True);
    }
}

PyObject *cursorCallProc(CursorObject *, PyObject *)
{
    PyErr_SetString(zcNotSupportedError, "callproc() method is not supported");
    return nullptr;
}

PyObject *cursorIgnore(CursorObject *, PyObject *)
{
    Py_RETURN_NONE;
}

PyObject *cursorRepr(CursorObject *self)
{
    return PyString_FromFormat("[\nclosed  : %d\nrownumber: %ld\nrowcount : %ld\ncolumns  : %ld\n]",
                               static_cast<int>(self->closed), self->rownumber, self->rowcount,
                               self->columns);
}

PyMethodDef cursorMethods[] = {
    {"close", zcMethod(cursorClose), METH_NOARGS, "Closes the cursor."},
    {"execute", zcMethod(cursorExecute), METH_VARARGS | METH_KEYWORDS,
     "Executes a SQL statement.\n\n"
     ">>> cur.execute(\"select 1, 'one'\")\n"
     ">>> cur.fetchone()\n"
     "(1, 'one')"},
    {"executemany", zcMethod(zcCursorExecuteMany), METH_VARARGS | METH_KEYWORDS,
     "Executes a SQL statement against a set of parameter values. Returns tuples.\n\n"
     ">>> cur.executemany(\"insert into t values (?, ?)\", [(1, 'a'), (2, 'b')])"},
    {"fetchone", zcMethod(zcCursorFetchOne), METH_NOARGS,
     "Fetches one row from cursor. Returns a tuple.\n\n"
     "A ProgrammingError exception is returned if no statement produces a result set.\n\n"
     ">>> cur.execute(\"select 1\")\n"
     ">>> cur.fetchone()\n"
     "(1,)"},
    {"fetchmany", zcMethod(zcCursorFetchMany), METH_VARARGS | METH_KEYWORDS,
     "Fetches all the rows from this cursor.\nReturns a list of tuples.\n\n"
     "A ProgrammingError exception is returned if no statement produces a result set.\n\n"
     "Default: arraysize\n\n"
     ">>> cur.execute(\"select 1 union all select 2\")\n"
     ">>> cur.fetchmany(2)\n"
     "[(1,), (2,)]"},
    {"fetchall", zcMethod(zcCursorFetchAll), METH_NOARGS,
     "Fetches all remaining rows from this cursor. Returns a list. \n"
     "If your query is going to return a large number of rows, then iterating over the rows "
     "is a best practice.\n\n"
     "A ProgrammingError exception is returned if no statement produces a result set."},
    {"callproc", zcMethod(cursorCallProc), METH_VARARGS,
     "This method is not supported. **Not Supported**"},
    {"nextset", zcMethod(cursorNextSet), METH_NOARGS,
     "Retrieves a sequence of result sets and discards rows that have not yet been fetched "
     "from a result set. This is function is useful when you are passing multiple statements "
     "in a single call to execute(). If there are no more sets, the method returns None.\n\n"
     ">>> cur.execute(\"select 1; select 2\")\n"
     ">>> cur.nextset()\n"
     "True\n"
     ">>> cur.fetchone()\n"
     "(2,)"},
    {"setinputsizes", zcMethod(cursorIgnore), METH_VARARGS, "Optional method. **Not Supported**"},
    {"setoutputsize", zcMethod(cursorIgnore), METH_VARARGS, "Optional method. **Not Supported**"},
    {nullptr, nullptr, 0, nullptr},
};

char connectionName[] = "connection";
char connectionDoc[] = "Connection associated with this cursor.";
char closedName[] = "closed";
char closedDoc[] = "1, if the cursor has been closed, or 0, otherwise.";
char rowcountName[] = "rowcount";
char rowcountDoc[] = "Number of rows read from server for the last command.";
char rownumberName[] = "rownumber";
char rownumberDoc[] = "Subscript of next row to fetch from current result set.";
char columnsName[] = "columns";
char columnsDoc[] = "Number of columns present in rows for the current result set.";
char arraysizeName[] = "arraysize";
char arraysizeDoc[] = "Number of records `fetchmany()` fetches, if not explicitly specified.";
char descriptionName[] = "description";
char descriptionDoc[] = "Description of cursor's current result columns.";
char stdinName[] = "stdin";
char stdinDoc[] = "File to use in COPY FROM STDIN operations.";

PyMemberDef cursorMembers[] = {
    {connectionName, T_OBJECT, offsetof(CursorObject, connection), READONLY, connectionDoc},
    {closedName, T_LONG, offsetof(CursorObject, closed), READONLY, closedDoc},
    {rowcountName, T_LONG, offsetof(CursorObject, rowcount), READONLY, rowcountDoc},
    {rownumberName, T_LONG, offsetof(CursorObject, rownumber), READONLY, rownumberDoc},
    {columnsName, T_LONG, offsetof(CursorObject, columns), READONLY, columnsDoc},
    {arraysizeName, T_LONG, offsetof(CursorObject, arraysize), 0, arraysizeDoc},
    {descriptionName, T_OBJECT, offsetof(CursorObject, description), READONLY, descriptionDoc},
    {stdinName, T_OBJECT, offsetof(CursorObject, stdin_file), 0, stdinDoc},
    {nullptr, 0, 0, 0, nullptr},
};

} // namespace

const char *zcConnectionErrorText(CursorObject *cursor)
{
    ConnectionObject *conn = connectionOf(cursor);
    const char *text = conn != nullptr ? PQerrorText(conn->pgconn) : nullptr;
    return text != nullptr ? text : "";
}

bool zcCursorCheck(CursorObject *cursor, ConnectionLock &lock)
{
    ConnectionObject *conn = connectionOf(cursor);
    if (conn == nullptr) {
        PyErr_SetString(zcInterfaceError, "cursor is not associated with a connection");
        return false;
    }
    lock.acquire(conn);
    if (conn->closed > 0 || conn->pgconn == nullptr) {
        PyErr_SetString(zcProgrammingError, "this cursor's connection has been closed");
        return false;
    }
    if (cursor->closed == 1) {
        PyErr_SetString(zcProgrammingError, "operation attempted on closed cursor");
        return false;
    }
    return true;
}

void zcCursorResetCounts(CursorObject *cursor)
{
    cursor->rowcount = -1;
    cursor->columns = 0;
    cursor->rownumber = 0;
}

void zcCursorDropResult(CursorObject *cursor)
{
    if (cursor->result_holder != nullptr) {
        /* Binary views may still refer to the result: the holder frees it with the last. */
        Py_CLEAR(cursor->result_holder);
    } else if (cursor->result != nullptr) {
        PQfreeResult(cursor->result);
    }
    cursor->result = nullptr;
    cursor->copy_completed = 0;
    PyMem_Free(cursor->column_types);
    cursor->column_types = nullptr;
}

bool zcCursorSetResult(CursorObject *cursor, PGqueryResult *res)
{
    zcCursorDropResult(cursor);
    int count = PQcolumnCount(res);
    if (count > 0) {
        cursor->column_types =
            static_cast<uint64_t *>(PyMem_Malloc(sizeof(uint64_t) * static_cast<size_t>(count)));
        if (cursor->column_types == nullptr)
            return false;
        for (int i = 0; i < count; ++i)
            cursor->column_types[i] = PQcolumnType(res, i);
    }
    cursor->result = res;
    return true;
}

PyObject *zcRaiseUnicodeConversionFailed(void)
{
    PyErr_Clear();
    PyErr_SetString(zcOperationalError, "Unicode conversion failed");
    return nullptr;
}

PyObject *zcRaiseStatementHasNul(void)
{
    PyErr_SetString(zcProgrammingError, "statement contains a NUL byte");
    return nullptr;
}

PyObject *zcRaiseServerError(CursorObject *cursor, const PGqueryResult *res)
{
    ConnectionObject *conn = connectionOf(cursor);
    /* Copy the text first: closing a lost connection frees it. */
    PyObject *message = PyString_FromString(zcConnectionErrorText(cursor));
    if (message == nullptr)
        return nullptr;
    /* A connection the library lost is an operational failure whatever the text says; an
       error that ends the session keeps the class of its SQL state, and the connection
       object is closed at once either way. */
    bool failed = conn != nullptr && conn->pgconn != nullptr &&
                  PQconnectionState(conn->pgconn) == CONN_FAILED;
    PyObject *cls = failed ? zcOperationalError : classForSqlState(PQgetReportField(res, 'C'));
    if (conn != nullptr)
        zcConnectionLost(conn, res);
    PyErr_SetObject(cls, message);
    Py_DECREF(message);
    return nullptr;
}

void zcSetUpCursorType(void)
{
    PyTypeObject &t = zcCursorType;
    Py_REFCNT(&t) = 1;
    Py_TYPE(&t) = &PyType_Type;
    t.tp_name = "quorclient.cursor";
    t.tp_basicsize = sizeof(CursorObject);
    t.tp_itemsize = 0;
    t.tp_dealloc = reinterpret_cast<destructor>(cursorDealloc);
    t.tp_repr = reinterpret_cast<reprfunc>(cursorRepr);
    t.tp_str = reinterpret_cast<reprfunc>(cursorRepr);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Cursor type.";
    t.tp_traverse = reinterpret_cast<traverseproc>(cursorTraverse);
    t.tp_clear = reinterpret_cast<inquiry>(cursorClear);
    t.tp_methods = cursorMethods;
    t.tp_members = cursorMembers;
    t.tp_init = reinterpret_cast<initproc>(cursorInit);
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_new = PyType_GenericNew;
}
