/*
 * module.h — what the translation units of the quor_zembra_client extension module share:
 * the connection and cursor instance records, the type objects, the DB-API exception
 * classes and the helpers that raise errors and convert values. Include it first: it pulls
 * in Python.h, which must precede every system header.
 */
#ifndef ZEMBRA_PYTHON_MODULE_H
#define ZEMBRA_PYTHON_MODULE_H

#include <Python.h>
#include <pythread.h>
#include <structmember.h>

#include <stdint.h>

#include "client/zembra_client.h"

#define ZC_EXPORT __attribute__((visibility("default")))

/* Client type and version reported to the server, and the module's version. */
#define ZC_CLIENT_TYPE "Python Client"
#define ZC_CLIENT_VERSION "8.1.0.0"

/* Sizes of the fixed buffers used while connecting: a connection string and the
   "connsettings" value hold at most 1023 characters, a session label 255. */
enum { ZC_CONNINFO_BUFFER = 1024, ZC_LABEL_BUFFER = 256 };

/* Instance record of "quorclient.connection". */
typedef struct ConnectionObject {
    PyObject_HEAD
    char *dsn;                   /* PyMem copy of the connection string, password masked */
    long closed;                 /* 0 open, 1 closed or failed */
    PGconn *pgconn;              /* NULL before connecting and after close */
    CancelHandle *cancel_handle; /* made after each successful connect */
    int protocol_major;
    int server_version;          /* major * 10000 + minor * 100 + patch */
    /* Fields the module adds: the connection's own lock (threads.h). */
    PyThread_type_lock lock;
    long lock_owner;             /* thread holding it, while lock_depth > 0 */
    int lock_depth;
} ConnectionObject;

/* Instance record of "quorclient.cursor". */
typedef struct CursorObject {
    PyObject_HEAD
    PyObject *connection;   /* a ConnectionObject, or NULL after garbage collection cleared it */
    long closed;
    PyObject *description;  /* tuple of column descriptions, or NULL */
    PGqueryResult *result;  /* current result, owned by the cursor (or by result_holder) */
    PyObject *query;        /* byte string of the last execute */
    long rowcount;
    long columns;
    long arraysize;
    long rownumber;
    int plan_counter;       /* executemany calls so far; numbers the statement names */
    PyObject *stdin_file;   /* member "stdin": file read by COPY FROM STDIN */
    /* Fields the module adds for its own bookkeeping. */
    PyObject *result_holder; /* set once a binary value was handed out: owns result then */
    uint64_t *column_types;  /* type id per column of result (PyMem), NULL when none */
    int copy_completed;      /* result is a COPY IN result whose COPY this cursor finished */
} CursorObject;

extern PyTypeObject zcConnectionType;
extern PyTypeObject zcCursorType;

/* The ten DB-API exception classes (set by quorclient_create_exceptions). */
extern PyObject *zcError;
extern PyObject *zcWarning;
extern PyObject *zcInterfaceError;
extern PyObject *zcDatabaseError;
extern PyObject *zcInternalError;
extern PyObject *zcOperationalError;
extern PyObject *zcProgrammingError;
extern PyObject *zcIntegrityError;
extern PyObject *zcDataError;
extern PyObject *zcNotSupportedError;

/* The namedtuple "column", or Py_None when collections.namedtuple is missing. */
extern PyObject *zcColumnType;

extern "C" {
ZC_EXPORT void initquor_zembra_client(void);
ZC_EXPORT void quorclient_create_exceptions(PyObject *moduleDict);
ZC_EXPORT void extract_property(const char *source, char *destination, const char *key,
                                char *value);
}

/* ---- connection.cpp ---- */

/* Readies the connection type's record (flags, slots, tables) before PyType_Ready. */
void zcSetUpConnectionType(void);
/* The bounded form of extract_property: returns false, writing nothing past either buffer,
   when the destination or the value would not fit (sizes include the NUL). */
bool zcExtractProperty(const char *source, char *destination, size_t destinationSize,
                       const char *key, char *value, size_t valueSize);
/* Masks the value of every password option of a connection string in place. */
void zcMaskPassword(char *dsn);
/* Closes the connection object: closed = 1, the library connection released. */
void zcCloseConnection(ConnectionObject *conn);
/* When the library connection was lost (state CONN_FAILED), or res is an error whose
   severity ends the session (FATAL, PANIC), closes the connection object and returns true. */
bool zcConnectionLost(ConnectionObject *conn, const PGqueryResult *res = nullptr);
/* True when res is an error whose severity ends the session (FATAL, PANIC). */
bool zcEndsSession(const PGqueryResult *res);
/* Takes and frees every notification the library has queued: the module has no way to hand
   them out, and a server could otherwise make them pile up for the life of the connection. */
void zcDropNotifications(PGconn *pgconn);

/* ---- cursor.cpp ---- */

void zcSetUpCursorType(void);
/* Frees (or hands to its holder) the cursor's current result; result becomes NULL. */
void zcCursorDropResult(CursorObject *cursor);
/* No result set to read: rowcount -1, no columns, row number 0. */
void zcCursorResetCounts(CursorObject *cursor);
/* Makes res the current result and caches its column types; false on memory exhaustion. */
bool zcCursorSetResult(CursorObject *cursor, PGqueryResult *res);
/* Raises the server error of an error result by its SQL state (connection loss:
   OperationalError, and the connection object is closed). Returns NULL. */
PyObject *zcRaiseServerError(CursorObject *cursor, const PGqueryResult *res);
/* The statement refusals execute and executemany share (the interpreter's own error of the
   UTF-8 conversion is cleared first); both return NULL. */
PyObject *zcRaiseUnicodeConversionFailed(void);
PyObject *zcRaiseStatementHasNul(void);
/* The error text of the cursor's library connection ("" when none). */
const char *zcConnectionErrorText(CursorObject *cursor);

/* ---- fetch.cpp ---- */

PyObject *zcCursorFetchOne(CursorObject *cursor, PyObject *unused);
PyObject *zcCursorFetchMany(CursorObject *cursor, PyObject *args, PyObject *kwargs);
PyObject *zcCursorFetchAll(CursorObject *cursor, PyObject *unused);
/* The Python object that keeps the cursor's current result alive for binary views. */
PyObject *zcCursorResultHolder(CursorObject *cursor);
/* Readies the internal result-holder and binary-value types. */
int zcSetUpFetchTypes(void);

/* ---- convert.cpp ---- */

/* Imports datetime and its C API capsule; -1 with ImportError set on failure. */
int zcConvertInit(void);
/* Converts one non-NULL value of the given type id from its text form: length bytes at
   text, followed by a NUL. owner keeps the bytes of a binary value alive (the view refers
   to them without copying). */
PyObject *zcConvertValue(uint64_t typeId, const char *text, int length, PyObject *owner);
/* Switches the C fast path for canonical date and time texts (on by default). */
void zcSetDateFastPath(bool enabled);
/* A writable memoryview of format "B" over length bytes at data, kept alive by owner. */
PyObject *zcBinaryView(PyObject *owner, char *data, Py_ssize_t length);
/* Whether values of the type id come back as such a view (the byte-string types). */
bool zcIsBinaryType(uint64_t typeId);

/* ---- executemany.cpp ---- */

PyObject *zcCursorExecuteMany(CursorObject *cursor, PyObject *args, PyObject *kwargs);

/* Casts for the method tables: the interpreter calls every method through PyCFunction. */
template <typename F>
inline PyCFunction zcMethod(F function)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

#endif /* ZEMBRA_PYTHON_MODULE_H */
