"""A backend that runs every statement in a throwaway PostgreSQL cluster (pg_cluster.Cluster,
one per server process) through psycopg2, and answers in this server's protocol: PostgreSQL
types mapped to this server's type ids, values in the text forms the client converts (bytea
as its raw bytes), errors and notices with the real SQL state and fields, COPY FROM STDIN
relayed from the client's CopyData stream, "?" placeholders for the extended protocol, and
cancel requests relayed to the running statement.

Each client session gets its own database connection, in autocommit mode, so that BEGIN,
COMMIT and ROLLBACK from the client act as they do on a real server. Sessions log in as an
ordinary role that owns the database, never as the cluster's superuser."""

import secrets
import threading
import time

import psycopg2
import psycopg2.extensions

from . import bulk_load, codec, libpq, sql_text
from .backend import Backend, Statement
from .pg_cluster import Cluster
from .session import SessionEnded
from .tally import DataTally

SESSION_ROLE = "zembra"
DATABASE = "postgres"

# PostgreSQL type oid -> (this server's type id, type name in the type table).
TYPE_MAP = {
    16: (5, "boolean"),
    21: (6, "smallint"), 23: (6, "integer"), 20: (6, "bigint"),
    700: (7, "real"), 701: (7, "float"),
    18: (8, "char"), 1042: (8, "char"),
    1043: (9, "varchar"), 25: (9, "text"), 19: (9, "name"), 705: (9, "unknown"),
    1082: (10, "date"), 1083: (11, "time"), 1114: (12, "timestamp"),
    1184: (13, "timestamptz"), 1186: (14, "interval"), 1266: (15, "timetz"),
    1700: (16, "numeric"), 17: (17, "varbinary"),
}
BYTEA_OID = 17
OTHER_TYPE_ID = 9           # every other PostgreSQL type travels as text
# This server's type id in a Parse message -> the PostgreSQL type the parameter gets.
PARAM_OIDS = {5: 16, 6: 20, 7: 701, 8: 1042, 9: 1043, 10: 1082, 11: 1083, 12: 1114,
              13: 1184, 14: 1186, 15: 1266, 16: 1700, 17: 17}

TRANSACTION_STATUS = {
    psycopg2.extensions.TRANSACTION_STATUS_IDLE: "I",
    psycopg2.extensions.TRANSACTION_STATUS_ACTIVE: "T",
    psycopg2.extensions.TRANSACTION_STATUS_INTRANS: "T",
    psycopg2.extensions.TRANSACTION_STATUS_INERROR: "E",
}

# Start-up parameters the client sends that are settings of the database session.
STARTUP_SETTINGS = ("datestyle", "timezone", "geqo")

# psycopg2 Diagnostics attribute for each report field code.
DIAG_FIELDS = [("S", "severity"), ("C", "sqlstate"), ("M", "message_primary"),
               ("D", "message_detail"), ("H", "message_hint"), ("P", "statement_position"),
               ("p", "internal_position"), ("q", "internal_query"), ("W", "context"),
               ("s", "schema_name"), ("t", "table_name"), ("c", "column_name"),
               ("d", "datatype_name"), ("n", "constraint_name"), ("F", "source_file"),
               ("L", "source_line"), ("R", "source_function")]

CANCELED = "canceling statement due to user request"
# How long the thread of a cancel request keeps re-sending it while the statement runs on: a
# cancel that reached the database just before the statement did is otherwise lost.
CANCEL_PERSISTENCE = 1.0
CANCEL_RETRY = 0.1

IDLE, PENDING, EXECUTING = "idle", "pending", "executing"


class Piece(str):
    """One statement of a query text, with where it starts in that text (positions in error
    reports are given relative to the whole text)."""

    def __new__(cls, text, offset):
        piece = super().__new__(cls, text)
        piece.offset = offset
        return piece


class PgStatement(Statement):
    """A statement as the backend runs it: the text, its placeholders, and for COPY the
    direction."""

    def __init__(self, text, offset=0, placeholders=(), **kw):
        super().__init__(text, **kw)
        self.offset = offset
        self.placeholders = list(placeholders)
        self.copy = sql_text.copy_direction(text)
        self.empty = sql_text.is_blank(text)
        self.query = sql_text.format_template(text, self.placeholders).encode(
            "utf-8", "surrogateescape") if self.placeholders else \
            text.encode("utf-8", "surrogateescape")


class Canceled(Exception):
    """A cancel request arrived before the statement reached the database."""


class ClientCopyFail(Exception):
    """The client ended COPY data with CopyFail."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


class SessionState:
    """The database connection of one client session, the notices it collected, and where
    the session stands for cancel requests: idle (nothing to cancel), pending (a statement is
    on its way; a cancel fails it before it starts) or executing (the cancel is relayed)."""

    def __init__(self, conn):
        self.conn = conn
        self.pgconn = conn.pgconn_ptr
        self.notices = []
        self.cond = threading.Condition()
        self.phase = IDLE
        self.generation = 0
        self.cancel_pending = False
        # Kept referenced: the C library calls it for every notice of this connection.
        self.receiver = libpq.NOTICE_RECEIVER(self._on_notice)
        libpq.PQsetNoticeReceiver(self.pgconn, self.receiver, None)

    def _on_notice(self, _arg, result):
        try:
            self.notices.append(libpq.report_fields(result))
        except Exception:     # nothing may propagate into the C library
            pass

    def take_notices(self):
        notices, self.notices = self.notices, []
        return notices

    def begin_statement(self):
        with self.cond:
            self.phase = PENDING

    def end_statement(self):
        with self.cond:
            self.phase = IDLE
            self.cancel_pending = False
            self.cond.notify_all()

    def enter_database(self):
        """Right before the statement is handed to the database."""
        with self.cond:
            if self.cancel_pending:
                self.cancel_pending = False
                raise Canceled()
            self.phase = EXECUTING
            self.generation += 1

    def leave_database(self):
        with self.cond:
            self.phase = PENDING
            self.cond.notify_all()

    def cancel(self):
        """Relays a cancel request (on the cancelling connection's thread)."""
        deadline = time.monotonic() + CANCEL_PERSISTENCE
        with self.cond:
            if self.phase == PENDING:
                self.cancel_pending = True
                return
            if self.phase != EXECUTING:
                return
            generation = self.generation
            while self.phase == EXECUTING and self.generation == generation:
                try:
                    self.conn.cancel()
                except psycopg2.Error:
                    return
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return
                self.cond.wait(min(CANCEL_RETRY, remaining))


class PostgresBackend(Backend):
    def __init__(self, scenario):
        super().__init__(scenario)
        self.sessions = {}
        self.lock = threading.Lock()
        self.cluster = Cluster()
        self.cluster.start()
        try:
            self._set_up()
        except BaseException:
            self.cluster.stop()
            raise

    def _set_up(self):
        """The session role, the type names, the server version, and the connection the
        backend reads column metadata through."""
        admin = psycopg2.connect(**self.cluster.dsn())
        admin.autocommit = True
        with admin.cursor() as cur:
            cur.execute("CREATE ROLE %s LOGIN" % SESSION_ROLE)
            cur.execute("ALTER DATABASE %s OWNER TO %s" % (DATABASE, SESSION_ROLE))
            cur.execute("SELECT oid, typname FROM pg_type")
            self.type_names = dict(cur.fetchall())
            cur.execute("SHOW server_version_num")
            version = int(cur.fetchone()[0])
        self.metadata = admin
        self.metadata_lock = threading.Lock()
        self.scenario["parameters"] = [
            (name, "v%d.%d.0" % (version // 10000, version % 10000)
             if name == "server_version" else value)
            for name, value in self.scenario["parameters"]]

    # -- lifecycle ---------------------------------------------------------------------

    def close(self):
        self.cluster.stop()

    def server_stopping(self):
        with self.lock:
            states = list(self.sessions.values())
        for state in states:
            state.cancel()

    def session_started(self, session):
        try:
            conn = psycopg2.connect(**self.cluster.dsn(user=SESSION_ROLE, dbname=DATABASE))
        except psycopg2.Error as e:
            session.fatal("08006", str(e).strip(), "database connection failed")
        conn.autocommit = True
        try:
            with conn.cursor() as cur:
                for name in STARTUP_SETTINGS:
                    value = session.startup_params.get(name)
                    if value is not None:
                        cur.execute("SELECT set_config(%s, %s, false)", (name, value))
        except psycopg2.Error as e:
            conn.close()
            session.fail([("S", "FATAL")] + [f for f in error_fields(e) if f[0] != "S"],
                         "start-up setting refused")
        state = SessionState(conn)
        session.pid = conn.info.backend_pid
        session.key = secrets.randbits(31)
        with self.lock:
            self.sessions[session] = state

    def session_ended(self, session):
        with self.lock:
            state = self.sessions.pop(session, None)
        if state is not None:
            state.conn.close()

    def cancel_session(self, session):
        with self.lock:
            state = self.sessions.get(session)
        if state is not None:
            state.cancel()

    # -- statements --------------------------------------------------------------------

    def split_simple_query(self, text):
        return [Piece(piece, offset) for offset, piece in sql_text.split_statements(text)]

    def prepare_simple(self, session, text):
        return PgStatement(text, offset=getattr(text, "offset", 0))

    def prepare(self, session, text, param_types):
        """Parse: the statement is parsed and described by the database (as its unnamed
        statement), so that syntax errors, parameter types and columns are the real ones. A
        statement the database refused keeps its error: describing, binding or executing it
        later gives that error again, so that a client that only looks at the describe (as
        executemany does) still learns why."""
        state = self.sessions[session]
        offsets = sql_text.placeholder_offsets(text)
        kind = sql_text.statement_kind(text)
        numbered = sql_text.numbered(text, offsets)
        oids = [PARAM_OIDS.get(t, 0) for t in param_types]
        try:
            param_oids, columns = libpq.describe(
                state.pgconn, numbered.encode("utf-8", "surrogateescape"), oids)
        except libpq.DescribeError as e:
            fields = map_position(e.fields, offsets, [len("$%d" % (i + 1))
                                                      for i in range(len(offsets))])
            failed = PgStatement(text, placeholders=offsets, describe_tag=kind,
                                 errors={phase: [{"error": fields}] for phase in
                                         ("parse", "describe", "bind", "execute")})
            failed.keeps_failure = True
            return failed
        finally:
            state.take_notices()
            self._track_transaction(session, state)
        params = [codec.Param(*self._type_of(oid)) for oid in param_oids]
        return PgStatement(text, placeholders=offsets, params=params,
                           columns=self._columns(columns), describe_tag=kind)

    def run(self, session, statement, values, phase):
        state = self.sessions[session]
        local = bulk_load.parse_copy_local(statement.text)
        if local is not None:
            return [{"call": lambda s: self._copy_local(s, state, local)}]
        if statement.copy == "in":
            return [{"call": lambda s: self._copy_in(s, state, statement)}]
        if statement.copy == "out":
            return [{"error": {"S": "ERROR", "C": "0A000",
                               "M": "COPY TO STDOUT is not supported"}}]
        if statement.empty:
            return ["empty_query"]
        params, problem = self._parameters(session, statement, values)
        if problem:
            return [{"error": problem}]
        state.begin_statement()
        try:
            return self._execute(session, state, statement, params, phase)
        finally:
            state.end_statement()

    def _execute(self, session, state, statement, params, phase):
        cur = state.conn.cursor()
        try:
            try:
                state.enter_database()
                try:
                    cur.execute(statement.query, params)
                finally:
                    state.leave_database()
            except Canceled:
                return self._notices(state) + [{"error": {"S": "ERROR", "C": "57014",
                                                          "M": CANCELED}}]
            except psycopg2.Error as e:
                return self._failure(session, state, statement, params, e)
            result = cur.pgresult_ptr
            reply = self._notices(state)
            if result is not None and libpq.PQresultStatus(result) == libpq.PGRES_TUPLES_OK:
                columns = libpq.columns_of(result)
                if phase == "simple":
                    described = self._columns(columns)
                    reply.append({"call": lambda s: send_row_description(s, described)})
                rows = libpq.rows_of(result)
                binary = [c[1] == BYTEA_OID for c in columns]
                reply.append({"call": lambda s: send_rows(s, rows, binary)})
            reply.append({"command_complete": cur.statusmessage or ""})
            reply += self._notifications(state)
            self._track_transaction(session, state)
            return reply
        finally:
            cur.close()

    def _parameters(self, session, statement, values):
        """psycopg2 parameters for the bound values (text as str, binary as bytea), or an
        error report when they do not fit the statement."""
        if values is None:
            return None, None
        if len(values) != len(statement.placeholders):
            return None, {"S": "ERROR", "C": "08P01",
                          "M": "bind message supplies %d parameters, but prepared statement "
                               "requires %d" % (len(values), len(statement.placeholders))}
        if not values:
            return None, None
        formats = getattr(session, "portal_formats", None) or [0]
        params = []
        for i, value in enumerate(values):
            fmt = formats[i] if len(formats) > 1 else formats[0]
            if value is None:
                params.append(None)
            elif fmt == 1:
                params.append(psycopg2.Binary(value))
            else:
                try:
                    params.append(value.decode("utf-8"))
                except UnicodeDecodeError as e:
                    bad = " ".join("0x%02x" % b for b in value[e.start:e.end])
                    return None, {"S": "ERROR", "C": "22021",
                                  "M": 'invalid byte sequence for encoding "UTF8": %s' % bad}
        return params, None

    def _failure(self, session, state, statement, params, error):
        fields = error_fields(error)
        if statement.placeholders and params is not None:
            lengths = [len(quoted(state.conn, p)) for p in params]
            fields = map_position(fields, statement.placeholders, lengths)
        elif statement.offset:
            fields = shift_position(fields, statement.offset)
        reply = self._notices(state)
        if state.conn.closed:
            # The session cannot go on: as a server does, the report that ends it is FATAL.
            fatal = [("S", "FATAL")] + [f for f in fields if f[0] != "S"]
            reply.append({"call": lambda s: s.fail(fatal, "database connection lost")})
        else:
            reply.append({"error": fields})
            self._track_transaction(session, state)
        return reply

    def _notices(self, state):
        return [{"notice": fields} for fields in state.take_notices()]

    @staticmethod
    def _notifications(state):
        notifies, state.conn.notifies[:] = list(state.conn.notifies), []
        return [{"notification": {"pid": n.pid, "channel": n.channel, "payload": n.payload}}
                for n in notifies]

    @staticmethod
    def _track_transaction(session, state):
        if not state.conn.closed:
            session.transaction_status = TRANSACTION_STATUS.get(
                state.conn.info.transaction_status, "I")

    # -- types and columns -------------------------------------------------------------

    def _type_of(self, oid):
        if oid in TYPE_MAP:
            return TYPE_MAP[oid]
        return OTHER_TYPE_ID, self.type_names.get(oid, "varchar")

    def _columns(self, columns):
        """codec.Column entries for (name, oid, size, modifier, table oid, table column)
        tuples; the table's schema and name and the column's NOT NULL come from the
        catalog."""
        info = self._table_columns({(c[4], c[5]) for c in columns if c[4] and c[5] > 0})
        out = []
        for index, (name, oid, size, modifier, table, table_column) in enumerate(columns):
            type_id, type_name = self._type_of(oid)
            schema, relname, not_null = info.get((table, table_column), ("", "", False))
            out.append(codec.Column(name, type_id, type_name, table_id=table,
                                    table_texts=(schema, relname),
                                    column_number=table_column if table else index + 1,
                                    type_size=size, nullable=not not_null, modifier=modifier))
        return out

    def _table_columns(self, keys):
        """(table oid, column number) -> (schema, table name, NOT NULL), read through the
        backend's own connection so that the client's transaction is never touched."""
        if not keys:
            return {}
        tables, numbers = zip(*sorted(keys))
        with self.metadata_lock:
            try:
                with self.metadata.cursor() as cur:
                    cur.execute(
                        "SELECT a.attrelid, a.attnum, n.nspname, c.relname, a.attnotnull "
                        "FROM unnest(%s::oid[], %s::int2[]) AS k(rel, num) "
                        "JOIN pg_attribute a ON a.attrelid = k.rel AND a.attnum = k.num "
                        "JOIN pg_class c ON c.oid = a.attrelid "
                        "JOIN pg_namespace n ON n.oid = c.relnamespace",
                        (list(tables), list(numbers)))
                    return {(r[0], r[1]): (r[2], r[3], r[4]) for r in cur.fetchall()}
            except psycopg2.Error:
                return {}

    # -- COPY ... FROM LOCAL (the client's own files; see bulk_load.py) ------------------

    def _copy_local(self, session, state, local):
        # The whole load is one statement for cancel requests: one relayed meanwhile stops
        # the database's COPY of the batch under way.
        state.begin_statement()
        try:
            try:
                state.enter_database()
            except Canceled:
                return session.perform([{"error": {"S": "ERROR", "C": "57014",
                                                   "M": CANCELED}}])
            try:
                return bulk_load.serve_postgres(session, state.conn, local)
            finally:
                state.leave_database()
        finally:
            self._track_transaction(session, state)
            state.end_statement()

    # -- COPY FROM STDIN ---------------------------------------------------------------

    def _copy_in(self, session, state, statement):
        """Runs the COPY with copy_expert, feeding it the client's CopyData. The COPY
        response goes to the client only once the database has accepted the COPY, so that a
        COPY into a missing table fails without one, as it does on a real server. Returns
        True when the COPY ended in an error report."""
        cur = state.conn.cursor()
        stream = CopyStream(session, cur)
        state.begin_statement()
        try:
            try:
                state.enter_database()
                try:
                    cur.copy_expert(statement.query, stream, size=CopyStream.MAX_READ)
                finally:
                    state.leave_database()
            except Canceled:
                reply = [{"error": {"S": "ERROR", "C": "57014", "M": CANCELED}}]
            except psycopg2.Error as e:
                # A failed read() of the stream ends the COPY with this error too; what
                # the stream met then is the real reason.
                if isinstance(stream.failure, SessionEnded):
                    raise stream.failure
                if isinstance(stream.failure, ClientCopyFail):
                    reply = [{"error": {"S": "ERROR", "C": "57014",
                                        "M": "COPY from stdin failed: %s"
                                             % stream.failure.reason}}]
                else:
                    stream.discard_rest()
                    reply = self._failure(session, state, statement, None, e)
            else:
                tag = libpq.PQcmdStatus(cur.pgresult_ptr) if cur.pgresult_ptr else None
                reply = [{"command_complete": (tag or b"COPY %d" % max(cur.rowcount, 0))
                          .decode("utf-8", "replace")}]
            self._track_transaction(session, state)
            return session.perform(self._notices(state) + reply +
                                   self._notifications(state))
        finally:
            cur.close()
            state.end_statement()


class CopyStream:
    """The file object copy_expert reads. The first read sends the client the COPY response
    with the shape the database announced; each read then returns the CopyData bytes the
    client has sent so far (at least one message), and end of file at CopyDone. CopyFail or
    the end of the session make read() fail, which makes the database abort the COPY; the
    cause stays in failure. What arrives is recorded as for a scripted COPY."""

    MAX_READ = 1 << 20

    def __init__(self, session, cursor):
        self.session = session
        self.cursor = cursor
        self.started = False
        self.ended = False
        self.failure = None
        self.tally = DataTally()
        self.pending = []
        self.pending_bytes = 0

    def _sink(self, buf, start, end):
        self.tally.add(buf, start, end)
        self.pending.append(bytes(buf[start:end]))
        self.pending_bytes += end - start

    def _take(self):
        data = b"".join(self.pending)
        self.pending, self.pending_bytes = [], 0
        return data

    def _start(self):
        self.started = True
        result = self.cursor.pgresult_ptr
        overall, formats = 0, [0]
        if result and libpq.PQresultStatus(result) == libpq.PGRES_COPY_IN:
            overall = libpq.PQbinaryTuples(result)
            formats = [libpq.PQfformat(result, i) for i in range(libpq.PQnfields(result))]
        self.session.send(codec.copy_in_response(overall, formats))
        self.session.flush()

    def read(self, size=-1):
        try:
            if not self.started:
                self._start()
            if self.ended:
                return b""
            return self._next_data()
        except SessionEnded as e:
            if not self.ended:
                self.session.record_copy(self.tally, "interrupted")
            self.ended = True
            self.failure = e
            raise
        except ClientCopyFail as e:
            self.failure = e
            raise

    def _next_data(self):
        session = self.session
        while True:
            session.inbuf.drain_copy_data(self._sink)
            if self.pending_bytes >= self.MAX_READ:
                return self._take()
            msg = session.inbuf.typed_message()
            if msg is None:
                if self.pending:
                    return self._take()
                session.fill()
                continue
            type_char, length, body = msg
            if type_char == "d":
                self._sink(body, 0, len(body))
                continue
            if type_char in "cf":
                self.ended = True
                session.record_copy(self.tally, "done" if type_char == "c" else "failed")
            decoded = session.record_message(type_char, length, body, during="copy")
            if type_char == "c":
                return self._take()
            if type_char == "f":
                self.pending, self.pending_bytes = [], 0
                raise ClientCopyFail(decoded["reason"])
            if type_char not in "HS":
                session.fatal("08P01", "unexpected message type 0x%02X during COPY from stdin"
                              % ord(type_char), "protocol violation")

    def discard_rest(self):
        """After the database ended the COPY early: reads and drops the client's data up to
        its CopyDone or CopyFail, so that the exchange stays in step."""
        if not self.started or self.ended:
            return
        try:
            while not self.ended:
                self._next_data()
                self.pending, self.pending_bytes = [], 0
        except ClientCopyFail:
            pass


def send_row_description(session, columns):
    session.send(codec.row_description(columns, session.protocol_version,
                                       session.scenario["type_table"]))
    return False


def send_rows(session, rows, binary):
    """D messages; bytea values leave as the raw bytes their hex text stands for."""
    for row in rows:
        values = [bytes.fromhex(v[2:].decode("ascii")) if v is not None and is_bytea else v
                  for v, is_bytea in zip(row, binary)]
        session.send(codec.data_row(values))
    return False


def error_fields(error):
    """Report fields of a psycopg2 error; a failure without a server report (a lost
    connection, a client-side refusal) gets SQL state 08006 or XX000."""
    diag = getattr(error, "diag", None)
    fields = []
    if diag is not None and diag.sqlstate:
        for code, attr in DIAG_FIELDS:
            value = getattr(diag, attr, None)
            if value is not None:
                fields.append((code, value))
        return fields
    conn_lost = isinstance(error, psycopg2.OperationalError) or \
        isinstance(error, psycopg2.InterfaceError)
    return [("S", "ERROR"), ("C", "08006" if conn_lost else "XX000"),
            ("M", str(error).strip() or error.__class__.__name__)]


def quoted(conn, value):
    """The literal psycopg2 puts in the statement text for a parameter."""
    adapted = psycopg2.extensions.adapt(value)
    if hasattr(adapted, "prepare"):
        adapted.prepare(conn)
    return adapted.getquoted().decode("utf-8", "replace")


def shift_position(fields, offset):
    return [(code, str(int(text) + offset)) if code == "P" and text.isdigit() else (code, text)
            for code, text in fields]


def map_position(fields, offsets, lengths):
    """Maps the statement position of a report from the text the database saw, in which
    the placeholder at each offset was replaced by a piece of the given length, back to the
    client's text. A position inside a replaced piece points at its placeholder."""
    out = []
    for code, text in fields:
        if code == "P" and text.isdigit():
            text = str(original_position(int(text), offsets, lengths))
        out.append((code, text))
    return out


def original_position(position, offsets, lengths):
    index, shift = position - 1, 0
    for offset, length in zip(offsets, lengths):
        start = offset + shift
        if index < start:
            break
        if index < start + length:
            return offset + 1
        shift += length - 1
    return index - shift + 1
