/*
 * copy_local.cpp — COPY ... FROM LOCAL through cursor.execute(): the statement is sent and its
 * load served by the library's bulk-load driver, with every path check of the driver. The
 * files are read by the driver itself; LOCAL STDIN reads the file object the caller passed
 * as execute(..., stdin=file). The driver waits inside the library, so it runs in a
 * BackgroundCall (a Ctrl-C sends a cancel request); the file object's read() is called on
 * the caller's thread.
 */
#include "zembra/zembra_ext.h"

#include <cstring>
#include <string>

#include "bulkload/Bulkload.h"
#include "convert/sql_text.h"

namespace zembra {

namespace {

/* Files as the stdio source reads them; the standard-input stream from a Python object with
   read(size) that returns bytes, a bytes-like object or str (sent as UTF-8). A failing read
   keeps its exception for the caller and ends the load. */
class PythonStdinSource : public StdioLoadSource {
  public:
    PythonStdinSource(PyObject *file, BackgroundCall &call)
        : StdioLoadSource(nullptr), file_(file), call_(call)
    {
    }
    ~PythonStdinSource() override
    {
        if (error_ != nullptr) {
            PyGILState_STATE state = PyGILState_Ensure();
            Py_CLEAR(error_);
            PyGILState_Release(state);
        }
    }

    void readStdinChunk(Protocol::ByteBuffer &buffer) override
    {
        uint64_t room = buffer.getCapacity() - buffer.getLength();
        if (room == 0 || ended_)
            return;
        if (pending_.empty() && !fill(room))
            BULKLOAD_THROW("readStdinChunk", "Could not read from standard input: " + failure_);
        uint64_t n = pending_.size() < room ? pending_.size() : room;
        if (n == 0) {
            ended_ = true;
            return;
        }
        std::memcpy(buffer.writePointer(n), pending_.data(), n);
        buffer.written(n);
        pending_.erase(0, n);
    }

    bool atEndOfInput() override { return ended_; }

    /* The exception the file object raised (a new reference, to raise), or NULL. */
    PyObject *takeError()
    {
        PyObject *e = error_;
        error_ = nullptr;
        return e;
    }

  private:
    /* One read() on the caller's thread; false with failure_ set when it failed. */
    bool fill(uint64_t room)
    {
        bool ok = false;
        call_.onCaller([this, room, &ok] { ok = read(room); });
        return ok;
    }

    bool read(uint64_t room)
    {
        bool ok = false;
        PyObject *data = PyObject_CallMethod(file_, "read", "K",
                                             static_cast<unsigned long long>(room));
        if (data != nullptr) {
            if (PyUnicode_Check(data)) {
                Py_ssize_t size;
                const char *utf8 = PyUnicode_AsUTF8AndSize(data, &size);
                if (utf8 != nullptr) {
                    pending_.assign(utf8, static_cast<size_t>(size));
                    ok = true;
                }
            } else {
                Py_buffer view;
                if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) == 0) {
                    pending_.assign(static_cast<const char *>(view.buf),
                                    static_cast<size_t>(view.len));
                    PyBuffer_Release(&view);
                    ok = true;
                } else {
                    PyErr_Clear();
                    PyErr_Format(PyExc_TypeError,
                                 "read() returned %.100s, not bytes or str",
                                 Py_TYPE(data)->tp_name);
                }
            }
            Py_DECREF(data);
        }
        if (!ok) {
            Py_XDECREF(error_);
            error_ = takeException();
            PyObject *text = error_ != nullptr ? PyObject_Str(error_) : nullptr;
            const char *utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
            failure_ = std::string(error_ != nullptr ? Py_TYPE(error_)->tp_name : "error") +
                       (utf8 != nullptr && *utf8 != '\0' ? std::string(": ") + utf8 : "");
            Py_XDECREF(text);
            PyErr_Clear();
        }
        return ok;
    }

    PyObject *file_;
    BackgroundCall &call_;
    PyObject *error_ = nullptr;
    std::string pending_;
    std::string failure_;
    bool ended_ = false;
};

/* Reads and drops what is left of the statement's results (library calls only). */
void dropResults(PGconn *pg)
{
    PGqueryResult *r;
    while ((r = PQnextResult(pg)) != nullptr)
        PQfreeResult(r);
}

/* Reads and drops what is left of the statement's results, waiting as for any answer. */
void drainResults(ConnectionObject *conn)
{
    if (conn->pg == nullptr)
        return;
    PGconn *pg = conn->pg;
    BackgroundCall call;
    runWaiting(conn, call, [pg] { dropResults(pg); });
}

PyObject *serveCopyLocal(CursorObject *c, const char *text, size_t length, PyObject *stdinFile);

} // namespace

PyObject *raiseStdinUnused()
{
    return raise(classes.ProgrammingError, "stdin= is only read by COPY ... FROM LOCAL STDIN");
}

bool checkCopyLocal(const char *text, size_t length, PyObject *stdinFile)
{
    bool fromStdin = zconvert::isCopyLocalStdin(text, length);
    if (fromStdin && stdinFile == Py_None) {
        raise(classes.ProgrammingError,
              "COPY ... FROM LOCAL STDIN reads the file object passed as stdin=");
        return false;
    }
    if (!fromStdin && stdinFile != Py_None) {
        raiseStdinUnused();
        return false;
    }
    if (fromStdin && !PyObject_HasAttrString(stdinFile, "read")) {
        raise(classes.ProgrammingError, "stdin= needs an object with read()");
        return false;
    }
    if (zconvert::severalStatements(text, length)) {
        raise(classes.NotSupportedError,
              "COPY ... FROM LOCAL must be the only statement of execute()");
        return false;
    }
    return true;
}

PyObject *runCopyLocal(CursorObject *c, const char *text, size_t length, PyObject *stdinFile)
{
    ConnectionObject *conn = c->connection;
    PyObject *outcome = serveCopyLocal(c, text, length, stdinFile);
    if (conn->interrupt == nullptr)
        return outcome;
    /* A Ctrl-C: the server has answered (the load ended by the cancel, or refused), and
       that answer gives way to the KeyboardInterrupt. */
    Py_XDECREF(outcome);
    PyErr_Clear();
    (void)raisePendingInterrupt(conn);
    return nullptr;
}

namespace {

PyObject *serveCopyLocal(CursorObject *c, const char *text, size_t length, PyObject *stdinFile)
{
    ConnectionObject *conn = c->connection;
    PGconn *pg = conn->pg;
    bool fromStdin = zconvert::isCopyLocalStdin(text, length);
    PGqueryResult *first = nullptr;
    {
        BackgroundCall call;
        runWaiting(conn, call, [pg, text, &first] { first = PQexec(pg, text); });
    }
    if (first == nullptr)
        return raiseConnectionError(conn->pg, classes.OperationalError);
    ExecStatusType status = PQgetResultStatus(first);
    if (status != PGRES_COPY_MESSAGE || PQcopyMessageType(first) != BULK_VERIFY_LOAD_FILES) {
        PyObject *error = nullptr;
        if (status == PGRES_BAD_RESPONSE || status == PGRES_FATAL_ERROR)
            error = errorFromResult(first, conn->pg);
        else
            abandonCopy(conn, status);
        PQfreeResult(first);
        if (conn->pg != nullptr)
            drainResults(conn);
        if (error != nullptr) {
            raiseInstance(error);
            Py_DECREF(error);
            return nullptr;
        }
        if (PyErr_Occurred())
            return nullptr;
        return raise(classes.OperationalError, "the server did not start the bulk load");
    }

    BackgroundCall call;
    PythonStdinSource source(stdinFile, call);
    std::string clientError;
    bool failedClient = false;
    PGqueryResult *serverError = nullptr;
    PGqueryResult *final = nullptr;
    runWaiting(conn, call, [&] {
        try {
            Protocol::Bulkload load(source, pg);
            load.answerVerifyRequest(PQcopyMessageLength(first));
            if (fromStdin)
                load.loadStdin(pg);
            else
                load.loadFiles(pg);
            final = load.takeFinalResult();
        } catch (const ClientException &e) {
            failedClient = true;
            clientError = e.what();
        } catch (const ServerException &e) {
            serverError = e.result;
        } catch (const std::bad_alloc &) {
            failedClient = true;
            clientError = "out of memory";
        }
        PQfreeResult(first);
    });

    if (failedClient) {
        /* The server is still in the load: it is told why it ends, and then the statement's
           error and the end of its results are read, so that the connection goes on. */
        int refused = -1;
        {
            BackgroundCall refusal;
            runWaiting(conn, refusal, [&] {
                refused = PQrefuseBulkLoad(pg, clientError.c_str());
                if (refused == 1)
                    dropResults(pg);
            });
        }
        if (refused != 1)
            closeBrokenConnection(conn);
        PyObject *readError = source.takeError();
        if (readError != nullptr) {
            raiseInstance(readError);
            Py_DECREF(readError);
            return nullptr;
        }
        if (clientError == "out of memory")
            return PyErr_NoMemory();
        return raise(classes.ProgrammingError, clientError.c_str());
    }
    if (serverError != nullptr) {
        PyObject *error = errorFromResult(serverError, conn->pg);
        PQfreeResult(serverError);
        drainResults(conn);
        if (error == nullptr)
            return nullptr;
        raiseInstance(error);
        Py_DECREF(error);
        return nullptr;
    }
    if (final != nullptr) {
        c->rowcount = affectedRows(PQcommandTag(final));
        c->result = final;
    }
    drainResults(conn);
    collectNotifications(conn);
    Py_RETURN_NONE;
}

} // namespace

} // namespace zembra
