/*
 * threads.h — how the module lets other threads run: the interpreter lock is released
 * around every call into the library that may wait on the network, and each connection has
 * a lock of its own so that threads sharing a connection take turns instead of interleaving
 * their commands on one socket. Include after module.h.
 */
#ifndef ZEMBRA_PYTHON_THREADS_H
#define ZEMBRA_PYTHON_THREADS_H

#include "python/module.h"

/* Releases the interpreter lock for its lifetime. Nothing of the interpreter may be touched
   in that time: only library calls and plain C. */
class AllowThreads {
public:
    AllowThreads() : state_(PyEval_SaveThread()) {}
    ~AllowThreads() { PyEval_RestoreThread(state_); }
    AllowThreads(const AllowThreads &) = delete;
    AllowThreads &operator=(const AllowThreads &) = delete;

private:
    PyThreadState *state_;
};

/* Holds a connection's own lock from acquire() to its destruction. The owning thread may
   take it again (a parameter generator of executemany that fetches from another cursor of
   the same connection); another thread waits without the interpreter lock. Owner and depth
   are only read and written under the interpreter lock. */
class ConnectionLock {
public:
    ConnectionLock() = default;
    explicit ConnectionLock(ConnectionObject *conn) { acquire(conn); }
    ~ConnectionLock() { release(); }
    ConnectionLock(const ConnectionLock &) = delete;
    ConnectionLock &operator=(const ConnectionLock &) = delete;

    void acquire(ConnectionObject *conn)
    {
        release();
        if (conn == nullptr || conn->lock == nullptr)
            return;
        long self = PyThread_get_thread_ident();
        if (conn->lock_depth > 0 && conn->lock_owner == self) {
            conn->lock_depth += 1;
        } else {
            if (!PyThread_acquire_lock(conn->lock, NOWAIT_LOCK)) {
                AllowThreads wait;
                PyThread_acquire_lock(conn->lock, WAIT_LOCK);
            }
            conn->lock_owner = self;
            conn->lock_depth = 1;
        }
        conn_ = conn;
        Py_INCREF(conn_);
    }

    void release()
    {
        if (conn_ == nullptr)
            return;
        ConnectionObject *conn = conn_;
        conn_ = nullptr;
        conn->lock_depth -= 1;
        if (conn->lock_depth == 0) {
            conn->lock_owner = 0;
            PyThread_release_lock(conn->lock);
        }
        Py_DECREF(conn);
    }

private:
    ConnectionObject *conn_ = nullptr;
};

/* The checks every cursor operation makes first, in their order: a connection, then (with
   the connection's lock taken, which may wait for another thread) an open connection and an
   open cursor. false with the exception set. */
bool zcCursorCheck(CursorObject *cursor, ConnectionLock &lock);

#endif /* ZEMBRA_PYTHON_THREADS_H */
