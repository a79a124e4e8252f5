/*
 * zembra_ext.h — what the translation units of the _zembra extension share: the connection
 * and cursor records, the guards that release the interpreter lock and take a connection's
 * own lock, and the conversion and error helpers. Include it first (it pulls in Python.h).
 */
#ifndef ZEMBRA_EXT_H
#define ZEMBRA_EXT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "client/zembra_client.h"

namespace zembra {

/* Exception classes and helpers of the Python package, handed over by zembra/__init__.py. */
struct Classes {
    PyObject *Error, *Warning, *InterfaceError, *DatabaseError, *InternalError,
        *OperationalError, *ProgrammingError, *IntegrityError, *DataError, *NotSupportedError;
    PyObject *decimalType; /* decimal.Decimal */
    PyObject *uuidType;    /* uuid.UUID */
    PyObject *converters;  /* dict: type id -> callable(text) */
};
extern Classes classes;

struct CursorObject;

struct ConnectionObject {
    PyObject_HEAD
    PGconn *pg;                   /* NULL after close */
    CancelHandle *cancel;         /* guarded by cancelMutex */
    std::mutex *cancelMutex;
    std::timed_mutex *lock;       /* serialises the threads that share the connection */
    std::atomic<pthread_t> *owner;
    std::atomic<bool> *held;
    bool autocommit;
    PyObject *notifies;           /* list of (pid, channel, payload) */
    CursorObject *sink;           /* receives the rows the library parses now (or NULL) */
    CursorObject *streaming;      /* whose command's results are still on the connection */
    PyObject *interrupt;          /* KeyboardInterrupt caught while waiting (type, value, tb) */
    PyObject *interruptValue;
    PyObject *interruptTraceback;
    bool abandoned;               /* a second Ctrl-C: stop waiting, close the connection */
    PyObject *weakrefs;
};

/* How the values of a column become objects, chosen once per result: the common types
   have their own paths in the row loop, every other one goes through convertValue. */
enum class ValueKind : uint8_t { Converter, Integer, Float, Text, Date, Timestamp, Other };

struct Column {
    uint64_t typeId;
    PyObject *converter; /* registered converter or NULL */
    ValueKind kind;
};

/* The rows (and RowError objects) of the current result that are converted and not yet
   fetched: items[pos, count). The storage comes from the interpreter's allocator, so that
   fetchall can hand all of it to the list it returns instead of copying every pointer. */
struct RowBuffer {
    PyObject **items;
    size_t count;
    size_t capacity;
    size_t pos;
    size_t errors; /* RowError objects among items[pos, count) */
    size_t buffered() const { return count - pos; }
};

struct CursorObject {
    PyObject_HEAD
    ConnectionObject *connection;
    bool closed;
    PyObject *description;        /* list of 7-tuples, or NULL */
    long long rowcount;
    long long rownumber;
    long arraysize;
    long batchSize;
    RowBuffer rows;
    long long rowsReceived;       /* rows of the current result so far */
    std::vector<Column> *columns;
    bool columnsReady;
    bool haveResultSet;           /* the current result has columns */
    bool streamActive;            /* rows of the current result are still arriving */
    bool moreResults;             /* the command may still produce results */
    bool noResult;                /* the command had no further result (nextset) */
    bool discard;                 /* rows arriving now are dropped (nextset skips them) */
    bool rowsLost;                /* memory ran out and not even the error could be kept: the
                                     buffered rows end in a MemoryError */
    PGqueryResult *result;        /* the completed current result */
    bool copyActive;              /* a COPY FROM STDIN of this cursor is open */
    std::string *copyBuffer;      /* COPY data not sent yet */
    PyObject *weakrefs;
};

extern PyTypeObject ConnectionType;
extern PyTypeObject CursorType;
extern PyTypeObject RowErrorType;

/* Releases the interpreter lock for its lifetime. */
class Unlocked {
  public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(state_); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

  private:
    PyThreadState *state_;
};

/* Takes the connection's lock, waiting with the interpreter lock released so that the
   holder can go on. ok() is false (ProgrammingError set) when this thread holds it already,
   which only a converter or callback re-entering the connection can do, and false with the
   exception of a signal handler (KeyboardInterrupt) when a Ctrl-C ends the wait. */
class ConnectionLock {
  public:
    explicit ConnectionLock(ConnectionObject *conn);
    ~ConnectionLock();
    bool ok() const { return locked_; }
    ConnectionLock(const ConnectionLock &) = delete;
    ConnectionLock &operator=(const ConnectionLock &) = delete;

  private:
    ConnectionObject *conn_;
    bool locked_;
};

/* The entry points the interpreter calls (methods, getters, setters, type slots): no C++
   exception may leave them, since one that unwinds into the interpreter ends the process. A
   std::bad_alloc from a container or a new becomes MemoryError; the RAII guards inside have
   taken the interpreter lock back by then. */
/* MemoryError "out of memory" (module.cpp); returns NULL. */
PyObject *raiseNoMemory();
/* The pending exception as an instance, its traceback dropped (NULL when none is set); and
   that instance raised again (module.cpp). */
PyObject *takeException();
void raiseInstance(PyObject *error);

template <auto F>
struct Guarded;
template <typename R, typename... A, R (*F)(A...)>
struct Guarded<F> {
    static R call(A... args) noexcept
    {
        try {
            return F(args...);
        } catch (const std::bad_alloc &) {
            raiseNoMemory();
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in zembra");
        }
        if constexpr (std::is_void_v<R>)
            return;
        else if constexpr (std::is_pointer_v<R>)
            return nullptr;
        else
            return static_cast<R>(-1);
    }
};
#define ZEMBRA_GUARDED(function) (&Guarded<&function>::call)

/* Casts for the method tables: the interpreter calls every method through PyCFunction. */
template <typename F>
inline PyCFunction method(F function)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

/* Runs a library call that waits inside the library (the bulk-load driver) on a helper
   thread, while the calling thread waits for it with the interpreter lock released and
   looks for signals every kSignalTick: the library's own waits go on through EINTR and would
   never see a Ctrl-C. The work does not use the interpreter; what needs it (reading a file
   object) it hands to the calling thread with onCaller. When no thread can be started the
   work runs on the calling thread, and cannot be interrupted. */
class BackgroundCall {
  public:
    BackgroundCall();
    ~BackgroundCall();
    BackgroundCall(const BackgroundCall &) = delete;
    BackgroundCall &operator=(const BackgroundCall &) = delete;

    void start(std::function<void()> work);
    /* Waits until the work has ended; each signal whose handler raised calls onSignal, with
       the exception set, which must take it. */
    void wait(const std::function<void()> &onSignal);
    /* From the work: runs task on the waiting thread, with the interpreter lock. */
    void onCaller(const std::function<void()> &task);

    struct Shared; /* what the helper and the waiting thread share */

  private:
    std::unique_ptr<Shared> shared_;
    std::thread thread_;
    bool inline_ = false;
};

/* How long a wait goes on before it looks for a signal again (milliseconds). */
constexpr int kSignalTick = 200;

/* ---- module.cpp ---- */
PyObject *raise(PyObject *cls, const char *message);
/* The exception class for a SQL state. */
PyObject *classForSqlState(const char *sqlstate);
/* Makes the exception for an error result of pg's (class by SQL state, report fields as
   attributes; an error without SQL state on a lost connection is an OperationalError). */
PyObject *errorFromResult(const PGqueryResult *res, PGconn *pg);
/* OperationalError with the library's error text, trailing blanks removed. */
PyObject *raiseConnectionError(PGconn *pg, PyObject *cls);

/* ---- values.cpp ---- */
/* A column of type typeId, converted by converter (a new reference, or NULL for the
   built-in conversion). */
Column makeColumn(uint64_t typeId, PyObject *converter);
/* One value from the server's text form by type id (length bytes, NUL behind them). */
PyObject *convertValue(const Column &column, const char *data, int length);
/* The tuple of one row (count values, one per column); NULL with the exception of the first
   value that fails. A tuple that can hold no container is not tracked by the collector. */
PyObject *convertRow(const Column *columns, const RowValue *values, int count);
int valuesInit();

/* ---- params.cpp ---- */
struct ParamSet {
    std::vector<uint64_t> types;
    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<std::string> texts;
    std::vector<Py_buffer> views;
    std::vector<PyObject *> owned;
    ParamSet() = default;
    ParamSet(const ParamSet &) = delete;
    ParamSet &operator=(const ParamSet &) = delete;
    ~ParamSet() { clear(); }
    void clear();
};
/* Appends one value in COPY's text format (None as \N, bytes in bytea's hex form); -1 with
   an exception set. */
int appendCopyValue(PyObject *value, std::string *row);
/* Converts a parameter sequence; -1 with an exception set. */
int bindParams(PyObject *params, ParamSet *out);
int paramsInit();

/* ---- connection.cpp ---- */
/* Closes a connection that can no longer be kept in step with the server; later calls raise
   InterfaceError as after close(). */
void closeBrokenConnection(ConnectionObject *conn);
/* The connection is open (InterfaceError otherwise) and not lost (OperationalError). */
bool checkOpen(ConnectionObject *conn);
/* Waits for the next result of the command in progress, parsing rows into sink. Returns 1
   with *out the result (NULL: the command is finished), or 0 when sink holds want rows. */
int nextResult(ConnectionObject *conn, CursorObject *sink, size_t want, PGqueryResult **out);
/* Ends whatever an earlier command left on the connection: the rows of a streaming cursor
   are kept by that cursor, everything else is read and dropped. -1 with an exception. */
int settle(ConnectionObject *conn);
/* Reads the answer of a command sent without a receiving cursor up to its end, its rows
   dropped; adds the rows it affected to *affected (when given). -1 with the first error of
   the command raised. */
int finishCommand(ConnectionObject *conn, long long *affected);
/* Rows affected, from a command tag such as "INSERT 0 3" or "UPDATE 2"; -1 when none. */
long long affectedRows(const char *tag);
/* Ends a COPY the client did not ask for: COPY IN with a failure, COPY OUT by reading and
   dropping its data, a bulk load by refusing it (closing the connection when that fails). */
void abandonCopy(ConnectionObject *conn, ExecStatusType status);
/* Why a bulk load execute() did not ask for is refused: the refusal sent to the server and
   the text of the NotSupportedError raised for it. */
inline constexpr const char *kCopyLocalNotSupported = "COPY LOCAL is not supported by execute()";
/* Runs a statement without rows (BEGIN, COMMIT, ...); -1 with the server's error raised. */
int runCommand(ConnectionObject *conn, const char *sql);
/* Opens a transaction when autocommit is off and none is open. */
int beginIfNeeded(ConnectionObject *conn);
/* Raises a KeyboardInterrupt caught while waiting, if any (closing the connection when the
   wait was given up); -1 when one was raised. */
int raisePendingInterrupt(ConnectionObject *conn);
void collectNotifications(ConnectionObject *conn);
/* Waits with the interpreter lock released until the socket is readable (or, with
   forWrite, writable), or for one kSignalTick: the caller reads and looks again either way,
   which also takes in what the library holds back inside a TLS session, where the socket
   does not show it. A Ctrl-C meanwhile sends a cancel request and is kept for raising once
   the server has answered. A second one gives up on a server that does not answer
   (conn->abandoned); the connection is closed when the interrupt is raised. */
void waitSocket(ConnectionObject *conn, bool forWrite);
inline void waitReadable(ConnectionObject *conn)
{
    waitSocket(conn, false);
}
/* Sends what the connection holds back in its non-blocking mode, waiting as waitSocket does
   (reading what the server sends meanwhile); -1 with OperationalError raised when the
   connection fails, 0 otherwise (also when a second Ctrl-C gave up on it). */
int flushWaiting(ConnectionObject *conn);
/* Runs work, library calls on conn->pg that may wait inside the library, in a BackgroundCall
   (call); a Ctrl-C meanwhile is handled as by waitSocket, and a second one shuts the socket
   down so that the work fails at once. */
void runWaiting(ConnectionObject *conn, BackgroundCall &call, std::function<void()> work);

/* Puts the connection in the library's non-blocking mode, so that no send waits inside the
   library: what the socket does not take at once is held back for flushWaiting. end() (or
   the destructor) puts the blocking mode back once nothing is held back any more. */
class NonBlocking {
  public:
    explicit NonBlocking(ConnectionObject *conn)
        : conn_(conn), on_(conn->pg != nullptr && PQsetNonBlockingMode(conn->pg, 1) == 0)
    {
    }
    ~NonBlocking() { end(); }
    void end()
    {
        if (on_ && conn_->pg != nullptr)
            (void)PQsetNonBlockingMode(conn_->pg, 0);
        on_ = false;
    }
    NonBlocking(const NonBlocking &) = delete;
    NonBlocking &operator=(const NonBlocking &) = delete;

  private:
    ConnectionObject *conn_;
    bool on_;
};

/* ---- copy_local.cpp ---- */
/* ProgrammingError: a stdin= argument for a statement that does not read it. */
PyObject *raiseStdinUnused();
/* Whether execute() can run the COPY ... FROM LOCAL statement with this stdin= argument
   (None or a file object); false with ProgrammingError or NotSupportedError set. */
bool checkCopyLocal(const char *text, size_t length, PyObject *stdinFile);
/* Sends the statement and serves its load with the bulk-load driver; with the connection's
   lock held, the earlier command settled and the cursor's result reset. The cursor's
   rowcount becomes the rows loaded. A refusal of the driver's raises ProgrammingError with
   its text, and the connection goes on. */
PyObject *runCopyLocal(CursorObject *c, const char *text, size_t length, PyObject *stdinFile);

/* ---- cursor.cpp ---- */
/* The row callback's target: appends one converted row. */
void cursorReceiveRow(CursorObject *cursor, const RowValue *values, int count);
/* Reads the rest of the cursor's current result into its buffer. */
int cursorFinishStream(CursorObject *cursor);

} // namespace zembra

#endif
