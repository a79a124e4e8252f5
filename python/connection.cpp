/*
 * connection.cpp — the type "quorclient.connection": takes the module's own options
 * "connsettings" and "sessionlabel" out of the connection string, opens the library
 * connection with a client label, runs the session settings, and masks the password in the
 * string it keeps for display.
 */
#include "python/module.h"
#include "python/threads.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

PyTypeObject zcConnectionType;

namespace {

/* First occurrence of needle in haystack, ignoring ASCII case. */
const char *findIgnoringCase(const char *haystack, const char *needle)
{
    size_t needleLength = strlen(needle);
    for (const char *p = haystack; *p != '\0'; ++p) {
        if (strncasecmp(p, needle, needleLength) == 0)
            return p;
    }
    return nullptr;
}

bool copyBounded(char *destination, size_t destinationSize, size_t at, const char *text,
                 size_t length)
{
    if (at + length >= destinationSize)
        return false;
    memcpy(destination + at, text, length);
    destination[at + length] = '\0';
    return true;
}

/* Notices are not wanted on a Python connection. */
void ignore_notice(void *, const char *) {}

void freeCancelHandle(ConnectionObject *self)
{
    if (self->cancel_handle != nullptr) {
        PQfreeCancelHandle(self->cancel_handle);
        self->cancel_handle = nullptr;
    }
}

const char *errorTextOf(const PGconn *pgconn)
{
    const char *text = PQerrorText(pgconn);
    return text != nullptr ? text : "";
}

/* Opens the library connection for self->dsn; -1 with an exception set on failure, after
   which the object is closed. */
int connectObject(ConnectionObject *self)
{
    char settings[ZC_CONNINFO_BUFFER] = {};
    char withoutSettings[ZC_CONNINFO_BUFFER] = {};
    char scratch[ZC_CONNINFO_BUFFER] = {};
    char label[ZC_LABEL_BUFFER] = {};

    // A static text or the connection's error text, which lives until the disconnect below:
    // nothing here may throw std::bad_alloc into the interpreter.
    PyObject *errorClass = nullptr;
    const char *message = "";
    if (strlen(self->dsn) >= sizeof scratch) {
        errorClass = zcProgrammingError;
        message = "connection string is too long (at most 1023 characters)";
    } else if (!zcExtractProperty(self->dsn, scratch, sizeof scratch, "connsettings", settings,
                                  sizeof settings)) {
        errorClass = zcProgrammingError;
        message = "connsettings value is too long (at most 1023 characters)";
    } else {
        memcpy(withoutSettings, scratch, sizeof scratch);
        memset(scratch, 0, sizeof scratch);
        if (!zcExtractProperty(withoutSettings, scratch, sizeof scratch, "sessionlabel", label,
                               sizeof label)) {
            errorClass = zcProgrammingError;
            message = "sessionlabel value is too long (at most 255 characters)";
        }
    }

    if (errorClass == nullptr) {
        {
            AllowThreads allow;
            self->pgconn = PQopenLabeled(scratch, ZC_CLIENT_TYPE, ZC_CLIENT_VERSION, label);
        }
        if (self->pgconn == nullptr) {
            errorClass = zcOperationalError;
            message = "Connection attempt failed";
        }
    }
    if (errorClass == nullptr) {
        ConnState state = PQconnectionState(self->pgconn);
        if (state != CONN_READY) {
            errorClass = state == CONN_BAD_OPTIONS ? zcProgrammingError : zcOperationalError;
            message = errorTextOf(self->pgconn);
        }
    }
    if (errorClass == nullptr) {
        PQreplaceNoticePrinter(self->pgconn, ignore_notice, self);
        self->protocol_major = PQprotocolMajor(self->pgconn);
        self->server_version = PQserverVersionNumber(self->pgconn);
        freeCancelHandle(self);
        self->cancel_handle = PQcreateCancelHandle(self->pgconn);
        if (self->cancel_handle == nullptr) {
            errorClass = zcOperationalError;
            message = "unable to obtain cancellation key";
        }
    }
    if (errorClass == nullptr && settings[0] != '\0') {
        /* A connection string cannot carry blanks inside a value: '+' stands for them. */
        for (char *p = settings; *p != '\0'; ++p) {
            if (*p == '+')
                *p = ' ';
        }
        PGqueryResult *res;
        {
            AllowThreads allow;
            res = PQexec(self->pgconn, settings);
            zcDropNotifications(self->pgconn);
        }
        bool ok = PQgetResultStatus(res) == PGRES_COMMAND_OK;
        PQfreeResult(res);
        if (!ok) {
            errorClass = zcOperationalError;
            message = errorTextOf(self->pgconn);
        }
    }
    if (errorClass == nullptr)
        return 0;

    PyErr_SetString(errorClass, message);
    zcCloseConnection(self);
    return -1;
}

int connectionInit(ConnectionObject *self, PyObject *args, PyObject *kwargs)
{
    static char dsnKeyword[] = "dsn";
    static char *keywords[] = {dsnKeyword, nullptr};
    const char *dsn = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s", keywords, &dsn))
        return -1;

    /* Another thread may be using the object (a second __init__ on it starts over). */
    ConnectionLock lock(self);
    zcCloseConnection(self);
    PyMem_Free(self->dsn);
    self->dsn = nullptr;

    size_t length = strlen(dsn);
    self->dsn = static_cast<char *>(PyMem_Malloc(length + 1));
    if (self->dsn == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    memcpy(self->dsn, dsn, length + 1);
    self->closed = 0;
    self->protocol_major = 0;
    self->server_version = 0;

    int status = connectObject(self);
    zcMaskPassword(self->dsn);
    return status;
}

PyObject *connectionNew(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    PyObject *object = PyType_GenericNew(type, args, kwargs);
    if (object == nullptr)
        return nullptr;
    ConnectionObject *self = reinterpret_cast<ConnectionObject *>(object);
    self->lock = PyThread_allocate_lock();
    if (self->lock == nullptr) {
        Py_DECREF(object);
        return PyErr_NoMemory();
    }
    return object;
}

void connectionDealloc(ConnectionObject *self)
{
    /* Nobody else holds the object any more, so nobody holds its lock. */
    zcCloseConnection(self);
    PyMem_Free(self->dsn);
    self->dsn = nullptr;
    freeCancelHandle(self);
    if (self->lock != nullptr)
        PyThread_free_lock(self->lock);
    self->lock = nullptr;
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

PyObject *connectionClose(ConnectionObject *self, PyObject *)
{
    /* Waits for a command another thread runs on this connection. */
    ConnectionLock lock(self);
    zcCloseConnection(self);
    Py_RETURN_NONE;
}

PyObject *connectionCursor(ConnectionObject *self, PyObject *)
{
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&zcCursorType), self,
                                        nullptr);
}

PyObject *connectionCommit(ConnectionObject *, PyObject *)
{
    PyErr_SetString(zcNotSupportedError, "commit() method is not supported");
    return nullptr;
}

PyObject *connectionRollback(ConnectionObject *, PyObject *)
{
    PyErr_SetString(zcNotSupportedError, "rollback() method is not supported");
    return nullptr;
}

// The interpreter calls this from C: running out of memory while the text is built is a
// MemoryError, not an exception leaving the module.
PyObject *connectionRepr(ConnectionObject *self)
try {
    std::string dsn = self->dsn != nullptr ? self->dsn : "";
    if (const char *at = findIgnoringCase(dsn.c_str(), "dbname"))
        dsn.replace(static_cast<size_t>(at - dsn.c_str()), 6, "database");

    int version = self->server_version;
    char versionText[48];
    snprintf(versionText, sizeof versionText, "v%d.%d.%d", version / 10000, version / 100 % 100,
             version % 100);

    std::string text = "[\nconnection string: '" + dsn + "'\nclosed: " +
                       std::to_string(self->closed) + "\nserver protocol version: " +
                       std::to_string(self->protocol_major) + "\nserver version: " + versionText +
                       "\n]";
    return PyString_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
} catch (const std::bad_alloc &) {
    PyErr_SetString(PyExc_MemoryError, "out of memory");
    return nullptr;
}

PyMethodDef connectionMethods[] = {
    {"close", zcMethod(connectionClose), METH_NOARGS, "Closes the connection."},
    {"cursor", zcMethod(connectionCursor), METH_NOARGS,
     "Returns a cursor for use with the connection."},
    {"commit", zcMethod(connectionCommit), METH_NOARGS,
     "Commits the current transaction. **Not Supported**"},
    {"rollback", zcMethod(connectionRollback), METH_NOARGS,
     "Rolls the current transaction back. **Not Supported**"},
    {nullptr, nullptr, 0, nullptr},
};

char closedName[] = "closed";
char closedDoc[] = "True, if the connection is closed.";
char dsnName[] = "dsn";
char dsnDoc[] = "The current connection string.";

PyMemberDef connectionMembers[] = {
    {closedName, T_LONG, offsetof(ConnectionObject, closed), READONLY, closedDoc},
    {dsnName, T_STRING, offsetof(ConnectionObject, dsn), READONLY, dsnDoc},
    {nullptr, 0, 0, 0, nullptr},
};

bool isBlank(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

namespace {

/* One keyword=value pair of a connection string, read the way the library's option parser
   reads it: blanks are allowed around '='; a value in single quotes may hold blanks and
   ends at the next unescaped quote; an unquoted value ends at a blank; a backslash makes
   the next character literal. */
struct OptionPair {
    const char *keyword;   /* first character of the keyword */
    size_t keywordLength;
    const char *end;       /* just past the value: after its closing quote, or at the blank
                              or end that ends it */
};

enum class PairOutcome { Read, End, Malformed };

/* Reads the pair at p and moves p past it. With a value buffer, the value with quotes and
   escapes resolved goes there (NUL-terminated); *fits is false when it did not fit. */
PairOutcome readOptionPair(const char *&p, OptionPair &pair, char *value = nullptr,
                           size_t valueSize = 0, bool *fits = nullptr)
{
    size_t length = 0;
    auto keep = [&](char c) {
        if (value == nullptr)
            return;
        if (length + 1 < valueSize)
            value[length++] = c;
        else
            *fits = false;
    };
    while (isBlank(*p))
        ++p;
    if (*p == '\0')
        return PairOutcome::End;
    pair.keyword = p;
    while (*p != '\0' && *p != '=' && !isBlank(*p))
        ++p;
    pair.keywordLength = static_cast<size_t>(p - pair.keyword);
    while (isBlank(*p))
        ++p;
    if (*p != '=')
        return PairOutcome::Malformed;
    ++p;
    while (isBlank(*p))
        ++p;
    if (*p == '\'') {
        for (++p;; ++p) {
            if (*p == '\\')
                ++p;
            else if (*p == '\'')
                break;
            if (*p == '\0')
                return PairOutcome::Malformed; /* unterminated */
            keep(*p);
        }
        ++p;
    } else {
        for (; *p != '\0' && !isBlank(*p); ++p) {
            if (*p == '\\' && *++p == '\0')
                break; /* a backslash at the very end is dropped */
            keep(*p);
        }
    }
    if (value != nullptr && valueSize > 0)
        value[length] = '\0';
    pair.end = p;
    return PairOutcome::Read;
}

} // namespace

bool zcExtractProperty(const char *source, char *destination, size_t destinationSize,
                       const char *key, char *value, size_t valueSize)
{
    /* Only a keyword counts, never text inside a value or another keyword: the pairs are
       walked as the option parser will walk them. */
    size_t keyLength = strlen(key);
    const char *p = source;
    OptionPair pair;
    for (;;) {
        const char *start = p;
        PairOutcome outcome = readOptionPair(p, pair);
        if (outcome != PairOutcome::Read) {
            /* Not there; or a string the option parser refuses, which it is left to do with
               its own message. */
            return copyBounded(destination, destinationSize, 0, source, strlen(source));
        }
        if (pair.keywordLength == keyLength && strncasecmp(pair.keyword, key, keyLength) == 0) {
            bool fits = true;
            p = start;
            if (readOptionPair(p, pair, value, valueSize, &fits) != PairOutcome::Read || !fits)
                return false;
            break;
        }
    }

    size_t prefix = static_cast<size_t>(pair.keyword - source);
    if (prefix > 0 && isBlank(source[prefix - 1]))
        prefix -= 1; /* the blank that separates the key from the option before it */
    return copyBounded(destination, destinationSize, 0, source, prefix) &&
           copyBounded(destination, destinationSize, prefix, pair.end, strlen(pair.end));
}

extern "C" void extract_property(const char *source, char *destination, const char *key,
                                 char *value)
{
    /* The caller's buffers are at least as large as the source text plus its NUL. */
    size_t room = strlen(source) + 1;
    zcExtractProperty(source, destination, room, key, value, room);
}

void zcMaskPassword(char *dsn)
{
    if (dsn == nullptr)
        return;
    /* Walk the pairs the way the option parser reads them, so that the value masked is
       exactly the value the library takes as the password. */
    char *p = dsn;
    for (;;) {
        while (isBlank(*p))
            ++p;
        if (*p == '\0')
            return;
        char *keyword = p;
        while (*p != '\0' && *p != '=' && !isBlank(*p))
            ++p;
        size_t keywordLength = static_cast<size_t>(p - keyword);
        while (isBlank(*p))
            ++p;
        if (*p != '=') {
            /* The parser gives up here and the connection fails, but the object keeps its
               string: mask whatever follows a later "password" all the same. */
            p = strstr(p, "password");
            if (p == nullptr)
                return;
            continue;
        }
        ++p;
        while (isBlank(*p))
            ++p;

        char *valueStart = p;
        bool isPassword = keywordLength == 8 && memcmp(keyword, "password", 8) == 0;
        char *closingDoubleQuote = isPassword && *p == '"' ? strchr(p + 1, '"') : nullptr;
        if (closingDoubleQuote != nullptr) {
            /* The parser reads double quotes literally, but whoever wrote them meant the
               blanks between them as part of the password: hide all of it. */
            p = closingDoubleQuote + 1;
        }
        if (*p == '\'' && closingDoubleQuote == nullptr) {
            ++p;
            while (*p != '\0' && *p != '\'') {
                if (*p == '\\' && p[1] != '\0')
                    ++p;
                ++p;
            }
            if (*p == '\'')
                ++p;
        } else {
            while (*p != '\0' && !isBlank(*p)) {
                if (*p == '\\' && p[1] != '\0')
                    ++p;
                ++p;
            }
        }
        char *valueEnd = p;

        if (isPassword) {
            size_t length = static_cast<size_t>(valueEnd - valueStart);
            if (length == 2 && (valueStart[0] == '\'' || valueStart[0] == '"') &&
                valueStart[1] == valueStart[0]) {
                /* An empty quoted password: the quotes go. */
                memmove(valueStart, valueEnd, strlen(valueEnd) + 1);
                p = valueStart;
            } else {
                memset(valueStart, '*', length);
            }
        }
    }
}

void zcCloseConnection(ConnectionObject *conn)
{
    if (conn->closed != 0 && conn->pgconn == nullptr)
        return;
    conn->closed = 1;
    PGconn *pgconn = conn->pgconn;
    conn->pgconn = nullptr;
    if (pgconn != nullptr) {
        /* Closing says goodbye to the server and shuts TLS down: both may wait. */
        AllowThreads allow;
        PQdisconnect(pgconn);
    }
}

bool zcConnectionLost(ConnectionObject *conn, const PGqueryResult *res)
{
    if (conn->pgconn == nullptr)
        return false;
    if (PQconnectionState(conn->pgconn) != CONN_FAILED && !zcEndsSession(res))
        return false;
    zcCloseConnection(conn);
    return true;
}

bool zcEndsSession(const PGqueryResult *res)
{
    /* The server ends the session after an error of these severities, whether or not the
       library has seen the socket close yet. */
    const char *severity = res != nullptr ? PQgetReportField(res, 'S') : nullptr;
    return severity != nullptr &&
           (strcmp(severity, "FATAL") == 0 || strcmp(severity, "PANIC") == 0);
}

void zcDropNotifications(PGconn *pgconn)
{
    while (Notification *notification = PQnextNotification(pgconn))
        PQfreeNotification(notification);
}

void zcSetUpConnectionType(void)
{
    PyTypeObject &t = zcConnectionType;
    Py_REFCNT(&t) = 1;
    Py_TYPE(&t) = &PyType_Type;
    t.tp_name = "quorclient.connection";
    t.tp_basicsize = sizeof(ConnectionObject);
    t.tp_itemsize = 0;
    t.tp_dealloc = reinterpret_cast<destructor>(connectionDealloc);
    t.tp_repr = reinterpret_cast<reprfunc>(connectionRepr);
    t.tp_str = reinterpret_cast<reprfunc>(connectionRepr);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "Connection objects.";
    t.tp_methods = connectionMethods;
    t.tp_members = connectionMembers;
    t.tp_init = reinterpret_cast<initproc>(connectionInit);
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_new = connectionNew;
}
