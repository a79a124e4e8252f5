"""zembra -- the Python driver for the Zembra database (PEP 249, DB-API 2.0).

    import zembra
    with zembra.connect(host="db.example.com", user="alice", dbname="sales") as conn:
        cur = conn.cursor()
        cur.execute("SELECT id, name FROM customers WHERE region = ?", ("north",))
        for customer_id, name in cur:
            print(customer_id, name)

Parameters use the qmark style and are bound on the server; autocommit is off, so the
first statement opens a transaction that commit() or rollback() ends. See docs/python.md.
"""

import datetime as _datetime
import decimal as _decimal
import time as _time
import uuid as _uuid

from . import _zembra

__all__ = [
    "connect", "Connection", "Cursor", "apilevel", "threadsafety", "paramstyle",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks", "TimestampFromTicks",
    "Binary", "STRING", "BINARY", "NUMBER", "DATETIME", "ROWID", "register_converter", "Copy",
]


__version__ = _zembra.__version__        # the package's version
__libversion__ = _zembra.__libversion__  # the version of the client library inside it

apilevel = "2.0"
threadsafety = 2
paramstyle = "qmark"


# ---- Exceptions ---------------------------------------------------------------------------

class Warning(Exception):  # noqa: A001 -- the name PEP 249 gives
    """Important warnings, such as data truncations."""


class Error(Exception):
    """Base class of every error of the driver.

    Errors the server reports carry its report fields as attributes (None when the server
    did not send them): sqlstate, severity, message, detail, hint, position (int), context,
    and the server's routine, file and line. str() of such an error is the message.
    An executemany() failure also carries row_index, the 0-based index of the failing
    parameter set."""

    sqlstate = None
    severity = None
    message = None
    detail = None
    hint = None
    position = None
    context = None
    routine = None
    file = None
    line = None
    row_index = None


class InterfaceError(Error):
    """Errors of the driver rather than the database (a closed connection or cursor)."""


class DatabaseError(Error):
    """Errors related to the database."""


class DataError(DatabaseError):
    """Problems with the processed data: a value out of range, division by zero (SQL state
    classes 22 and 2B), or a value Python cannot hold."""


class OperationalError(DatabaseError):
    """The connection or the server's operation: connection failures, cancelled statements
    (classes 08, 28 and 57)."""


class IntegrityError(DatabaseError):
    """Relational integrity violated (class 23)."""


class InternalError(DatabaseError):
    """Transaction state problems (classes 25, 40 and 55)."""


class ProgrammingError(DatabaseError):
    """Programming errors: SQL syntax, missing tables, wrong parameter counts (class 42)."""


class NotSupportedError(DatabaseError):
    """A method or feature the database does not support (class 0A)."""


# ---- Types ---------------------------------------------------------------------------------

class DBAPITypeObject:
    """Compares equal to every type code (server type id) of its group."""

    def __init__(self, name, *type_ids):
        self.name = name
        self.type_ids = frozenset(type_ids)

    def __eq__(self, other):
        if isinstance(other, DBAPITypeObject):
            return self.type_ids == other.type_ids
        return other in self.type_ids

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash(self.type_ids)

    def __repr__(self):
        return "zembra.%s" % self.name


STRING = DBAPITypeObject("STRING", _zembra.TYPE_CHAR, _zembra.TYPE_VARCHAR)
BINARY = DBAPITypeObject("BINARY", _zembra.TYPE_VARBINARY)
NUMBER = DBAPITypeObject("NUMBER", _zembra.TYPE_INTEGER, _zembra.TYPE_FLOAT,
                         _zembra.TYPE_NUMERIC)
DATETIME = DBAPITypeObject("DATETIME", _zembra.TYPE_DATE, _zembra.TYPE_TIME,
                           _zembra.TYPE_TIMESTAMP, _zembra.TYPE_TIMESTAMPTZ,
                           _zembra.TYPE_INTERVAL, _zembra.TYPE_TIMETZ)
ROWID = DBAPITypeObject("ROWID")

Date = _datetime.date
Time = _datetime.time
Timestamp = _datetime.datetime
Binary = bytes


def DateFromTicks(ticks):
    """The local date of a time in seconds since the epoch."""
    return Date(*_time.localtime(ticks)[:3])


def TimeFromTicks(ticks):
    """The local time of day of a time in seconds since the epoch."""
    return Time(*_time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks):
    """The local date and time of a time in seconds since the epoch."""
    return Timestamp(*_time.localtime(ticks)[:6])


# ---- Converters ----------------------------------------------------------------------------

_converters = {}


def register_converter(type_id, converter):
    """Makes converter(text) produce the values of columns of the server type id type_id
    (text is a str, or bytes for binary columns). None restores the built-in conversion.
    Applies to results whose execution starts afterwards."""
    if converter is None:
        _converters.pop(int(type_id), None)
    elif not callable(converter):
        raise TypeError("converter must be callable")
    else:
        _converters[int(type_id)] = converter


_zembra._setup({
    "Error": Error, "Warning": Warning, "InterfaceError": InterfaceError,
    "DatabaseError": DatabaseError, "InternalError": InternalError,
    "OperationalError": OperationalError, "ProgrammingError": ProgrammingError,
    "IntegrityError": IntegrityError, "DataError": DataError,
    "NotSupportedError": NotSupportedError, "Decimal": _decimal.Decimal,
    "UUID": _uuid.UUID, "converters": _converters,
})


# ---- Connections and cursors ---------------------------------------------------------------

class Copy:
    """An open COPY ... FROM STDIN of a cursor (see Cursor.copy). write() sends data as it
    is, write_row() one row in COPY's text format; leaving the with-block ends the COPY, or
    aborts it when the block raises, so that nothing of it is kept."""

    def __init__(self, cursor, statement):
        self._cursor = cursor
        self._statement = statement
        self._open = False

    def __enter__(self):
        self._cursor._copy_begin(self._statement)
        self._open = True
        return self

    def write(self, data):
        """Sends data (bytes, bytearray, memoryview or str) as COPY data."""
        self._cursor._copy_write(data)

    def write_row(self, row):
        """Sends one row: None as NULL, bytes as bytea, every other value as a parameter
        would be sent, with tabs, newlines and backslashes escaped."""
        self._cursor._copy_write_row(row)

    def __exit__(self, exc_type, exc_value, traceback):
        if not self._open:
            return False
        self._open = False
        if exc_type is None:
            self._cursor._copy_end(None)
        else:
            self._cursor._copy_end("COPY aborted by the client: %s" % exc_type.__name__)
        return False


class Cursor(_zembra.Cursor):
    """A cursor: execute statements and fetch their rows. Iterating it yields rows, read
    from the server batch_size rows at a time."""

    def copy(self, statement):
        """A context manager for a COPY ... FROM STDIN statement:

            with cursor.copy("COPY items (id, name) FROM STDIN") as copy:
                copy.write_row((1, "apple"))
        """
        return Copy(self, statement)

    def copy_expert(self, statement, file, size=65536):
        """Runs a COPY ... FROM STDIN statement with the data read from file (any object
        with read(size), giving bytes or str). rowcount is the number of rows copied."""
        with self.copy(statement) as copy:
            while True:
                data = file.read(size)
                if not data:
                    break
                copy.write(data)

    def callproc(self, procname, parameters=()):
        """Calls the function procname with the parameters (SELECT * FROM procname(...));
        its rows can be fetched. Returns the parameters unchanged."""
        if not isinstance(procname, str) or not _is_routine_name(procname):
            raise ProgrammingError("invalid function name: %r" % (procname,))
        parameters = tuple(parameters)
        placeholders = ", ".join("?" * len(parameters))
        self.execute("SELECT * FROM %s(%s)" % (procname, placeholders),
                     parameters if parameters else None)
        return parameters

    def setinputsizes(self, sizes):
        """Accepted and ignored: parameter types come from the values."""

    def setoutputsize(self, size, column=None):
        """Accepted and ignored: values arrive whole."""

    def __iter__(self):
        return self


def _is_routine_name(name):
    parts = name.split(".")
    if len(parts) > 2:
        return False
    for part in parts:
        if not part or not (part[0].isalpha() or part[0] == "_"):
            return False
        if not all(c.isalnum() or c in "_$" for c in part) or not part.isascii():
            return False
    return True


class Connection(_zembra.Connection):
    """A connection to the server; make one with zembra.connect().

    `with connection:` commits when the block succeeds and rolls back when it raises; the
    connection stays open. The exception classes are attributes too (connection.Error...)."""

    Warning = Warning
    Error = Error
    InterfaceError = InterfaceError
    DatabaseError = DatabaseError
    DataError = DataError
    OperationalError = OperationalError
    IntegrityError = IntegrityError
    InternalError = InternalError
    ProgrammingError = ProgrammingError
    NotSupportedError = NotSupportedError

    def cursor(self):
        """A new cursor on this connection."""
        if self.closed:
            raise InterfaceError("the connection is closed")
        return Cursor(self)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        if self.closed:
            return False
        if exc_type is None:
            self.commit()
        else:
            self.rollback()
        return False


def _quote(value):
    if isinstance(value, bool):
        value = "1" if value else "0"
    text = str(value)
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


_KEEPALIVE_KEYWORDS = ("keepalives", "keepalives_idle", "keepalives_interval",
                       "keepalives_count")


def _integer_option(name, value):
    try:
        number = int(value)
    except (TypeError, ValueError):
        raise ProgrammingError("invalid value for %s: %r" % (name, value)) from None
    if number < 0:
        raise ProgrammingError("invalid value for %s: %r" % (name, value))
    return number


def connect(dsn=None, **kwargs):
    """Opens a connection.

    dsn is a connection string ("host=... port=... user=... dbname=..."); the keywords are
    connection options too (database is another name for dbname) and win over the string.
    label names the session to the server; autocommit=True makes every statement commit on
    its own. keepalives (1 or 0), keepalives_idle and keepalives_interval (seconds),
    keepalives_count (probes) and tcp_user_timeout (milliseconds) set the TCP options of the
    connection's socket; 0 or a missing one leaves the system's value. A bad option raises
    ProgrammingError, a failed connection OperationalError."""
    autocommit = bool(kwargs.pop("autocommit", False))
    label = kwargs.pop("label", None)
    keepalive = {name: _integer_option(name, kwargs.pop(name)) for name in _KEEPALIVE_KEYWORDS
                 if kwargs.get(name) is not None}
    user_timeout = kwargs.pop("tcp_user_timeout", None)
    if user_timeout is not None:
        user_timeout = _integer_option("tcp_user_timeout", user_timeout)
    if "database" in kwargs:
        if "dbname" in kwargs:
            raise ProgrammingError("both database and dbname were given")
        kwargs["dbname"] = kwargs.pop("database")
    parts = [dsn] if dsn else []
    for name, value in kwargs.items():
        if value is None:
            continue
        parts.append("%s=%s" % (name, _quote(value)))
    conn = Connection(" ".join(parts), None if label is None else str(label))
    try:
        if keepalive:
            conn._set_keepalives(1 if keepalive.get("keepalives", 1) else 0,
                                 keepalive.get("keepalives_idle", 0),
                                 keepalive.get("keepalives_interval", 0),
                                 keepalive.get("keepalives_count", 0))
        if user_timeout is not None:
            conn._set_tcp_user_timeout(user_timeout)
    except BaseException:
        conn.close()
        raise
    conn.autocommit = autocommit
    return conn
