/*
 * cursor.cpp — the cursor type of _zembra: execute (simple protocol without parameters,
 * extended protocol with them), executemany, the result sets of a command one after the
 * other (nextset), and the fetch calls. Rows arrive through the library's row callback
 * while the cursor waits for a batch of them, and are converted to tuples at once, so a
 * large result is read batch by batch in bounded memory.
 */
#include "zembra/zembra_ext.h"

#include <string.h>

#include "convert/sql_text.h"
#include "convert/type_ids.h"

namespace zembra {

namespace {

/* A row that could not be converted, or the error that ended a result: raised when the
   fetch reaches it. */
struct RowErrorObject {
    PyObject_HEAD
    PyObject *error;
    bool final; /* the error of the result itself, not of one value */
};

PyObject *newRowError(PyObject *error, bool final)
{
    RowErrorObject *e = PyObject_New(RowErrorObject, &RowErrorType);
    if (e == nullptr) {
        Py_DECREF(error);
        return nullptr;
    }
    e->error = error;
    e->final = final;
    return reinterpret_cast<PyObject *>(e);
}

bool isRowError(PyObject *o)
{
    return Py_TYPE(o) == &RowErrorType;
}

/* Buffers a row or a RowError, taking the reference; false (the entry released) when the
   buffer cannot grow. */
bool storeEntry(CursorObject *c, PyObject *entry)
{
    RowBuffer &b = c->rows;
    if (b.count == b.capacity) {
        size_t capacity = b.capacity < 64 ? 64 : 2 * b.capacity;
        PyObject **items = capacity <= PY_SSIZE_T_MAX / sizeof(PyObject *)
                               ? static_cast<PyObject **>(
                                     PyMem_Realloc(b.items, capacity * sizeof(PyObject *)))
                               : nullptr;
        if (items == nullptr) {
            Py_DECREF(entry);
            return false;
        }
        b.items = items;
        b.capacity = capacity;
    }
    b.items[b.count++] = entry;
    if (isRowError(entry))
        b.errors++;
    return true;
}

/* Takes the buffered entry at the read position (a new reference). */
PyObject *takeEntry(CursorObject *c)
{
    RowBuffer &b = c->rows;
    PyObject *entry = b.items[b.pos++];
    if (isRowError(entry))
        b.errors--;
    return entry;
}

/* Buffers an error (the pending exception when error is NULL) in place of a row, or as the
   end of the result when final. Should that need memory there is not, the buffered rows
   end in a MemoryError instead and the rest of the result is dropped. Leaves no exception
   set. */
void pushError(CursorObject *c, PyObject *error, bool final)
{
    if (error == nullptr)
        error = takeException();
    PyObject *entry = error != nullptr ? newRowError(error, final) : nullptr;
    if (entry == nullptr || !storeEntry(c, entry)) {
        PyErr_Clear();
        c->rowsLost = true;
        c->discard = true;
    }
}

PyObject *raiseRowsLost()
{
    return raise(PyExc_MemoryError,
                 "out of memory while receiving rows; the rest of the result was dropped");
}

/* Memory ran out while a row was received: the result ends here with MemoryError (whatever
   exception is pending is replaced), and its remaining rows are read and dropped. */
void failRows(CursorObject *c)
{
    PyErr_Clear();
    c->discard = true;
    raiseRowsLost();
    pushError(c, nullptr, true);
}

/* A buffer this large is not kept for the next result. */
constexpr size_t kKeptRowCapacity = 65536;

void dropRows(CursorObject *c)
{
    RowBuffer &b = c->rows;
    for (size_t i = b.pos; i < b.count; ++i)
        Py_DECREF(b.items[i]);
    b.count = b.pos = b.errors = 0;
    if (b.capacity > kKeptRowCapacity) {
        PyMem_Free(b.items);
        b.items = nullptr;
        b.capacity = 0;
    }
}

void clearColumns(CursorObject *c)
{
    for (Column &col : *c->columns)
        Py_XDECREF(col.converter);
    c->columns->clear();
    c->columnsReady = false;
}

/* Forgets the current result set. */
void resetResult(CursorObject *c)
{
    dropRows(c);
    clearColumns(c);
    Py_CLEAR(c->description);
    if (c->result != nullptr)
        PQfreeResult(c->result);
    c->result = nullptr;
    c->rowcount = -1;
    c->rownumber = 0;
    c->rowsReceived = 0;
    c->haveResultSet = false;
    c->discard = false;
    c->rowsLost = false;
}

/* One description entry: (name, type_code, display_size, internal_size, precision, scale,
   null_ok). */
PyObject *describeColumn(const PGqueryResult *res, int i, uint64_t typeId)
{
    int size = PQcolumnSize(res, i);
    int modifier = PQcolumnModifier(res, i);
    if (modifier >= 1)
        modifier -= 4;
    PyObject *internal, *precision, *scale;
    if (typeId == ztype::kNumeric && modifier >= 0) {
        precision = PyLong_FromLong((modifier >> 16) & 0xFFFF);
        scale = PyLong_FromLong(modifier & 0xFFFF);
    } else {
        precision = Py_NewRef(Py_None);
        scale = Py_NewRef(Py_None);
    }
    if (size != -1)
        internal = PyLong_FromLong(size);
    else if (modifier >= 0)
        internal = PyLong_FromLong(typeId == ztype::kNumeric ? (modifier >> 16) & 0xFFFF : modifier);
    else
        internal = Py_NewRef(Py_None);
    const char *name = PQcolumnName(res, i);
    /* N steals its reference even when building fails, NULL included. */
    return Py_BuildValue("(NKONNNO)",
                         PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(strlen(name)), "replace"),
                         static_cast<unsigned long long>(typeId), Py_None, internal, precision,
                         scale, PQcolumnNullable(res, i) ? Py_True : Py_False);
}

/* The converter registered for a type id (a new reference), or NULL. */
PyObject *registeredConverter(uint64_t typeId)
{
    if (classes.converters == nullptr || PyDict_GET_SIZE(classes.converters) == 0)
        return nullptr;
    PyObject *key = PyLong_FromUnsignedLongLong(typeId);
    PyObject *converter = key != nullptr ? PyDict_GetItemWithError(classes.converters, key)
                                         : nullptr;
    Py_XDECREF(key);
    PyErr_Clear();
    if (converter == nullptr || converter == Py_None)
        return nullptr;
    return Py_NewRef(converter);
}

/* Column types, converters and the description of a result that has columns; false with
   an exception set when they cannot all be made (the cursor then has no columns). */
bool setUpColumns(CursorObject *c, const PGqueryResult *res) noexcept
{
    clearColumns(c);
    int n = PQcolumnCount(res);
    if (n > 0) {
        try {
            c->columns->reserve(static_cast<size_t>(n));
        } catch (const std::bad_alloc &) {
            raiseNoMemory();
            return false;
        }
        PyObject *description = PyList_New(n);
        if (description == nullptr)
            return false;
        for (int i = 0; i < n; ++i) {
            uint64_t typeId = PQcolumnType(res, i);
            c->columns->push_back(makeColumn(typeId, registeredConverter(typeId)));
            PyObject *entry = describeColumn(res, i, typeId);
            if (entry == nullptr) {
                Py_DECREF(description);
                clearColumns(c);
                return false;
            }
            PyList_SET_ITEM(description, i, entry);
        }
        Py_XSETREF(c->description, description);
        c->haveResultSet = true;
    }
    c->columnsReady = true;
    return true;
}

/* A result of the cursor's command is complete (NULL: the command has no more). */
void finishResult(CursorObject *c, PGqueryResult *r)
{
    ConnectionObject *conn = c->connection;
    c->streamActive = false;
    if (r == nullptr) {
        c->moreResults = false;
        c->noResult = true;
        if (conn->streaming == c)
            conn->streaming = nullptr;
        return;
    }
    ExecStatusType status = PQgetResultStatus(r);
    switch (status) {
    case PGRES_TUPLES_OK:
    case PGRES_PARTIAL_RESULT:
    case PGRES_FINAL_RESULT:
        if (!c->columnsReady && !c->discard && !setUpColumns(c, r))
            failRows(c);
        c->rowcount = c->rowsReceived;
        break;
    case PGRES_COMMAND_OK:
        c->rowcount = affectedRows(PQcommandTag(r));
        if (PQcolumnCount(r) > 0 && !c->columnsReady && !c->discard && !setUpColumns(c, r))
            failRows(c);
        break;
    case PGRES_EMPTY_QUERY:
        break;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_MESSAGE: {
        abandonCopy(conn, status);
        PyErr_SetString(classes.NotSupportedError,
                        status == PGRES_COPY_MESSAGE ? kCopyLocalNotSupported
                                                     : "COPY is not supported by execute()");
        pushError(c, nullptr, true);
        break;
    }
    default:
        pushError(c, errorFromResult(r, conn->pg), true);
        break;
    }
    if (c->result != nullptr)
        PQfreeResult(c->result);
    c->result = r;
}

/* Waits for rows until want are buffered (0: until the current result is complete). */
void pump(CursorObject *c, size_t want)
{
    ConnectionObject *conn = c->connection;
    while (c->streamActive && conn->pg != nullptr) {
        PGqueryResult *r = nullptr;
        if (nextResult(conn, c, want, &r) == 0)
            return;
        finishResult(c, r);
    }
    c->streamActive = false;
}

/* After waiting: a Ctrl-C meanwhile ends the whole command and is raised now. */
bool interrupted(CursorObject *c)
{
    ConnectionObject *conn = c->connection;
    if (conn->interrupt == nullptr)
        return false;
    resetResult(c);
    c->streamActive = false;
    (void)settle(conn);
    if (!PyErr_Occurred())
        (void)raisePendingInterrupt(conn);
    return true;
}

/* The error that ended the first result, if that is all there is: raised by execute. */
bool raiseLeadingError(CursorObject *c)
{
    if (c->rows.buffered() == 0 && c->rowsLost) {
        c->rowsLost = false;
        c->haveResultSet = false;
        raiseRowsLost();
        return true;
    }
    if (c->rows.buffered() > 0) {
        PyObject *first = c->rows.items[c->rows.pos];
        if (isRowError(first) && reinterpret_cast<RowErrorObject *>(first)->final) {
            raiseInstance(reinterpret_cast<RowErrorObject *>(first)->error);
            Py_DECREF(takeEntry(c));
            c->haveResultSet = false;
            return true;
        }
    }
    return false;
}

bool raiseCursorClosed()
{
    raise(classes.InterfaceError, "the cursor is closed");
    return false;
}

bool checkCursor(CursorObject *c)
{
    if (c->closed)
        return raiseCursorClosed();
    if (c->connection == nullptr)
        return raise(classes.InterfaceError, "the cursor has no connection"), false;
    return checkOpen(c->connection);
}

/* The statement text as UTF-8 (str or bytes), without a NUL inside. */
bool statementText(PyObject *sql, const char **text, Py_ssize_t *length)
{
    if (PyUnicode_Check(sql)) {
        *text = PyUnicode_AsUTF8AndSize(sql, length);
        if (*text == nullptr)
            return false;
    } else if (PyBytes_Check(sql)) {
        *text = PyBytes_AS_STRING(sql);
        *length = PyBytes_GET_SIZE(sql);
    } else {
        PyErr_SetString(classes.ProgrammingError, "the statement must be a str or bytes");
        return false;
    }
    if (strlen(*text) != static_cast<size_t>(*length)) {
        PyErr_SetString(classes.ProgrammingError, "the statement contains a NUL character");
        return false;
    }
    return true;
}

bool checkParamCount(size_t placeholders, size_t given)
{
    if (placeholders == given)
        return true;
    PyErr_Format(classes.ProgrammingError,
                 "the statement has %zu parameter placeholders but %zu parameters were given",
                 placeholders, given);
    return false;
}

/* Sends the parse of the unnamed statement and waits for its answer; -1 with its error. */
int prepareUnnamed(ConnectionObject *conn, const char *sql, const ParamSet &params)
{
    int sent;
    {
        Unlocked unlocked;
        sent = PQsendPrepareStatement(conn->pg, "", sql, static_cast<int>(params.types.size()),
                                      params.types.data());
    }
    if (!sent) {
        raiseConnectionError(conn->pg, classes.OperationalError);
        return -1;
    }
    return finishCommand(conn, nullptr);
}

int sendBound(ConnectionObject *conn, const ParamSet &params)
{
    int sent;
    {
        Unlocked unlocked;
        sent = PQsendStatementPieces(conn->pg, "", static_cast<int>(params.types.size()),
                                     params.types.data(), params.values.data(),
                                     params.lengths.data(), nullptr, nullptr,
                                     params.formats.data(), 0);
    }
    if (!sent) {
        raiseConnectionError(conn->pg, classes.OperationalError);
        return -1;
    }
    return 0;
}

/* ---- The type ---- */

PyObject *cursorNew(PyTypeObject *type, PyObject *, PyObject *)
{
    CursorObject *c = reinterpret_cast<CursorObject *>(type->tp_alloc(type, 0));
    if (c == nullptr)
        return nullptr;
    try {
        c->columns = new std::vector<Column>;
        c->copyBuffer = new std::string;
    } catch (const std::bad_alloc &) {
        Py_DECREF(c);  // the deallocator frees the members made so far
        return raiseNoMemory();
    }
    c->rowcount = -1;
    c->arraysize = 1;
    c->batchSize = 2000;
    return reinterpret_cast<PyObject *>(c);
}

int cursorInit(CursorObject *c, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"connection", nullptr};
    PyObject *conn;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!", const_cast<char **>(keywords),
                                     &ConnectionType, &conn))
        return -1;
    Py_INCREF(conn);
    Py_XSETREF(c->connection, reinterpret_cast<ConnectionObject *>(conn));
    return 0;
}

int cursorTraverse(CursorObject *c, visitproc visit, void *arg)
{
    Py_VISIT(c->connection);
    Py_VISIT(c->description);
    for (size_t i = c->rows.pos; i < c->rows.count; ++i)
        Py_VISIT(c->rows.items[i]);
    return 0;
}

void detach(CursorObject *c)
{
    if (c->connection != nullptr && c->connection->streaming == c) {
        /* The rest of this cursor's command is dropped by the connection's next command. */
        c->connection->streaming = nullptr;
    }
    c->streamActive = false;
    c->moreResults = false;
    c->copyActive = false;
}

int cursorClear(CursorObject *c)
{
    detach(c);
    resetResult(c);
    Py_CLEAR(c->connection);
    return 0;
}

void cursorDealloc(CursorObject *c)
{
    PyObject_GC_UnTrack(c);
    if (c->weakrefs != nullptr)
        PyObject_ClearWeakRefs(reinterpret_cast<PyObject *>(c));
    if (c->copyBuffer != nullptr)  // made last: the cursor was set up in full
        cursorClear(c);
    PyMem_Free(c->rows.items);
    delete c->columns;
    delete c->copyBuffer;
    Py_TYPE(c)->tp_free(reinterpret_cast<PyObject *>(c));
}

PyObject *cursorClose(CursorObject *c, PyObject *)
{
    if (c->closed)
        Py_RETURN_NONE;
    c->closed = true;
    ConnectionObject *conn = c->connection;
    if (conn != nullptr && conn->streaming == c && conn->pg != nullptr) {
        /* Closing ends the cursor's command: the rest of its results is read and dropped. */
        Py_INCREF(conn);
        {
            ConnectionLock lock(conn);
            if (lock.ok() && conn->streaming == c) {
                c->discard = true;
                dropRows(c);
                if (settle(conn) < 0) {
                    Py_DECREF(conn);
                    resetResult(c);
                    return nullptr;
                }
            }
            if (!lock.ok() && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                /* A Ctrl-C ended the wait for the connection: the rest of the cursor's
                   command is dropped by the connection's next command. */
                Py_DECREF(conn);
                detach(c);
                resetResult(c);
                return nullptr;
            }
            PyErr_Clear();
        }
        Py_DECREF(conn);
    }
    detach(c);
    resetResult(c);
    Py_RETURN_NONE;
}

PyObject *cursorExecute(CursorObject *c, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"operation", "parameters", "stdin", nullptr};
    PyObject *sql;
    PyObject *params = Py_None;
    PyObject *stdinFile = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O", const_cast<char **>(keywords), &sql,
                                     &params, &stdinFile))
        return nullptr;
    if (!checkCursor(c))
        return nullptr;
    const char *text;
    Py_ssize_t length;
    if (!statementText(sql, &text, &length))
        return nullptr;
    if (zconvert::isCopyLocal(text, static_cast<size_t>(length))) {
        if (params != Py_None)
            return raise(classes.NotSupportedError, "COPY ... FROM LOCAL takes no parameters");
        if (!checkCopyLocal(text, static_cast<size_t>(length), stdinFile))
            return nullptr;
        ConnectionObject *conn = c->connection;
        Py_INCREF(conn);
        PyObject *outcome = nullptr;
        {
            ConnectionLock lock(conn);
            if (lock.ok() && checkOpen(conn) && settle(conn) == 0 && checkOpen(conn)) {
                resetResult(c);
                c->noResult = false;
                c->moreResults = false;
                if (beginIfNeeded(conn) == 0)
                    outcome = runCopyLocal(c, text, static_cast<size_t>(length), stdinFile);
            }
        }
        Py_DECREF(conn);
        return outcome;
    }
    if (stdinFile != Py_None)
        return raiseStdinUnused();
    ParamSet bound;
    bool extended = false;
    if (params != Py_None) {
        if (bindParams(params, &bound) < 0)
            return nullptr;
        size_t placeholders = zconvert::countPlaceholders(text, static_cast<size_t>(length));
        if (!checkParamCount(placeholders, bound.types.size()))
            return nullptr;
        extended = placeholders > 0;
    }
    ConnectionObject *conn = c->connection;
    Py_INCREF(conn);
    PyObject *outcome = nullptr;
    {
        ConnectionLock lock(conn);
        if (lock.ok() && checkOpen(conn) && settle(conn) == 0 && checkOpen(conn)) {
            resetResult(c);
            c->noResult = false;
            if (beginIfNeeded(conn) == 0) {
                int sent;
                if (extended) {
                    sent = prepareUnnamed(conn, text, bound) == 0 && sendBound(conn, bound) == 0;
                } else {
                    {
                        Unlocked unlocked;
                        sent = PQsendSimpleQuery(conn->pg, text);
                    }
                    if (!sent)
                        raiseConnectionError(conn->pg, classes.OperationalError);
                }
                if (sent) {
                    c->streamActive = true;
                    c->moreResults = true;
                    conn->streaming = c;
                    pump(c, static_cast<size_t>(c->batchSize));
                    /* A single statement whose result is complete has nothing more to come:
                       the connection is read up to its ready-for-query now. */
                    if (!c->streamActive && conn->streaming == c && conn->interrupt == nullptr &&
                        (extended ||
                         !zconvert::severalStatements(text, static_cast<size_t>(length))))
                        (void)settle(conn);
                    collectNotifications(conn);
                    if (!interrupted(c) && !raiseLeadingError(c))
                        outcome = Py_NewRef(Py_None);
                }
            }
        }
    }
    Py_DECREF(conn);
    return outcome;
}

/* ---- executemany: one prepared statement, executed once per parameter set. The loop that
   sends the rows is runBatch alone. ---- */

/* Names the failing parameter set in the pending exception. */
void markRow(Py_ssize_t index)
{
    PyObject *exc = takeException();
    if (exc == nullptr)
        return;
    PyObject *number = PyLong_FromSsize_t(index);
    if (number == nullptr || PyObject_SetAttrString(exc, "row_index", number) < 0)
        PyErr_Clear();
    Py_XDECREF(number);
    raiseInstance(exc);
    Py_DECREF(exc);
}

/* executemany sends its rows in the pipeline mode, one sync point per segment of rows. */
constexpr int kRowsPerSegment = 1000;

/* A parameter set that failed, with its 0-based index; the earliest one is raised. */
struct RowFailure {
    PyObject *error = nullptr;
    Py_ssize_t index = -1;
    void take(PyObject *exc, Py_ssize_t at)
    {
        if (error == nullptr && exc != nullptr) {
            error = exc;
            index = at;
        } else {
            Py_XDECREF(exc);
        }
    }
};

/* The next result of the pipeline, waited for as waitSocket does (what is held back in the
   non-blocking mode goes out first); NULL when nothing is pending, or when a second Ctrl-C
   gave up on the server. The rows of an answer are dropped by the row callback (no cursor
   receives them). */
PGqueryResult *nextPipelineResult(ConnectionObject *conn)
{
    PGconn *pg = conn->pg;
    for (;;) {
        if (flushWaiting(conn) < 0)
            PyErr_Clear(); /* the failure is the connection's: the result below tells it */
        if (conn->abandoned)
            return nullptr;
        if (!PQqueryBusy(pg) || PQconnectionState(pg) != CONN_READY) {
            Unlocked unlocked;
            return PQpipelineResult(pg);
        }
        waitReadable(conn);
        if (conn->abandoned)
            return nullptr;
        int ok;
        {
            Unlocked unlocked;
            ok = PQreadInput(pg);
        }
        if (!ok) {
            Unlocked unlocked;
            return PQpipelineResult(pg);
        }
    }
}

/* Collects the answers of the segment whose first row has index first, up to its sync
   result: adds the rows affected; the first failing row goes to failure. */
void collectSegment(ConnectionObject *conn, Py_ssize_t first, RowFailure *failure,
                    long long *affected)
{
    bool synced = false;
    Py_ssize_t index = first;
    for (;;) {
        PGqueryResult *r = nextPipelineResult(conn);
        if (r == nullptr)
            break;
        ExecStatusType status = PQgetResultStatus(r);
        if (status == PGRES_PIPELINE_SYNC) {
            PQfreeResult(r);
            synced = true;
            break;
        }
        if (status == PGRES_COMMAND_OK) {
            long long n = affectedRows(PQcommandTag(r));
            if (n > 0)
                *affected += n;
        } else if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
            failure->take(errorFromResult(r, conn->pg), index);
        }
        PQfreeResult(r);
        ++index;
    }
    if (!synced && !conn->abandoned && PQconnectionState(conn->pg) != CONN_READY) {
        raiseConnectionError(conn->pg, classes.OperationalError);
        failure->take(takeException(), index);
    }
}

/* Puts a pipeline that a failure left with answers outstanding back in step: executions that
   no sync ends get one, and every answer still to come is read and dropped. False when that
   cannot be done; answers would then arrive that no later command expects. */
bool drainPipeline(ConnectionObject *conn)
{
    PGconn *pg = conn->pg;
    if (PQexitPipelineMode(pg))
        return true;
    if (PQconnectionState(pg) != CONN_READY || !PQpipelineSync(pg))
        return false;
    while (PQpipelinePending(pg) > 0 && PQconnectionState(pg) == CONN_READY) {
        PGqueryResult *r = nextPipelineResult(conn);
        if (r == nullptr)
            return false;
        PQfreeResult(r);
    }
    return PQexitPipelineMode(pg) != 0;
}

/* Runs the prepared statement for the parameter set already in bound, then for every
   further set of iterator, queued in the pipeline mode with a sync point after every
   kRowsPerSegment rows; a segment's answers are collected before the next is sent. On
   failure the exception's row_index names the 0-based index of the first failing set;
   the rows after it are not run. This is the one loop that sends the rows. */
int runBatch(ConnectionObject *conn, PyObject *iterator, ParamSet *bound, size_t placeholders,
             long long *affected)
{
    if (!PQenterPipelineMode(conn->pg)) {
        raiseConnectionError(conn->pg, classes.OperationalError);
        return -1;
    }
    /* The rows are queued without waiting; what the socket does not take at once goes out
       while the answers are awaited, where a Ctrl-C is seen. */
    NonBlocking nonBlocking(conn);
    RowFailure failure;
    Py_ssize_t index = 0;
    Py_ssize_t segmentStart = 0;
    int queued = 0;
    bool haveRow = true;
    for (;;) {
        if (haveRow) {
            if (!PQpipelineExecPrepared(conn->pg, "", static_cast<int>(bound->types.size()),
                                        bound->types.data(), bound->values.data(),
                                        bound->lengths.data(), bound->formats.data(), 0)) {
                raiseConnectionError(conn->pg, classes.OperationalError);
                failure.take(takeException(), index);
                break;
            }
            ++queued;
            ++index;
        }
        bool end = false;
        PyObject *item = PyIter_Next(iterator);
        if (item == nullptr) {
            end = true;
            if (PyErr_Occurred())
                failure.take(takeException(), index);
        } else {
            int rc = bindParams(item, bound);
            Py_DECREF(item);
            if (rc < 0 || !checkParamCount(placeholders, bound->types.size())) {
                end = true;
                /* Rows queued before this one come first: their failure is earlier. */
                RowFailure bindFailure;
                bindFailure.take(takeException(), index);
                if (queued > 0) {
                    int synced;
                    {
                        Unlocked unlocked;
                        synced = PQpipelineSync(conn->pg);
                    }
                    if (synced)
                        collectSegment(conn, segmentStart, &failure, affected);
                    queued = 0;
                }
                failure.take(bindFailure.error, bindFailure.index);
            }
        }
        haveRow = !end;
        if (queued > 0 && (end || queued == kRowsPerSegment)) {
            int synced;
            {
                Unlocked unlocked;
                synced = PQpipelineSync(conn->pg);
            }
            if (!synced) {
                raiseConnectionError(conn->pg, classes.OperationalError);
                failure.take(takeException(), segmentStart);
            } else {
                collectSegment(conn, segmentStart, &failure, affected);
            }
            segmentStart = index;
            queued = 0;
        }
        if (end || failure.error != nullptr || conn->interrupt != nullptr)
            break;
    }
    if (queued > 0 && conn->pg != nullptr && PQconnectionState(conn->pg) == CONN_READY) {
        /* Queued rows left behind by a failed queueing still have their answers to come. */
        int synced;
        {
            Unlocked unlocked;
            synced = PQpipelineSync(conn->pg);
        }
        if (synced)
            collectSegment(conn, segmentStart, &failure, affected);
    }
    if (conn->pg != nullptr && !conn->abandoned && PQpipelineStatus(conn->pg) != 0 &&
        !drainPipeline(conn) && !conn->abandoned) {
        /* Out of step with the server (a sync that could not even be queued): the connection
           cannot be used again, and is closed rather than left to wait for ever. */
        raiseConnectionError(conn->pg, classes.OperationalError);
        failure.take(takeException(), segmentStart);
        closeBrokenConnection(conn);
    }
    nonBlocking.end();
    if (conn->interrupt != nullptr) {
        /* A Ctrl-C: the rows after the cancelled one were not run, and the server's answer
           to the cancel gives way to the KeyboardInterrupt. */
        Py_XDECREF(failure.error);
        return raisePendingInterrupt(conn);
    }
    if (failure.error != nullptr) {
        raiseInstance(failure.error);
        Py_DECREF(failure.error);
        markRow(failure.index);
        return -1;
    }
    return 0;
}

PyObject *cursorExecuteMany(CursorObject *c, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"operation", "seq_of_parameters", nullptr};
    PyObject *sql, *seq;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char **>(keywords), &sql,
                                     &seq))
        return nullptr;
    if (!checkCursor(c))
        return nullptr;
    const char *text;
    Py_ssize_t length;
    if (!statementText(sql, &text, &length))
        return nullptr;
    size_t placeholders = zconvert::countPlaceholders(text, static_cast<size_t>(length));
    PyObject *iterator = PyObject_GetIter(seq);
    if (iterator == nullptr)
        return nullptr;
    /* The first parameter set decides the statement's parameter types. */
    ParamSet bound;
    PyObject *first = PyIter_Next(iterator);
    if (first == nullptr && PyErr_Occurred()) {
        Py_DECREF(iterator);
        return nullptr;
    }
    if (first != nullptr) {
        int rc = bindParams(first, &bound);
        Py_DECREF(first);
        if (rc < 0 || !checkParamCount(placeholders, bound.types.size())) {
            markRow(0);
            Py_DECREF(iterator);
            return nullptr;
        }
    }
    ConnectionObject *conn = c->connection;
    Py_INCREF(conn);
    PyObject *outcome = nullptr;
    {
        ConnectionLock lock(conn);
        if (lock.ok() && checkOpen(conn) && settle(conn) == 0 && checkOpen(conn)) {
            resetResult(c);
            long long affected = 0;
            if (first == nullptr) {
                c->rowcount = 0;
                outcome = Py_NewRef(Py_None);
            } else if (beginIfNeeded(conn) == 0 && prepareUnnamed(conn, text, bound) == 0) {
                if (runBatch(conn, iterator, &bound, placeholders, &affected) == 0) {
                    c->rowcount = affected;
                    outcome = Py_NewRef(Py_None);
                }
            }
            collectNotifications(conn);
        }
    }
    Py_DECREF(conn);
    Py_DECREF(iterator);
    return outcome;
}

/* ---- COPY FROM STDIN: the data leaves in messages of about 64 KiB ---- */

constexpr size_t kCopyChunk = 65536;

bool checkCopy(CursorObject *c)
{
    if (!checkCursor(c))
        return false;
    if (!c->copyActive || c->connection->streaming != c)
        return raise(classes.ProgrammingError, "no COPY FROM STDIN is open on this cursor"),
               false;
    return true;
}

/* Sends length bytes as COPY data, in pieces a message can hold. The data goes out without
   waiting inside the library: a server that is slow to read is waited for as for an
   answer, so that a Ctrl-C meanwhile sends a cancel request (see copyInterrupted). */
bool sendCopyData(ConnectionObject *conn, const char *data, size_t length)
{
    NonBlocking nonBlocking(conn);
    while (length > 0) {
        int piece = static_cast<int>(std::min(length, static_cast<size_t>(1) << 30));
        int sent;
        {
            Unlocked unlocked;
            sent = PQsendCopyData(conn->pg, data, piece);
        }
        if (sent <= 0)
            return raiseConnectionError(conn->pg, classes.OperationalError), false;
        if (flushWaiting(conn) < 0)
            return false;
        if (conn->interrupt != nullptr)
            return true;
        data += piece;
        length -= static_cast<size_t>(piece);
    }
    return true;
}

/* Ends the COPY with reason (NULL: the data is complete) and sends that at once, waiting as
   sendCopyData does; false with OperationalError raised. */
bool sendCopyEnd(ConnectionObject *conn, const char *reason)
{
    NonBlocking nonBlocking(conn);
    int finished;
    {
        Unlocked unlocked;
        finished = PQfinishCopy(conn->pg, reason);
    }
    if (finished != 1)
        return raiseConnectionError(conn->pg, classes.OperationalError), false;
    return flushWaiting(conn) == 0;
}

/* The reason a COPY ends with when a Ctrl-C interrupts it, as the Copy context manager
   gives it for any exception. */
constexpr const char *kCopyInterrupted = "COPY aborted by the client: KeyboardInterrupt";

/* After COPY data went out: a Ctrl-C meanwhile (the server has been sent a cancel request)
   ends the COPY, which keeps none of its rows, reads the server's answer and raises the
   KeyboardInterrupt. True when that happened. */
bool copyInterrupted(CursorObject *c)
{
    ConnectionObject *conn = c->connection;
    if (conn->interrupt == nullptr)
        return false;
    PyErr_Clear(); /* what failed after the Ctrl-C does not matter any more */
    c->copyBuffer->clear();
    c->copyActive = false;
    c->moreResults = false;
    if (conn->streaming == c)
        conn->streaming = nullptr;
    if (!conn->abandoned && conn->pg != nullptr && PQconnectionState(conn->pg) == CONN_READY) {
        /* The server may have ended the COPY already, answering the cancel. */
        if (!sendCopyEnd(conn, kCopyInterrupted))
            PyErr_Clear();
        (void)finishCommand(conn, nullptr); /* raises the KeyboardInterrupt at its end */
    }
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        (void)raisePendingInterrupt(conn);
    }
    return true;
}

PyObject *cursorCopyBegin(CursorObject *c, PyObject *args)
{
    PyObject *sql;
    if (!PyArg_ParseTuple(args, "O", &sql) || !checkCursor(c))
        return nullptr;
    const char *text;
    Py_ssize_t length;
    if (!statementText(sql, &text, &length))
        return nullptr;
    ConnectionObject *conn = c->connection;
    Py_INCREF(conn);
    PyObject *outcome = nullptr;
    {
        ConnectionLock lock(conn);
        if (lock.ok() && checkOpen(conn) && settle(conn) == 0 && checkOpen(conn) &&
            beginIfNeeded(conn) == 0) {
            resetResult(c);
            int sent;
            {
                Unlocked unlocked;
                sent = PQsendSimpleQuery(conn->pg, text);
            }
            if (!sent) {
                raiseConnectionError(conn->pg, classes.OperationalError);
            } else {
                PGqueryResult *r = nullptr;
                nextResult(conn, nullptr, 0, &r);
                ExecStatusType status = r != nullptr ? PQgetResultStatus(r) : PGRES_EMPTY_QUERY;
                if (status == PGRES_COPY_IN) {
                    PQfreeResult(r);
                    c->copyActive = true;
                    c->copyBuffer->clear();
                    c->moreResults = true;
                    conn->streaming = c;
                    /* A Ctrl-C that reached the server too late to stop the COPY. */
                    if (!copyInterrupted(c))
                        outcome = Py_NewRef(Py_None);
                } else {
                    PyObject *error =
                        status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE
                            ? errorFromResult(r, conn->pg)
                            : nullptr;
                    if (r != nullptr)
                        PQfreeResult(r);
                    if (status == PGRES_COPY_OUT || status == PGRES_COPY_MESSAGE)
                        abandonCopy(conn, status);
                    if (settle(conn) == 0) {
                        if (error != nullptr)
                            raiseInstance(error);
                        else
                            PyErr_SetString(classes.ProgrammingError,
                                            "the statement is not a COPY ... FROM STDIN");
                    }
                    Py_XDECREF(error);
                }
            }
        }
    }
    Py_DECREF(conn);
    return outcome;
}

PyObject *cursorCopyWrite(CursorObject *c, PyObject *args)
{
    PyObject *data;
    if (!PyArg_ParseTuple(args, "O", &data) || !checkCopy(c))
        return nullptr;
    const char *bytes;
    Py_ssize_t length;
    Py_buffer view{};
    bool haveView = false;
    if (PyUnicode_Check(data)) {
        bytes = PyUnicode_AsUTF8AndSize(data, &length);
        if (bytes == nullptr)
            return nullptr;
    } else {
        if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0)
            return nullptr;
        haveView = true;
        bytes = static_cast<const char *>(view.buf);
        length = view.len;
    }
    ConnectionObject *conn = c->connection;
    bool ok = false;
    {
        ConnectionLock lock(conn);
        if (lock.ok() && checkCopy(c)) {
            std::string &buffer = *c->copyBuffer;
            if (buffer.size() + static_cast<size_t>(length) < kCopyChunk) {
                buffer.append(bytes, static_cast<size_t>(length));
                ok = true;
            } else {
                ok = sendCopyData(conn, buffer.data(), buffer.size()) &&
                     (conn->interrupt != nullptr ||
                      sendCopyData(conn, bytes, static_cast<size_t>(length)));
                buffer.clear();
                if (copyInterrupted(c))
                    ok = false;
            }
        }
    }
    if (haveView)
        PyBuffer_Release(&view);
    if (!ok)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *cursorCopyWriteRow(CursorObject *c, PyObject *args)
{
    PyObject *row;
    if (!PyArg_ParseTuple(args, "O", &row) || !checkCopy(c))
        return nullptr;
    PyObject *sequence = PySequence_Fast(row, "a row must be a sequence");
    if (sequence == nullptr)
        return nullptr;
    std::string line;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0)
            line.push_back('\t');
        if (appendCopyValue(PySequence_Fast_GET_ITEM(sequence, i), &line) < 0) {
            Py_DECREF(sequence);
            return nullptr;
        }
    }
    Py_DECREF(sequence);
    line.push_back('\n');
    ConnectionObject *conn = c->connection;
    bool ok = false;
    {
        ConnectionLock lock(conn);
        if (lock.ok() && checkCopy(c)) {
            std::string &buffer = *c->copyBuffer;
            buffer.append(line);
            ok = true;
            if (buffer.size() >= kCopyChunk) {
                ok = sendCopyData(conn, buffer.data(), buffer.size());
                buffer.clear();
                if (copyInterrupted(c))
                    ok = false;
            }
        }
    }
    if (!ok)
        return nullptr;
    Py_RETURN_NONE;
}

/* Ends the COPY: with reason None the data is complete (rowcount = rows copied), otherwise
   the COPY is aborted with that reason and nothing of it stays. */
PyObject *cursorCopyEnd(CursorObject *c, PyObject *args)
{
    PyObject *reasonObject;
    if (!PyArg_ParseTuple(args, "O", &reasonObject))
        return nullptr;
    /* Nothing is left to abort once a Ctrl-C or a closed connection ended the COPY: the
       exception that ended it is the one to see. */
    if (reasonObject != Py_None && (!c->copyActive || c->connection == nullptr ||
                                    c->connection->pg == nullptr))
        Py_RETURN_NONE;
    if (!checkCopy(c))
        return nullptr;
    const char *reason = nullptr;
    if (reasonObject != Py_None) {
        reason = PyUnicode_AsUTF8(reasonObject);
        if (reason == nullptr)
            return nullptr;
    }
    ConnectionObject *conn = c->connection;
    Py_INCREF(conn);
    PyObject *outcome = nullptr;
    {
        ConnectionLock lock(conn);
        if (lock.ok() && checkCopy(c)) {
            std::string &buffer = *c->copyBuffer;
            bool sent = reason != nullptr || sendCopyData(conn, buffer.data(), buffer.size());
            buffer.clear();
            if (copyInterrupted(c)) {
                /* raised */
            } else if (sent) {
                c->copyActive = false;
                c->moreResults = false;
                conn->streaming = nullptr;
                long long affected = 0;
                if (!sendCopyEnd(conn, reason)) {
                    /* raised */
                } else if (finishCommand(conn, &affected) == 0) {
                    c->rowcount = affected;
                    outcome = Py_NewRef(Py_None);
                } else if (reason != nullptr && !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                    /* The server's answer to the abort: the caller's exception stands. */
                    PyErr_Clear();
                    outcome = Py_NewRef(Py_None);
                }
            } else {
                /* The data could not go out: the COPY ends with the failure. */
                c->copyActive = false;
                c->moreResults = false;
                conn->streaming = nullptr;
                PyObject *type, *value, *traceback;
                PyErr_Fetch(&type, &value, &traceback);
                if (conn->pg != nullptr && PQconnectionState(conn->pg) == CONN_READY) {
                    if (!sendCopyEnd(conn, "COPY data could not be sent") ||
                        finishCommand(conn, nullptr) < 0)
                        PyErr_Clear();
                }
                PyErr_Restore(type, value, traceback);
            }
        }
    }
    Py_DECREF(conn);
    return outcome;
}

/* ---- Fetching ---- */

bool checkFetch(CursorObject *c)
{
    if (c->closed)
        return raiseCursorClosed();
    if (!c->haveResultSet && !c->streamActive && c->rows.buffered() == 0 && !c->rowsLost)
        return raise(classes.ProgrammingError, "no results to fetch"), false;
    return true;
}

/* Makes sure want rows are buffered, or the result is complete. */
bool fill(CursorObject *c, size_t want)
{
    if (!c->streamActive || c->rows.buffered() >= (want == 0 ? SIZE_MAX : want))
        return true;
    ConnectionObject *conn = c->connection;
    if (!checkOpen(conn))
        return false;
    Py_INCREF(conn);
    bool ok = false;
    {
        ConnectionLock lock(conn);
        if (lock.ok()) {
            if (c->streamActive && conn->pg != nullptr)
                pump(c, want);
            collectNotifications(conn);
            ok = !interrupted(c);
        }
    }
    Py_DECREF(conn);
    return ok;
}

void compact(CursorObject *c)
{
    if (c->rows.buffered() == 0)
        c->rows.count = c->rows.pos = 0;
}

/* The next row (a new reference), NULL at the end (no exception) or with an exception. */
PyObject *nextRow(CursorObject *c)
{
    if (c->rows.buffered() == 0 && !fill(c, static_cast<size_t>(c->batchSize)))
        return nullptr;
    if (c->rows.buffered() == 0) {
        if (c->rowsLost) {
            c->rowsLost = false;
            raiseRowsLost();
        }
        return nullptr;
    }
    PyObject *row = takeEntry(c);
    compact(c);
    if (isRowError(row)) {
        RowErrorObject *e = reinterpret_cast<RowErrorObject *>(row);
        if (!e->final)
            c->rownumber++;
        raiseInstance(e->error);
        Py_DECREF(row);
        return nullptr;
    }
    c->rownumber++;
    return row;
}

PyObject *cursorFetchOne(CursorObject *c, PyObject *)
{
    if (!checkFetch(c))
        return nullptr;
    PyObject *row = nextRow(c);
    if (row == nullptr && !PyErr_Occurred())
        Py_RETURN_NONE;
    return row;
}

/* Whether the result ends in an error right after the next n buffered rows. */
bool failsAfter(CursorObject *c, size_t n)
{
    size_t at = c->rows.pos + n;
    if (at == c->rows.count)
        return c->rowsLost;
    PyObject *entry = c->rows.items[at];
    return isRowError(entry) && reinterpret_cast<RowErrorObject *>(entry)->final;
}

/* Up to size rows (all when size is negative) in a list, stopping in front of a row that
   raises unless it is the first. fetchall does not stop in front of the error that ends the
   result: it raises that error, since all the rows cannot be had. */
PyObject *takeRows(CursorObject *c, Py_ssize_t size)
{
    if (!fill(c, size < 0 ? 0 : static_cast<size_t>(size)))
        return nullptr;
    RowBuffer &b = c->rows;
    size_t available = b.buffered();
    size_t count = size < 0 ? available : std::min(available, static_cast<size_t>(size));
    size_t take = count;
    if (b.errors > 0) {
        take = 0;
        while (take < count && !isRowError(b.items[b.pos + take]))
            ++take;
    }
    if (size < 0 && take > 0 && failsAfter(c, take)) {
        for (size_t i = 0; i < take; ++i)
            Py_DECREF(b.items[b.pos + i]);
        b.pos += take;
        c->rownumber += static_cast<long long>(take);
        take = 0;
    }
    if (take == 0 && (count > 0 || c->rowsLost)) {
        PyObject *row = nextRow(c);
        Py_XDECREF(row);
        return nullptr;
    }
    PyObject *list;
    if (take == b.count && take > 0) {
        /* Every buffered row from the first: the buffer's storage becomes the list's. */
        list = PyList_New(0);
        if (list == nullptr)
            return nullptr;
        PyListObject *l = reinterpret_cast<PyListObject *>(list);
        l->ob_item = b.items;
        l->allocated = static_cast<Py_ssize_t>(b.capacity);
        Py_SET_SIZE(l, static_cast<Py_ssize_t>(take));
        b = RowBuffer{};
    } else {
        list = PyList_New(static_cast<Py_ssize_t>(take));
        if (list == nullptr)
            return nullptr;
        if (take > 0)
            memcpy(reinterpret_cast<PyListObject *>(list)->ob_item, b.items + b.pos,
                   take * sizeof(PyObject *));
        b.pos += take;
        compact(c);
    }
    c->rownumber += static_cast<long long>(take);
    return list;
}

PyObject *cursorFetchMany(CursorObject *c, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"size", nullptr};
    PyObject *sizeObject = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char **>(keywords),
                                     &sizeObject))
        return nullptr;
    if (!checkFetch(c))
        return nullptr;
    Py_ssize_t size = c->arraysize;
    if (sizeObject != Py_None) {
        size = PyNumber_AsSsize_t(sizeObject, PyExc_OverflowError);
        if (size == -1 && PyErr_Occurred())
            return nullptr;
    }
    if (size <= 0)
        return PyList_New(0);
    return takeRows(c, size);
}

PyObject *cursorFetchAll(CursorObject *c, PyObject *)
{
    if (!checkFetch(c))
        return nullptr;
    return takeRows(c, -1);
}

PyObject *cursorIterNext(CursorObject *c)
{
    if (!checkFetch(c))
        return nullptr;
    return nextRow(c);
}

PyObject *cursorNextSet(CursorObject *c, PyObject *)
{
    if (!checkCursor(c))
        return nullptr;
    ConnectionObject *conn = c->connection;
    if (conn->streaming != c || !c->moreResults) {
        resetResult(c);
        Py_RETURN_NONE;
    }
    Py_INCREF(conn);
    PyObject *outcome = nullptr;
    {
        ConnectionLock lock(conn);
        if (lock.ok() && checkOpen(conn) && conn->streaming == c) {
            /* The rest of the current result is read and dropped. */
            dropRows(c);
            if (c->streamActive) {
                c->discard = true;
                pump(c, 0);
            }
            resetResult(c);
            c->noResult = false;
            c->streamActive = true;
            pump(c, static_cast<size_t>(c->batchSize));
            collectNotifications(conn);
            if (!interrupted(c) && !raiseLeadingError(c)) {
                if (c->noResult) {
                    resetResult(c);
                    outcome = Py_NewRef(Py_None);
                } else {
                    outcome = Py_NewRef(Py_True);
                }
            }
        } else if (lock.ok() && checkOpen(conn)) {
            resetResult(c);
            outcome = Py_NewRef(Py_None);
        }
    }
    Py_DECREF(conn);
    return outcome;
}

PyObject *cursorEnter(PyObject *self, PyObject *)
{
    return Py_NewRef(self);
}

PyObject *cursorExit(CursorObject *c, PyObject *)
{
    PyObject *r = cursorClose(c, nullptr);
    Py_XDECREF(r);
    if (r == nullptr)
        return nullptr;
    Py_RETURN_FALSE;
}

PyObject *getDescription(CursorObject *c, void *)
{
    if (c->description == nullptr || !c->haveResultSet)
        Py_RETURN_NONE;
    return Py_NewRef(c->description);
}

PyObject *getRowcount(CursorObject *c, void *)
{
    return PyLong_FromLongLong(c->rowcount);
}

PyObject *getRownumber(CursorObject *c, void *)
{
    if (!c->haveResultSet)
        Py_RETURN_NONE;
    return PyLong_FromLongLong(c->rownumber);
}

PyObject *getConnection(CursorObject *c, void *)
{
    if (c->connection == nullptr)
        Py_RETURN_NONE;
    return Py_NewRef(reinterpret_cast<PyObject *>(c->connection));
}

PyObject *getClosed(CursorObject *c, void *)
{
    return PyBool_FromLong(c->closed || c->connection == nullptr || c->connection->pg == nullptr);
}

PyObject *getNone(CursorObject *, void *)
{
    Py_RETURN_NONE;
}

int setLongAttribute(PyObject *value, long *target, long minimum, const char *name)
{
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "%s cannot be deleted", name);
        return -1;
    }
    long n = PyLong_AsLong(value);
    if (n == -1 && PyErr_Occurred())
        return -1;
    if (n < minimum) {
        PyErr_Format(PyExc_ValueError, "%s must be at least %ld", name, minimum);
        return -1;
    }
    *target = n;
    return 0;
}

PyObject *getArraysize(CursorObject *c, void *)
{
    return PyLong_FromLong(c->arraysize);
}

int setArraysize(CursorObject *c, PyObject *value, void *)
{
    return setLongAttribute(value, &c->arraysize, 1, "arraysize");
}

PyObject *getBatchSize(CursorObject *c, void *)
{
    return PyLong_FromLong(c->batchSize);
}

int setBatchSize(CursorObject *c, PyObject *value, void *)
{
    return setLongAttribute(value, &c->batchSize, 1, "batch_size");
}

PyMethodDef cursorMethods[] = {
    {"execute", method(ZEMBRA_GUARDED(cursorExecute)), METH_VARARGS | METH_KEYWORDS,
     "execute(operation, parameters=None, *, stdin=None)\n\nRuns one statement. With "
     "parameters, the '?' placeholders are bound on the server; without, the text may hold "
     "several statements (see nextset). COPY ... FROM LOCAL is served from the client's "
     "files; LOCAL STDIN reads the file object given as stdin."},
    {"executemany", method(ZEMBRA_GUARDED(cursorExecuteMany)),
     METH_VARARGS | METH_KEYWORDS,
     "executemany(operation, seq_of_parameters)\n\nPrepares the statement once and runs it "
     "for every parameter set. A failure names the set in the exception's row_index."},
    {"fetchone", method(ZEMBRA_GUARDED(cursorFetchOne)), METH_NOARGS,
     "fetchone()\n\nThe next row as a tuple, or None when no rows are left."},
    {"fetchmany", method(ZEMBRA_GUARDED(cursorFetchMany)),
     METH_VARARGS | METH_KEYWORDS,
     "fetchmany(size=cursor.arraysize)\n\nUp to size rows as a list."},
    {"fetchall", method(ZEMBRA_GUARDED(cursorFetchAll)), METH_NOARGS,
     "fetchall()\n\nAll remaining rows as a list."},
    {"nextset", method(ZEMBRA_GUARDED(cursorNextSet)), METH_NOARGS,
     "nextset()\n\nMoves to the next result of a multi-statement text: True, or None when "
     "there is none. An error of that statement is raised."},
    {"close", method(ZEMBRA_GUARDED(cursorClose)), METH_NOARGS,
     "close()\n\nCloses the cursor; its unread rows are dropped."},
    {"_copy_begin", method(ZEMBRA_GUARDED(cursorCopyBegin)), METH_VARARGS, "Starts a COPY FROM STDIN."},
    {"_copy_write", method(ZEMBRA_GUARDED(cursorCopyWrite)), METH_VARARGS, "Sends COPY data."},
    {"_copy_write_row", method(ZEMBRA_GUARDED(cursorCopyWriteRow)), METH_VARARGS,
     "Sends one row in COPY's text format."},
    {"_copy_end", method(ZEMBRA_GUARDED(cursorCopyEnd)), METH_VARARGS,
     "Ends the COPY (None) or aborts it with a reason."},
    {"__enter__", method(ZEMBRA_GUARDED(cursorEnter)), METH_NOARGS, nullptr},
    {"__exit__", method(ZEMBRA_GUARDED(cursorExit)), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef cursorGetSet[] = {
    {"description", reinterpret_cast<getter>(ZEMBRA_GUARDED(getDescription)), nullptr,
     "One 7-item sequence per column (name, type_code, display_size, internal_size, "
     "precision, scale, null_ok), or None after a statement without rows.",
     nullptr},
    {"rowcount", reinterpret_cast<getter>(ZEMBRA_GUARDED(getRowcount)), nullptr,
     "Rows returned by the last query (once all have arrived), rows affected by the last "
     "DML statement, or -1.",
     nullptr},
    {"rownumber", reinterpret_cast<getter>(ZEMBRA_GUARDED(getRownumber)), nullptr,
     "Index of the next row in the current result set.", nullptr},
    {"connection", reinterpret_cast<getter>(ZEMBRA_GUARDED(getConnection)), nullptr,
     "The connection of the cursor.", nullptr},
    {"closed", reinterpret_cast<getter>(ZEMBRA_GUARDED(getClosed)), nullptr,
     "True once the cursor or its connection is closed.", nullptr},
    {"lastrowid", reinterpret_cast<getter>(ZEMBRA_GUARDED(getNone)), nullptr, "Always None.", nullptr},
    {"arraysize", reinterpret_cast<getter>(ZEMBRA_GUARDED(getArraysize)), reinterpret_cast<setter>(ZEMBRA_GUARDED(setArraysize)),
     "Rows fetchmany() returns by default (1).", nullptr},
    {"batch_size", reinterpret_cast<getter>(ZEMBRA_GUARDED(getBatchSize)),
     reinterpret_cast<setter>(ZEMBRA_GUARDED(setBatchSize)),
     "Rows read from the server at a time while a result is fetched or iterated (2000).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void rowErrorDealloc(RowErrorObject *e)
{
    Py_XDECREF(e->error);
    PyObject_Free(e);
}

} // namespace

namespace {

void receiveRow(CursorObject *c, const RowValue *values, int count)
{
    c->rowsReceived++;
    if (c->discard)
        return;
    if (!c->columnsReady) {
        const PGqueryResult *current = PQcurrentResult(c->connection->pg);
        if (current != nullptr && !setUpColumns(c, current)) {
            failRows(c);
            return;
        }
    }
    if (static_cast<size_t>(count) != c->columns->size()) {
        PyErr_SetString(classes.InterfaceError, "a row does not match its columns");
        pushError(c, nullptr, false);
        return;
    }
    PyObject *row = convertRow(c->columns->data(), values, count);
    if (row == nullptr) {
        /* A value that cannot be converted fails its row only; running out of memory ends
           the result. */
        if (PyErr_ExceptionMatches(PyExc_MemoryError))
            failRows(c);
        else
            pushError(c, nullptr, false);
        return;
    }
    if (!storeEntry(c, row))
        failRows(c);
}

} // namespace

// Called by the library's row callback, from inside the library: nothing may unwind through
// it, and it returns with no exception set. What goes wrong is kept in the cursor's rows and
// raised by the fetch that reaches it.
void cursorReceiveRow(CursorObject *c, const RowValue *values, int count)
{
    try {
        receiveRow(c, values, count);
    } catch (const std::bad_alloc &) {
        failRows(c);
    }
}

int cursorFinishStream(CursorObject *c)
{
    Py_INCREF(c);
    pump(c, 0);
    Py_DECREF(c);
    return 0;
}

PyTypeObject CursorType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "zembra._zembra.Cursor", /* tp_name */
    sizeof(CursorObject),                                       /* tp_basicsize */
};

PyTypeObject RowErrorType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "zembra._zembra.RowError", /* tp_name */
    sizeof(RowErrorObject),                                       /* tp_basicsize */
};

namespace {
struct CursorTypeSetUp {
    CursorTypeSetUp()
    {
        PyTypeObject &t = CursorType;
        t.tp_dealloc = reinterpret_cast<destructor>(ZEMBRA_GUARDED(cursorDealloc));
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
        t.tp_doc = "A cursor on a connection (use connection.cursor()).";
        t.tp_traverse = reinterpret_cast<traverseproc>(cursorTraverse);
        t.tp_clear = reinterpret_cast<inquiry>(cursorClear);
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = reinterpret_cast<iternextfunc>(ZEMBRA_GUARDED(cursorIterNext));
        t.tp_methods = cursorMethods;
        t.tp_getset = cursorGetSet;
        t.tp_init = reinterpret_cast<initproc>(ZEMBRA_GUARDED(cursorInit));
        t.tp_new = ZEMBRA_GUARDED(cursorNew);
        t.tp_weaklistoffset = offsetof(CursorObject, weakrefs);

        PyTypeObject &e = RowErrorType;
        e.tp_dealloc = reinterpret_cast<destructor>(ZEMBRA_GUARDED(rowErrorDealloc));
        e.tp_flags = Py_TPFLAGS_DEFAULT;
        e.tp_doc = "An error held in place of a row.";
    }
} cursorTypeSetUp;
} // namespace

} // namespace zembra
