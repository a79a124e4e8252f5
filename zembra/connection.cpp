/*
 * connection.cpp — the connection type of _zembra: opening (with the interpreter lock
 * released), the per-connection lock, the wait loop every command goes through (rows are
 * parsed into the receiving cursor by the library's row callback, Ctrl-C becomes a cancel
 * request), transactions, cancel from any thread, notifications and close.
 */
#include "zembra/zembra_ext.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#ifndef ZEMBRA_PACKAGE_VERSION
// Fallback for a build that defines no version of its own; connectionInit passes it on as the
// client version unless the caller gives client_version.
#define ZEMBRA_PACKAGE_VERSION "0.0.0"
#endif

namespace zembra {

// Takes the per-connection mutex for one call. On both failure paths an exception is set and
// locked_ stays false, so the destructor leaves the mutex alone; a caller must test ok() before it
// touches the connection.
ConnectionLock::ConnectionLock(ConnectionObject *conn) : conn_(conn), locked_(false)
{
    pthread_t self = pthread_self();
    // The same thread can come back here while it holds the lock, for instance from a Python
    // signal handler that PyErr_CheckSignals runs during a wait. Locking a std::timed_mutex twice
    // on one thread is undefined, so this is refused before try_lock.
    if (conn->held->load() && pthread_equal(conn->owner->load(), self)) {
        PyErr_SetString(classes.ProgrammingError,
                        "the connection is already in use by this thread");
        return;
    }
    /* Another thread's command may run for long: the wait for it ends on a Ctrl-C (that
       command is the other thread's, nothing is cancelled). */
    while (!conn->lock->try_lock()) {
        bool locked;
        {
            // The interpreter lock is released for the wait, because the holder needs it to finish
            // its command and give the mutex back.
            Unlocked unlocked;
            locked = conn->lock->try_lock_for(std::chrono::milliseconds(kSignalTick));
        }
        if (locked)
            break;
        if (PyErr_CheckSignals() < 0)
            return;
    }
    // owner is stored before held. The other way round, a thread that held the lock earlier could
    // see held true beside its own old id and be told wrongly that it is using the connection.
    conn->owner->store(self);
    conn->held->store(true);
    locked_ = true;
}

ConnectionLock::~ConnectionLock()
{
    if (locked_) {
        // Cleared while the mutex is still ours; after the unlock, the store could wipe out the
        // flag the next holder has just set.
        conn_->held->store(false);
        conn_->lock->unlock();
    }
}

namespace {

/* The text of every use of a connection that close() ended: a cancel request, and the
   InterfaceError of any other call. */
constexpr const char *kConnectionClosed = "the connection is closed";

// Installed in place of the library's notice printer, so that notices are dropped.
void ignoreNotice(void *, const char *) {}

// Called by the library for the rows it parses. nextResult sets conn->sink just around the calls
// that may deliver rows; with no sink the rows are dropped, which is how settle and finishCommand
// discard them.
void rowCallback(void *arg, const RowValue *values, int count)
{
    ConnectionObject *conn = static_cast<ConnectionObject *>(arg);
    if (conn->sink == nullptr)
        return;
    cursorReceiveRow(conn->sink, values, count);
}

/* Sends a cancel request through the cancel handle; false with the reason in text. */
bool sendCancel(ConnectionObject *conn, std::string *text)
{
    char buffer[256] = "";
    int ok;
    {
        Unlocked unlocked;
        // cancelMutex keeps disconnect from freeing the handle while PQcancel uses it. The guard
        // is declared after Unlocked and so is released before the interpreter lock is taken back.
        // disconnect waits for this mutex with the interpreter lock held, so the opposite order
        // could deadlock the two threads.
        std::lock_guard<std::mutex> guard(*conn->cancelMutex);
        ok = conn->cancel != nullptr ? PQcancel(conn->cancel, buffer, sizeof buffer) : 0;
        if (conn->cancel == nullptr)
            snprintf(buffer, sizeof buffer, "%s", kConnectionClosed);
    }
    if (!ok && text != nullptr)
        *text = buffer;
    return ok != 0;
}

// Shared end of close(), deallocation and broken or abandoned connections. Calling it again does
// no harm: each pointer is set to null when it is given up. It leaves an exception that is already
// raised in place.
void disconnect(ConnectionObject *conn)
{
    PGconn *pg = conn->pg;
    // Set to null before PQdisconnect releases the interpreter lock, so that another thread
    // running meanwhile finds the connection closed and not a pointer about to be freed.
    conn->pg = nullptr;
    if (conn->streaming != nullptr) {
        // The cursor that was still receiving rows is told that nothing more will come, so that it
        // does not go back to a connection that is gone.
        conn->streaming->streamActive = false;
        conn->streaming->moreResults = false;
        conn->streaming = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(*conn->cancelMutex);
        if (conn->cancel != nullptr)
            PQfreeCancelHandle(conn->cancel);
        conn->cancel = nullptr;
    }
    if (pg != nullptr) {
        Unlocked unlocked;
        PQdisconnect(pg);
    }
}

/* Connects, waiting in slices so that a Ctrl-C gives the attempt up (no statement runs
   yet: nothing is cancelled); NULL with its KeyboardInterrupt raised then. NULL without an
   exception: out of memory. */
PGconn *openConnection(const char *conninfo, const char *clientType, const char *clientVersion,
                       const char *label)
{
    PGconn *pg;
    {
        Unlocked unlocked;
        pg = PQopenLabeledAsync(conninfo, clientType, clientVersion, label);
    }
    if (pg == nullptr)
        return nullptr;
    ConnState state = PQconnectionState(pg);
    // A new attempt starts as if it were waiting to write; PQconnectWait then says what to wait
    // for next. The loop ends on any other answer, success or failure alike, and the caller tells
    // them apart by the connection state.
    PollResult next = state == CONN_FAILED || state == CONN_BAD_OPTIONS ? POLL_FAILED : POLL_WRITE;
    while (next == POLL_READ || next == POLL_WRITE) {
        {
            Unlocked unlocked;
            next = PQconnectWait(pg, next, kSignalTick);
        }
        // Signals are looked at just while the attempt is unfinished. An attempt that has ended is
        // returned as it is, and a pending Ctrl-C is left for the next check.
        if ((next == POLL_READ || next == POLL_WRITE) && PyErr_CheckSignals() < 0) {
            Unlocked unlocked;
            PQdisconnect(pg);
            return nullptr;
        }
    }
    return pg;
}

PyObject *connectionNew(PyTypeObject *type, PyObject *, PyObject *)
{
    ConnectionObject *self = reinterpret_cast<ConnectionObject *>(type->tp_alloc(type, 0));
    if (self == nullptr)
        return nullptr;
    // tp_alloc zeroes the object, so members not yet made are null and the deallocator can run
    // after a failure at any of these four steps.
    try {
        self->cancelMutex = new std::mutex;
        self->lock = new std::timed_mutex;
        self->owner = new std::atomic<pthread_t>(pthread_t());
        self->held = new std::atomic<bool>(false);
    } catch (const std::bad_alloc &) {
        Py_DECREF(self);  // the deallocator frees the members made so far
        return raiseNoMemory();
    }
    self->notifies = PyList_New(0);
    if (self->notifies == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(self);
}

int connectionInit(ConnectionObject *self, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"conninfo", "label", "client_type", "client_version",
                                     nullptr};
    const char *conninfo;
    const char *label = "";
    const char *clientType = "zembra";
    const char *clientVersion = ZEMBRA_PACKAGE_VERSION;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|zss", const_cast<char **>(keywords),
                                     &conninfo, &label, &clientType, &clientVersion))
        return -1;
    // __init__ can be called again from Python; a second call on an open connection would lose the
    // first PGconn. After close() pg is null, so the call is accepted and opens a new one.
    if (self->pg != nullptr) {
        PyErr_SetString(classes.InterfaceError, "the connection is already open");
        return -1;
    }
    // The "z" format lets label be None, which arrives as a null pointer.
    if (label == nullptr)
        label = "";
    PGconn *pg = openConnection(conninfo, clientType, clientVersion, label);
    // openConnection returns null for two reasons: with an exception set it was a Ctrl-C, without
    // one the memory ran out.
    if (pg == nullptr && PyErr_Occurred())
        return -1;
    if (pg == nullptr) {
        PyErr_SetString(classes.OperationalError, "out of memory while connecting");
        return -1;
    }
    ConnState state = PQconnectionState(pg);
    if (state != CONN_READY) {
        // The error is raised first because it is made from pg, which the disconnect below frees.
        raiseConnectionError(pg, state == CONN_BAD_OPTIONS ? classes.ProgrammingError
                                                           : classes.OperationalError);
        Unlocked unlocked;
        PQdisconnect(pg);
        return -1;
    }
    CancelHandle *cancel = PQcreateCancelHandle(pg);
    if (cancel == nullptr) {
        raise(classes.OperationalError, "unable to obtain the cancellation key");
        Unlocked unlocked;
        PQdisconnect(pg);
        return -1;
    }
    PQreplaceNoticePrinter(pg, ignoreNotice, nullptr);
    // The library keeps self as a plain pointer, without a reference; the deallocator disconnects
    // before the object's memory is released.
    PQsetRowCallback(pg, rowCallback, self);
    // Stored after the last step that can fail, so a failed open leaves pg and cancel null and the
    // object still counts as closed.
    self->pg = pg;
    self->cancel = cancel;
    return 0;
}

int connectionTraverse(ConnectionObject *self, visitproc visit, void *arg)
{
    Py_VISIT(self->notifies);
    return 0;
}

void connectionDealloc(ConnectionObject *self)
{
    // Untracked first, so that the garbage collector cannot traverse an object that is half taken
    // apart.
    PyObject_GC_UnTrack(self);
    if (self->weakrefs != nullptr)
        PyObject_ClearWeakRefs(reinterpret_cast<PyObject *>(self));
    // cancelMutex is the first member connectionNew makes. Without it nothing was opened, and
    // disconnect, which locks it, must not run. It also has to run before the mutex is deleted
    // below.
    if (self->cancelMutex != nullptr)
        disconnect(self);
    Py_CLEAR(self->notifies);
    Py_CLEAR(self->interrupt);
    Py_CLEAR(self->interruptValue);
    Py_CLEAR(self->interruptTraceback);
    delete self->cancelMutex;
    delete self->lock;
    delete self->owner;
    delete self->held;
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

// Closing twice is allowed and returns None. The check of pg is repeated under the lock, because
// another thread may have closed the connection while this one waited.
PyObject *connectionClose(ConnectionObject *self, PyObject *)
{
    if (self->pg == nullptr)
        Py_RETURN_NONE;
    ConnectionLock lock(self);
    if (!lock.ok())
        return nullptr;
    // The rollback is sent when settle succeeded and the state is neither 0 (idle) nor 4
    // (unknown). On a connection that is no longer ready the whole step is skipped and the handle
    // is just released.
    if (self->pg != nullptr && PQconnectionState(self->pg) == CONN_READY) {
        /* The rows still arriving for a cursor are not wanted any more. */
        if (self->streaming != nullptr)
            self->streaming->discard = true;
        /* An open transaction ends with a rollback, whatever the server would do. */
        if (settle(self) == 0 && PQtransactionState(self->pg) != 0 &&
            PQtransactionState(self->pg) != 4) {
            if (runCommand(self, "ROLLBACK") < 0)
                PyErr_Clear();
        }
        /* A Ctrl-C stays raised (the connection is closed all the same); a failure of the
           rollback does not matter any more. */
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
            PyErr_Clear();
    }
    disconnect(self);
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

// COMMIT and ROLLBACK share this path. The connection is checked before the lock for a prompt
// error and again after it, since close() may have run during the wait. Unfinished results are
// settled first, so that the state read next is not that of a running command.
PyObject *endTransaction(ConnectionObject *self, const char *command)
{
    if (!checkOpen(self))
        return nullptr;
    ConnectionLock lock(self);
    if (!lock.ok() || !checkOpen(self))
        return nullptr;
    if (settle(self) < 0)
        return nullptr;
    int state = PQtransactionState(self->pg);
    // Sent in states 2 (in a transaction) and 3 (failed transaction). In state 0 there is nothing
    // to end, and the call returns None without a round trip.
    if (state == 2 || state == 3) {
        if (runCommand(self, command) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *connectionCommit(ConnectionObject *self, PyObject *)
{
    return endTransaction(self, "COMMIT");
}

PyObject *connectionRollback(ConnectionObject *self, PyObject *)
{
    return endTransaction(self, "ROLLBACK");
}

// Takes no ConnectionLock: the command to be cancelled is normally run by another thread that
// holds it. cancelMutex in sendCancel is what protects the handle.
PyObject *connectionCancel(ConnectionObject *self, PyObject *)
{
    std::string text;
    if (!sendCancel(self, &text)) {
        // Trailing line ends and spaces are cut off for the exception text: "timeout \n" becomes
        // "timeout".
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return raise(classes.OperationalError, text.c_str());
    }
    Py_RETURN_NONE;
}

PyObject *connectionFileno(ConnectionObject *self, PyObject *)
{
    if (!checkOpen(self))
        return nullptr;
    return PyLong_FromLong(PQsocketOf(self->pg));
}

/* Reads what the server sent meanwhile (without waiting) and queues its notifications. */
PyObject *connectionPoll(ConnectionObject *self, PyObject *)
{
    if (!checkOpen(self))
        return nullptr;
    ConnectionLock lock(self);
    if (!lock.ok() || !checkOpen(self))
        return nullptr;
    /* The unread rows of a command still in progress are kept by its cursor. */
    if (settle(self) < 0)
        return nullptr;
    // settle can return 0 and still have closed the connection, when abandonCopy could not send
    // its refusal.
    if (self->pg != nullptr) {
        struct pollfd p = {PQsocketOf(self->pg), POLLIN, 0};
        int rc;
        {
            Unlocked unlocked;
            // A timeout of 0 asks without waiting. poll also reports a hang-up or socket error
            // that was not asked for, so rc > 0 covers a lost connection, and PQreadInput then
            // decides whether it is an error.
            rc = poll(&p, 1, 0);
        }
        if (rc > 0) {
            int ok;
            {
                Unlocked unlocked;
                ok = PQreadInput(self->pg);
            }
            if (!ok)
                return raiseConnectionError(self->pg, classes.OperationalError);
        }
    }
    collectNotifications(self);
    // This is the list the connection itself goes on filling, not a copy, so entries the caller
    // removes are gone from the notifies attribute too.
    Py_INCREF(self->notifies);
    return self->notifies;
}

/* The TCP settings of zembra.connect's keepalive and user-timeout keywords. */
PyObject *connectionSetKeepalives(ConnectionObject *self, PyObject *args)
{
    int enabled, idle, interval, count;
    if (!PyArg_ParseTuple(args, "iiii", &enabled, &idle, &interval, &count))
        return nullptr;
    if (!checkOpen(self))
        return nullptr;
    ConnectionLock lock(self);
    if (!lock.ok() || !checkOpen(self))
        return nullptr;
    if (PQsetKeepalives(self->pg, enabled, idle, interval, count) != 0)
        return raiseConnectionError(self->pg, classes.ProgrammingError);
    Py_RETURN_NONE;
}

PyObject *connectionSetTcpUserTimeout(ConnectionObject *self, PyObject *args)
{
    unsigned int milliseconds;
    if (!PyArg_ParseTuple(args, "I", &milliseconds))
        return nullptr;
    if (!checkOpen(self))
        return nullptr;
    ConnectionLock lock(self);
    if (!lock.ok() || !checkOpen(self))
        return nullptr;
    if (PQsetTcpUserTimeout(self->pg, milliseconds) != 0)
        return raiseConnectionError(self->pg, classes.ProgrammingError);
    Py_RETURN_NONE;
}

PyObject *getAutocommit(ConnectionObject *self, void *)
{
    return PyBool_FromLong(self->autocommit);
}

int setAutocommit(ConnectionObject *self, PyObject *value, void *)
{
    // Python calls a setter with a null value for "del conn.autocommit".
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "autocommit cannot be deleted");
        return -1;
    }
    int flag = PyObject_IsTrue(value);
    if (flag < 0)
        return -1;
    // Just the flag changes. beginIfNeeded reads it before a later statement, and a transaction
    // that is already open stays open.
    self->autocommit = flag != 0;
    return 0;
}

PyObject *getClosed(ConnectionObject *self, void *)
{
    // Tells whether disconnect has run, not whether the link works: a connection in state
    // CONN_FAILED still reads as open here, while checkOpen refuses it.
    return PyBool_FromLong(self->pg == nullptr);
}

PyObject *getNotifies(ConnectionObject *self, void *)
{
    Py_INCREF(self->notifies);
    return self->notifies;
}

PyObject *getTransactionStatus(ConnectionObject *self, void *)
{
    // Without a connection the answer is 4, the value for an unknown state.
    return PyLong_FromLong(self->pg != nullptr ? PQtransactionState(self->pg) : 4);
}

PyObject *getServerVersion(ConnectionObject *self, void *)
{
    return PyLong_FromLong(self->pg != nullptr ? PQserverVersionNumber(self->pg) : 0);
}

PyObject *getServerPid(ConnectionObject *self, void *)
{
    return PyLong_FromLong(self->pg != nullptr ? PQserverPid(self->pg) : 0);
}

PyMethodDef connectionMethods[] = {
    {"close", method(ZEMBRA_GUARDED(connectionClose)), METH_NOARGS,
     "close()\n\nCloses the connection; an open transaction is rolled back."},
    {"commit", method(ZEMBRA_GUARDED(connectionCommit)), METH_NOARGS,
     "commit()\n\nCommits the current transaction."},
    {"rollback", method(ZEMBRA_GUARDED(connectionRollback)), METH_NOARGS,
     "rollback()\n\nRolls the current transaction back."},
    {"cancel", method(ZEMBRA_GUARDED(connectionCancel)), METH_NOARGS,
     "cancel()\n\nAsks the server to cancel the running statement. Safe from any thread."},
    {"fileno", method(ZEMBRA_GUARDED(connectionFileno)), METH_NOARGS,
     "fileno()\n\nThe connection's socket, for select() and the like."},
    {"poll", method(ZEMBRA_GUARDED(connectionPoll)), METH_NOARGS,
     "poll()\n\nReads what the server sent without waiting and returns the notifies list."},
    {"_set_keepalives", method(ZEMBRA_GUARDED(connectionSetKeepalives)), METH_VARARGS,
     "_set_keepalives(enabled, idle, interval, count)\n\nTCP keepalives (0: the system's)."},
    {"_set_tcp_user_timeout", method(ZEMBRA_GUARDED(connectionSetTcpUserTimeout)), METH_VARARGS,
     "_set_tcp_user_timeout(milliseconds)\n\nTCP user timeout (0: the system's)."},
    {nullptr, nullptr, 0, nullptr},
};

// Entries with a null setter are read-only: assigning to them raises AttributeError.
PyGetSetDef connectionGetSet[] = {
    {"autocommit", reinterpret_cast<getter>(ZEMBRA_GUARDED(getAutocommit)),
     reinterpret_cast<setter>(ZEMBRA_GUARDED(setAutocommit)),
     "When true every statement commits on its own; false (the default) opens a "
     "transaction with the first statement.",
     nullptr},
    {"closed", reinterpret_cast<getter>(ZEMBRA_GUARDED(getClosed)), nullptr, "True once closed.", nullptr},
    {"notifies", reinterpret_cast<getter>(ZEMBRA_GUARDED(getNotifies)), nullptr,
     "Notifications received so far, as (pid, channel, payload) tuples; remove the ones "
     "handled.",
     nullptr},
    {"transaction_status", reinterpret_cast<getter>(ZEMBRA_GUARDED(getTransactionStatus)), nullptr,
     "0 idle, 1 busy, 2 in a transaction, 3 in a failed transaction, 4 unknown.", nullptr},
    {"server_version", reinterpret_cast<getter>(ZEMBRA_GUARDED(getServerVersion)), nullptr,
     "The server's version as major * 10000 + minor * 100 + patch.", nullptr},
    {"server_pid", reinterpret_cast<getter>(ZEMBRA_GUARDED(getServerPid)), nullptr,
     "The process id of the server session.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// Makes the file-local disconnect available outside this file.
void closeBrokenConnection(ConnectionObject *conn)
{
    disconnect(conn);
}

// Tells two cases apart: after close() an InterfaceError, and for a connection that broke an
// OperationalError made from the connection, which is not released here. It takes no lock, so the
// methods that go on to lock call it again afterwards.
bool checkOpen(ConnectionObject *conn)
{
    if (conn->pg == nullptr) {
        PyErr_SetString(classes.InterfaceError, kConnectionClosed);
        return false;
    }
    if (PQconnectionState(conn->pg) == CONN_FAILED) {
        raiseConnectionError(conn->pg, classes.OperationalError);
        return false;
    }
    return true;
}

namespace {

/* After a wait: a signal whose handler raised (KeyboardInterrupt) sends a cancel request the
   first time and is kept; the next one gives up. False when the wait is to end. */
bool takeSignal(ConnectionObject *conn)
{
    if (PyErr_CheckSignals() == 0)
        return true;
    if (conn->interrupt == nullptr) {
        // Fetching moves the exception out of the thread state, so that the wait can go on with
        // none set until the server has answered the cancel request. raisePendingInterrupt puts it
        // back.
        PyErr_Fetch(&conn->interrupt, &conn->interruptValue, &conn->interruptTraceback);
        sendCancel(conn, nullptr);
        return true;
    }
    PyErr_Clear();
    // Ends the loops in flushWaiting and nextResult. The exchange is then cut off in the middle,
    // which is why raisePendingInterrupt closes the connection.
    conn->abandoned = true;
    return false;
}

} // namespace

// One step of a wait, kSignalTick at most, so that a Ctrl-C is noticed soon. It can return with
// the socket not ready (timeout or interrupted poll), so callers try again in a loop. Reading is
// watched for even when writing is the aim.
void waitSocket(ConnectionObject *conn, bool forWrite)
{
    struct pollfd p = {PQsocketOf(conn->pg), static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0)),
                       0};
    {
        Unlocked unlocked;
        (void)poll(&p, 1, kSignalTick);
    }
    (void)takeSignal(conn);
}

// Returns 0 when all is sent, but also when the wait was abandoned with data left over; the caller
// has to look at conn->abandoned or go through raisePendingInterrupt. -1 means an exception is
// set.
int flushWaiting(ConnectionObject *conn)
{
    for (;;) {
        int rc;
        {
            Unlocked unlocked;
            rc = PQflushConnection(conn->pg);
        }
        if (rc == 0)
            return 0;
        if (rc < 0) {
            raiseConnectionError(conn->pg, classes.OperationalError);
            return -1;
        }
        waitSocket(conn, true);
        if (conn->abandoned)
            return 0;
        /* The server may be waiting to send before it reads on: its messages are taken in
           (the next call of the exchange parses them). */
        int ok;
        {
            Unlocked unlocked;
            ok = PQreadInput(conn->pg);
        }
        if (!ok) {
            raiseConnectionError(conn->pg, classes.OperationalError);
            return -1;
        }
    }
}

void runWaiting(ConnectionObject *conn, BackgroundCall &call, std::function<void()> work)
{
    /* A second Ctrl-C shuts the socket down through a descriptor of its own, which no close
       by the library can hand to another file meanwhile. */
    int socket = PQsocketOf(conn->pg) >= 0 ? dup(PQsocketOf(conn->pg)) : -1;
    // If no helper thread can be made, start() runs the work right here, and wait() then returns
    // without looking for signals.
    call.start(std::move(work));
    call.wait([conn, socket] {
        if (conn->interrupt == nullptr) {
            PyErr_Fetch(&conn->interrupt, &conn->interruptValue, &conn->interruptTraceback);
            sendCancel(conn, nullptr);
        } else {
            PyErr_Clear();
            // The duplicate refers to the same socket, so shutting it down ends a read or write
            // the helper is blocked in. wait() goes on until the work has returned; further
            // Ctrl-Cs are just cleared.
            if (!conn->abandoned && socket >= 0)
                shutdown(socket, SHUT_RDWR);
            conn->abandoned = true;
        }
    });
    // The duplicate is closed after wait() has joined the helper, so the signal callback can no
    // longer use the number.
    if (socket >= 0)
        close(socket);
}

// Ends a command that may have been interrupted: 0 when no signal was kept, otherwise -1 with the
// first interrupt raised again. After an abandoned wait the connection is closed as well, since
// its unread messages would be taken for the answer to the next command.
int raisePendingInterrupt(ConnectionObject *conn)
{
    if (conn->interrupt == nullptr)
        return 0;
    if (conn->abandoned) {
        conn->abandoned = false;
        disconnect(conn);
    }
    PyErr_Restore(conn->interrupt, conn->interruptValue, conn->interruptTraceback);
    // PyErr_Restore takes over the three references, so the fields are set to null without
    // releasing them.
    conn->interrupt = conn->interruptValue = conn->interruptTraceback = nullptr;
    return -1;
}

// Gives 1 with the next result in *out, null when the command has no more or the wait was
// abandoned. Gives 0, with *out untouched, when sink holds at least want rows. With want = 100, a
// pass that leaves 40 rows buffered waits for more and one that leaves 120 returns 0. A null sink
// or a want of 0 reads on to the result.
int nextResult(ConnectionObject *conn, CursorObject *sink, size_t want, PGqueryResult **out)
{
    PGconn *pg = conn->pg;
    for (;;) {
        if (conn->abandoned) {
            *out = nullptr;
            return 1;
        }
        // PQqueryBusy parses the buffered input and calls rowCallback. The sink is taken away
        // before any call made without the interpreter lock, so no row reaches a cursor there.
        conn->sink = sink;
        int busy = PQqueryBusy(pg);
        if (!busy) {
            *out = PQnextResult(pg);
            conn->sink = nullptr;
            return 1;
        }
        conn->sink = nullptr;
        if (sink != nullptr && want > 0 && sink->rows.buffered() >= want)
            return 0;
        // Tested after the row count, so that enough rows already parsed are handed over before a
        // broken connection is reported. Waiting on such a socket would be pointless, so the
        // library is asked for its final result at once.
        if (PQconnectionState(pg) != CONN_READY) {
            Unlocked unlocked;
            *out = PQnextResult(pg);
            return 1;
        }
        waitReadable(conn);
        if (conn->abandoned)
            continue;
        int ok;
        {
            Unlocked unlocked;
            ok = PQreadInput(pg);
        }
        if (!ok) {
            Unlocked unlocked;
            *out = PQnextResult(pg);
            return 1;
        }
    }
}

/* Drops one result that needs an answer before the command can go on (COPY). */
void abandonCopy(ConnectionObject *conn, ExecStatusType status)
{
    if (status == PGRES_COPY_MESSAGE) {
        /* A bulk load the client did not ask for: refused, and its statement then fails.
           Should the refusal not go out, the connection cannot go on. */
        int refused;
        {
            Unlocked unlocked;
            refused = PQrefuseBulkLoad(conn->pg, kCopyLocalNotSupported);
        }
        // Callers must test conn->pg afterwards, because this sets it to null. The refusal has its
        // own Unlocked scope, since disconnect needs the interpreter lock back before it releases
        // it again.
        if (refused != 1)
            disconnect(conn);
        return;
    }
    Unlocked unlocked;
    // Ending the load with an error text makes the server fail the statement, so no part of the
    // data is kept by it. In the other direction the rows are read and freed one by one until the
    // return value drops below zero.
    if (status == PGRES_COPY_IN) {
        (void)PQfinishCopy(conn->pg, "COPY abandoned by the client");
    } else if (status == PGRES_COPY_OUT) {
        char *buffer = nullptr;
        while (PQreceiveCopyData(conn->pg, &buffer, 0) >= 0) {
            if (buffer != nullptr)
                PQfreeMemory(buffer);
            buffer = nullptr;
        }
    }
}


// Brings the connection to the point where a new command can be sent: the streaming cursor
// finishes first, then the results left over are read and dropped. Returns -1 with an exception
// for a failed stream or a kept Ctrl-C; on a closed connection there is nothing to read.
int settle(ConnectionObject *conn)
{
    if (conn->streaming != nullptr) {
        CursorObject *cursor = conn->streaming;
        if (cursor->streamActive && cursorFinishStream(cursor) < 0)
            return -1;
        cursor->moreResults = false;
        conn->streaming = nullptr;
    }
    while (conn->pg != nullptr) {
        PGqueryResult *r = nullptr;
        // The return value can be ignored: without a sink nextResult does not stop early, so r is
        // set, and null means the end.
        nextResult(conn, nullptr, 0, &r);
        if (r == nullptr)
            break;
        ExecStatusType status = PQgetResultStatus(r);
        PQfreeResult(r);
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_MESSAGE)
            abandonCopy(conn, status);
        // A broken connection ends the loop here, so that it does not go on asking for results
        // that report the same failure.
        if (conn->pg == nullptr || PQconnectionState(conn->pg) != CONN_READY)
            break;
    }
    collectNotifications(conn);
    return raisePendingInterrupt(conn);
}

// Reads the row count from a command tag, or gives -1 if it has none. "INSERT 0 5" gives 5, the
// number after the last space; "CREATE TABLE" matches no prefix and gives -1, as does a tag whose
// last word is not wholly a number. Every prefix ends in a space, so strrchr finds one.
long long affectedRows(const char *tag)
{
    static const char *counted[] = {"INSERT ", "UPDATE ", "DELETE ", "SELECT ", "MOVE ",
                                    "FETCH ",  "COPY ",   "MERGE "};
    if (tag == nullptr)
        return -1;
    for (const char *prefix : counted) {
        if (strncmp(tag, prefix, strlen(prefix)) == 0) {
            const char *last = strrchr(tag, ' ');
            char *end = nullptr;
            long long n = strtoll(last + 1, &end, 10);
            return end != last + 1 && *end == '\0' ? n : -1;
        }
    }
    return -1;
}

// Reads a command to its end, even after an error, so that the next one starts clean. Counts are
// added to *affected, which the caller must have set: tags "INSERT 0 3", "CREATE TABLE" and
// "UPDATE 2" add 5 in all.
int finishCommand(ConnectionObject *conn, long long *affected)
{
    PyObject *error = nullptr;
    for (;;) {
        PGqueryResult *r = nullptr;
        nextResult(conn, nullptr, 0, &r);
        if (r == nullptr)
            break;
        ExecStatusType status = PQgetResultStatus(r);
        if (status == PGRES_COMMAND_OK && affected != nullptr) {
            long long n = affectedRows(PQcommandTag(r));
            if (n > 0)
                *affected += n;
        } else if ((status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) &&
                   error == nullptr) {
            // The first error is kept as an object and not raised yet, because the loop still
            // checks signals and reads further results. It has to be built before the result is
            // freed.
            error = errorFromResult(r, conn->pg);
        }
        PQfreeResult(r);
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_MESSAGE)
            abandonCopy(conn, status);
        if (conn->pg == nullptr || PQconnectionState(conn->pg) != CONN_READY)
            break;
    }
    collectNotifications(conn);
    // A kept Ctrl-C wins over the server's error, which is often just the answer to the cancel
    // request it caused.
    if (raisePendingInterrupt(conn) < 0) {
        Py_XDECREF(error);
        return -1;
    }
    if (error != nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
        Py_DECREF(error);
        return -1;
    }
    // An exception set along the way without an error object still counts as a failure.
    return PyErr_Occurred() ? -1 : 0;
}

// Runs a statement whose rows and count do not matter, such as BEGIN or ROLLBACK. Results of an
// earlier command must have been settled before.
int runCommand(ConnectionObject *conn, const char *sql)
{
    int sent;
    {
        Unlocked unlocked;
        sent = PQsendSimpleQuery(conn->pg, sql);
    }
    if (!sent) {
        raiseConnectionError(conn->pg, classes.OperationalError);
        return -1;
    }
    return finishCommand(conn, nullptr);
}

int beginIfNeeded(ConnectionObject *conn)
{
    // BEGIN goes out in state 0 (idle) alone. In a failed transaction (3) nothing is sent, so the
    // user's statement meets the server's own error until a rollback.
    if (conn->autocommit || PQtransactionState(conn->pg) != 0)
        return 0;
    return runCommand(conn, "BEGIN");
}

void collectNotifications(ConnectionObject *conn)
{
    /* Looking for notifications parses the buffered input: while a command's results are
       still arriving that would take the rows of its next result past their cursor. */
    if (conn->pg == nullptr || conn->streaming != nullptr)
        return;
    Notification *n;
    while ((n = PQnextNotification(conn->pg)) != nullptr) {
        // Py_BuildValue makes Python strings of the channel and payload, so the notification can
        // be freed right after.
        PyObject *item = Py_BuildValue("(iss)", n->serverPid, n->channel, n->payload);
        PQfreeNotification(n);
        if (item == nullptr || PyList_Append(conn->notifies, item) < 0) {
            Py_XDECREF(item);
            // A notification that cannot be stored is lost, but the loop goes on: the command it
            // arrived with has done its work and should not fail for it.
            PyErr_Clear();
            continue;
        }
        // PyList_Append took a reference of its own.
        Py_DECREF(item);
    }
}

// Just the leading fields are set by position; ConnectionTypeSetUp fills in the others by name,
// which avoids listing all the slots between them in order.
PyTypeObject ConnectionType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "zembra._zembra.Connection", /* tp_name */
    sizeof(ConnectionObject),                                       /* tp_basicsize */
};

namespace {
// The static object below runs this constructor when the module is loaded, before its init
// function can use the type.
struct ConnectionTypeSetUp {
    ConnectionTypeSetUp()
    {
        PyTypeObject &t = ConnectionType;
        t.tp_dealloc = reinterpret_cast<destructor>(ZEMBRA_GUARDED(connectionDealloc));
        // The type can be subclassed from Python. Py_TPFLAGS_HAVE_GC requires the tp_traverse set
        // below and the untracking in the deallocator.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
        t.tp_doc = "A connection to the server (use zembra.connect).";
        t.tp_traverse = reinterpret_cast<traverseproc>(connectionTraverse);
        t.tp_methods = connectionMethods;
        t.tp_getset = connectionGetSet;
        t.tp_init = reinterpret_cast<initproc>(ZEMBRA_GUARDED(connectionInit));
        t.tp_new = ZEMBRA_GUARDED(connectionNew);
        // Turns on weak references to connections; connectionDealloc clears them.
        t.tp_weaklistoffset = offsetof(ConnectionObject, weakrefs);
    }
} connectionTypeSetUp;
} // namespace

} // namespace zembra
