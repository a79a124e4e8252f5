# -*- coding: utf-8 -*-
"""Cursor execution against the test server: query checks, server errors by SQL state,
descriptions, nextset, COPY FROM STDIN and a server that dies in the middle of a result."""

import os
import tempfile
import unittest
from StringIO import StringIO

import _zembra_connection_probe as probe
import quor_zembra_client as zc
from zembra_support import ServerTestCase, TestServer, body_bytes, statement

SQL_STATES = [
    ("08006", zc.OperationalError), ("0A000", zc.NotSupportedError), ("22012", zc.DataError),
    ("2BP01", zc.DataError), ("23505", zc.IntegrityError), ("25P02", zc.InternalError),
    ("28000", zc.OperationalError), ("40001", zc.InternalError),
    ("42601", zc.ProgrammingError), ("53100", zc.DatabaseError), ("54000", zc.DatabaseError),
    ("55000", zc.InternalError), ("57014", zc.OperationalError), ("VC001", zc.DatabaseError),
    ("VD001", zc.DatabaseError), ("VP001", zc.DatabaseError), ("XX000", zc.Error),
    ("01000", zc.Error), ("2", zc.Error),
]

TERMINATED = {"S": "FATAL", "C": "57P01",
              "M": "terminating connection due to administrator command"}
TERMINATED_TEXT = "FATAL :  terminating connection due to administrator command\n"

NOTIFICATIONS = [{"notification": {"pid": 7, "channel": "jobs", "payload": "p" * 100}}] * 500

SERVER_CLOSED = ("server closed the connection unexpectedly\n\tThis probably means the server "
                 "terminated abnormally\n\tbefore or while processing the request.\n")

NUMERIC_MODIFIER = 20 * 65536 + 6 + 4


def error_body(state, message, severity="ERROR"):
    """Hex body of an error report: a raw message, which unlike an error action does not end
    the server's reply."""
    fields = "S%s\x00C%s\x00M%s\x00\x00" % (severity, state, message)
    return fields.encode("hex")


SCENARIO = {
    "record_copy": "full",
    "statements": [
        statement("select 1", columns=[["one", 6]], rows=[[1]]),
        statement("insert into t values (1)", tag="INSERT 0 1"),
        statement(u"select 'h\xe9'", columns=[["h", 9]], rows=[["x"]]),
        statement("COPY t FROM LOCAL", error={"C": "42601", "M": "syntax error at LOCAL"}),
        statement("select described", columns=[
            {"name": "n1", "type": 16, "size": -1, "modifier": NUMERIC_MODIFIER},
            {"name": "n2", "type": 16, "size": 8, "modifier": NUMERIC_MODIFIER,
             "nullable": False},
            {"name": "v", "type": 9, "size": -1, "modifier": 104},
            {"name": "i", "type": 6, "size": 8},
            {"name": "m", "type": 9, "size": -1, "modifier": 0},
        ], rows=[]),
        statement("select 1; select 2; insert into t values (2)", reply=[
            {"row_description": [["a", 6]]}, {"data_row": [1]}, {"command_complete": "SELECT 1"},
            {"row_description": [["b", 6]]}, {"data_row": [2]}, {"data_row": [3]},
            {"command_complete": "SELECT 2"}, {"command_complete": "INSERT 0 1"}]),
        statement("select 1; select broken", reply=[
            {"row_description": [["a", 6]]}, {"data_row": [1]}, {"command_complete": "SELECT 1"},
            {"error": {"C": "42703", "M": "column broken does not exist"}}]),
        statement("select 1; select 1/0; select 3", reply=[
            {"row_description": [["a", 6]]}, {"data_row": [1]}, {"command_complete": "SELECT 1"},
            {"message": {"type": "E", "body": error_body("22012", "division by zero")}},
            {"row_description": [["c", 6]]}, {"data_row": [3]},
            {"command_complete": "SELECT 1"}]),
        statement("copy t from stdin", reply=[{"copy_in": {"record": "full"}}]),
        statement("terminate", reply=[{"error": TERMINATED}, "close"]),
        statement("terminate, socket kept", reply=[{"error": TERMINATED}]),
        statement("select 1; terminate", reply=[
            {"row_description": [["a", 6]]}, {"data_row": [1]}, {"command_complete": "SELECT 1"},
            {"error": TERMINATED}, "close"]),
        statement("notify", reply=NOTIFICATIONS + [{"command_complete": "NOTIFY"}]),
        statement("select 1; notify", reply=[
            {"row_description": [["a", 6]]}, {"data_row": [1]}, {"command_complete": "SELECT 1"}]
            + NOTIFICATIONS + [{"command_complete": "NOTIFY"}]),
        statement("insert notified ?", params=[6],
                  execute_reply=NOTIFICATIONS + [{"command_complete": "INSERT 0 1"}]),
        statement("copy notified from stdin", reply=[{"copy_in": {
            "then": NOTIFICATIONS + [{"command_complete": "COPY 1"}]}}]),
        statement("copy bad from stdin", reply=[{"copy_in": {
            "error_after_bytes": 1, "error": {"C": "22P04", "M": "bad copy data"}}}]),
        statement("copy t from stdin; select 1", reply=[
            {"copy_in": {"record": "full"}}, {"row_description": [["one", 6]]},
            {"data_row": [1]}, {"command_complete": "SELECT 1"}]),
        statement("select dying", reply=[
            {"row_description": [["a", 9]]}, {"data_row": ["x"]},
            {"truncated": {"action": {"data_row": ["y" * 100]}, "keep": 20}}]),
        statement("select gone", reply=["close"]),
        statement("select 1; select dying", reply=[
            {"row_description": [["one", 6]]}, {"data_row": [1]},
            {"command_complete": "SELECT 1"}, {"row_description": [["a", 9]]},
            {"truncated": {"action": {"data_row": ["y" * 100]}, "keep": 20}}]),
        statement("copy closing from stdin", reply=[{"copy_in": {"close_after_bytes": 10}}]),
        statement("COPY t FROM LOCAL '/x'", reply=[{"message": {"type": "F", "body": "0000"}}]),
        statement("select 1; COPY t FROM LOCAL '/x'", reply=[
            {"row_description": [["one", 6]]}, {"data_row": [1]},
            {"command_complete": "SELECT 1"}, {"message": {"type": "F", "body": "0000"}}]),
    ] + [statement("fail %s" % state, error={"C": state, "M": "failure %s" % state})
         for state, _ in SQL_STATES],
}


class Execute(ServerTestCase, unittest.TestCase):
    SCENARIO = SCENARIO

    def cursor(self):
        return self.connect().cursor()

    def test_query_types(self):
        cur = self.cursor()
        number = self.server.last_conn()
        cur.execute(u"select 'h\xe9'")
        self.assertEqual(cur.fetchone(), ("x",))
        self.assertEqual(body_bytes(self.server.messages("Q", conn=number)[-1]),
                         "select 'h\xc3\xa9'\x00")
        cases = [
            ("integer", 5, zc.ProgrammingError, "Query must be a string or a Unicode object"),
            ("None", None, zc.ProgrammingError, "Query must be a string or a Unicode object"),
            ("empty", "", zc.ProgrammingError, "Invalid (NULL) query received"),
            ("empty unicode", u"", zc.ProgrammingError, "Invalid (NULL) query received"),
            ("copy local", "copy t from '/x' local", zc.NotSupportedError,
             "COPY LOCAL is not supported"),
            ("copy local, other case", "COPY t FrOm '/x' LoCaL ", zc.NotSupportedError,
             "COPY LOCAL is not supported"),
            # The statement would be cut at the NUL and the rest silently dropped.
            ("NUL byte", "select 1\x00; drop table t", zc.ProgrammingError,
             "statement contains a NUL byte"),
            ("NUL byte, unicode", u"select 1\x00", zc.ProgrammingError,
             "statement contains a NUL byte"),
            ("NUL byte first", "\x00select 1", zc.ProgrammingError,
             "statement contains a NUL byte"),
        ]
        sent = len(self.server.messages("Q", conn=number))
        for name, query, cls, message in cases:
            with self.assertRaises(cls) as caught:
                cur.execute(query)
            self.assertEqual(str(caught.exception), message, name)
            self.assertEqual((cur.rowcount, cur.columns, cur.rownumber), (-1, 0, 0), name)
        # None of them reached the server.
        self.assertEqual(len(self.server.messages("Q", conn=number)), sent)
        # Without a blank after LOCAL the text goes to the server.
        with self.assertRaises(zc.ProgrammingError) as caught:
            cur.execute("COPY t FROM LOCAL")
        self.assertEqual(str(caught.exception), "ERROR :  syntax error at LOCAL\n")
        self.assertEqual(len(self.server.messages("Q", conn=number)), sent + 1)
        # A bulk load the server starts is refused as well, from execute or nextset. The
        # server then waits for files that never come, so the connection is closed.
        for name, query, step in [("execute", "COPY t FROM LOCAL '/x'", lambda c: None),
                                  ("nextset", "select 1; COPY t FROM LOCAL '/x'",
                                   lambda c: c.nextset())]:
            other = self.cursor()
            with self.assertRaises(zc.NotSupportedError) as caught:
                other.execute(query)
                step(other)
            self.assertEqual(str(caught.exception), "COPY LOCAL is not supported", name)
            self.assertEqual(other.connection.closed, 1, name)
            self.assertEqual((other.rowcount, other.columns), (-1, 0), name)
            with self.assertRaises(zc.ProgrammingError) as caught:
                other.execute("select 1")
            self.assertEqual(str(caught.exception), "this cursor's connection has been closed",
                             name)
        # The second argument is accepted and ignored.
        cur.execute("select 1", (1, 2))
        cur.execute(query="select 1", params=None)
        self.assertEqual(cur.fetchall(), [(1,)])

    def test_statement_without_rows(self):
        cur = self.cursor()
        cur.execute("select 1")
        cur.execute("insert into t values (1)")
        self.assertEqual((cur.rowcount, cur.columns, cur.rownumber), (0, 0, 0))
        self.assertEqual(cur.description, ())
        with self.assertRaises(zc.ProgrammingError) as caught:
            cur.fetchone()
        self.assertEqual(str(caught.exception), "No previous call produced results to fetch")

    def test_server_errors_by_sql_state(self):
        cur = self.cursor()
        for state, cls in SQL_STATES:
            with self.assertRaises(zc.Error) as caught:
                cur.execute("fail %s" % state)
            self.assertIs(type(caught.exception), cls, state)
            self.assertEqual(caught.exception.args, ("ERROR :  failure %s\n" % state,), state)
            self.assertEqual((cur.rowcount, cur.columns), (-1, 0), state)
        # The connection is still usable.
        cur.execute("select 1")
        self.assertEqual(cur.fetchone(), (1,))

    def test_description(self):
        cur = self.cursor()
        cur.execute("select described")
        d = cur.description
        self.assertEqual(len(d), 5)
        self.assertEqual(tuple(d[0]), ("n1", 16, None, 20, 20, 6, True))
        self.assertEqual(tuple(d[1]), ("n2", 16, None, 8, 20, 6, False))
        self.assertEqual(tuple(d[2]), ("v", 9, None, 100, None, None, True))
        self.assertEqual(tuple(d[3]), ("i", 6, None, 8, None, None, True))
        self.assertEqual(tuple(d[4]), ("m", 9, None, 0, None, None, True))
        self.assertEqual(d[0]._fields, ("name", "type_code", "display_size", "internal_size",
                                        "precision", "scale", "null_ok"))
        self.assertEqual((d[1].name, d[1].precision, d[1].scale, d[1].null_ok),
                         ("n2", 20, 6, False))
        self.assertEqual(type(d[0]).__name__, "column")

    def test_closed_cursor(self):
        cur = self.cursor()
        cur.execute("select 1")
        cur.close()
        for call in (lambda: cur.execute("select 1"), cur.fetchone, cur.fetchall,
                     cur.fetchmany, cur.nextset, lambda: cur.executemany("insert", [])):
            with self.assertRaises(zc.ProgrammingError) as caught:
                call()
            self.assertEqual(str(caught.exception), "operation attempted on closed cursor")
        self.assertIn("closed  : 1", repr(cur))

    def test_nextset(self):
        cur = self.cursor()
        cur.execute("select 1; select 2; insert into t values (2)")
        self.assertEqual((cur.rowcount, cur.columns), (1, 1))
        self.assertEqual(cur.description[0].name, "a")
        self.assertIs(cur.nextset(), True)
        self.assertEqual(cur.description[0].name, "b")
        self.assertEqual((cur.rowcount, cur.rownumber), (2, 0))
        self.assertEqual(cur.fetchone(), (2,))
        self.assertIs(cur.nextset(), True)
        self.assertEqual((cur.rowcount, cur.columns, cur.description), (0, 0, ()))
        self.assertIsNone(cur.nextset())
        self.assertEqual((cur.rowcount, cur.columns, cur.rownumber), (-1, 0, 0))
        with self.assertRaises(zc.ProgrammingError) as caught:
            cur.fetchall()
        self.assertEqual(str(caught.exception), "No previous call produced results to fetch")
        self.assertIsNone(cur.nextset())

    def test_nextset_raises_an_error_result_by_its_sql_state(self):
        cur = self.cursor()
        cur.execute("select 1; select broken")
        with self.assertRaises(zc.ProgrammingError) as caught:
            cur.nextset()
        self.assertEqual(str(caught.exception), "ERROR :  column broken does not exist\n")
        self.assertEqual((cur.rowcount, cur.columns, cur.rownumber), (-1, 0, 0))
        self.assertRaises(zc.ProgrammingError, cur.fetchone)
        self.assertIsNone(cur.nextset())
        # What the server sends after the error is still reached by the next nextset.
        cur.execute("select 1; select 1/0; select 3")
        with self.assertRaises(zc.DataError) as caught:
            cur.nextset()
        self.assertEqual(str(caught.exception), "ERROR :  division by zero\n")
        self.assertIs(cur.nextset(), True)
        self.assertEqual(cur.fetchall(), [(3,)])
        self.assertIsNone(cur.nextset())
        # Unread results are dropped by the next execute.
        cur.execute("select 1; select 2; insert into t values (2)")
        cur.execute("select 1")
        self.assertEqual(cur.fetchall(), [(1,)])


class CopyFromStdin(ServerTestCase, unittest.TestCase):
    SCENARIO = SCENARIO

    def file_with(self, data):
        f = tempfile.TemporaryFile()
        f.write(data)
        f.seek(0)
        self.addCleanup(f.close)
        return f

    def copy_chunks(self, number):
        return [body_bytes(m) for m in self.server.messages("d", conn=number)]

    def test_chunks(self):
        cases = [
            ("three lines", "a\tb\nc\td\ne\tf\n", ["a\tb\n", "c\td\n", "e\tf\n"]),
            ("last line without newline", "one\ntwo", ["one\n", "two"]),
            ("20000-byte line", "x" * 19999 + "\n", ["x" * 8191, "x" * 8191, "x" * 3617 + "\n"]),
            ("8191 bytes then newline", "y" * 8191 + "\n", ["y" * 8191, "\n"]),
            ("empty file", "", []),
            ("empty lines and NUL bytes", "\n\n\x00z\n", ["\n", "\n", "\x00z\n"]),
        ]
        for name, data, chunks in cases:
            conn = self.connect()
            number = self.server.last_conn()
            cur = conn.cursor()
            cur.stdin = self.file_with(data)
            self.assertIsNone(cur.execute("copy t from stdin"), name)
            self.assertEqual(self.copy_chunks(number), chunks, name)
            self.assertEqual([len(c) for c in self.copy_chunks(number)], map(len, chunks), name)
            self.assertEqual(self.server.message_types(number)[-1], "c", name)
            self.assertEqual((cur.rowcount, cur.columns, cur.rownumber), (-1, 0, 0), name)
            cur.execute("select 1")
            self.assertEqual(cur.fetchall(), [(1,)], name)

    def test_stdin_must_be_an_open_file(self):
        closed = tempfile.TemporaryFile()
        closed.close()
        none_message = ("The cursor's stdin member must be set to a file object before "
                        "executing a COPY FROM STDIN")
        open_message = ("The cursor's stdin member must be set to an open file object before "
                        "executing a COPY FROM STDIN")
        cases = [("None", None, none_message), ("StringIO", StringIO("a\n"), open_message),
                 ("closed file", closed, open_message), ("a string", "a\n", open_message)]
        for name, source, message in cases:
            conn = self.connect()
            number = self.server.last_conn()
            cur = conn.cursor()
            cur.stdin = source
            with self.assertRaises(zc.ProgrammingError) as caught:
                cur.execute("copy t from stdin")
            self.assertEqual(str(caught.exception), message, name)
            # The next command ends the COPY that is still open.
            cur.execute("select 1")
            self.assertEqual(cur.fetchone(), (1,), name)
            fail = self.server.messages("f", conn=number)
            self.assertEqual([m["decoded"]["reason"] for m in fail],
                             ["COPY terminated by new PQexec"], name)

    def test_unreadable_stdin_aborts_the_copy(self):
        conn = self.connect()
        number = self.server.last_conn()
        cur = conn.cursor()
        path = tempfile.mktemp(prefix="zc-copy-")
        self.addCleanup(os.unlink, path)
        write_only = open(path, "w")
        self.addCleanup(write_only.close)
        cur.stdin = write_only
        with self.assertRaises(zc.OperationalError) as caught:
            cur.execute("copy t from stdin")
        reason = "could not read the COPY source file: Bad file descriptor"
        self.assertEqual(str(caught.exception), reason)
        self.assertEqual([m["decoded"]["reason"] for m in self.server.messages("f", conn=number)],
                         [reason])
        self.assertEqual(self.server.messages("c", conn=number), [])
        cur.execute("select 1")
        self.assertEqual(cur.fetchone(), (1,))

    def test_failed_copy(self):
        cur = self.connect().cursor()
        cur.stdin = self.file_with("a\nb\n")
        with self.assertRaises(zc.OperationalError) as caught:
            cur.execute("copy bad from stdin")
        self.assertEqual(str(caught.exception), "ERROR :  bad copy data\n")
        cur.execute("select 1")
        self.assertEqual(cur.fetchone(), (1,))

    def test_copy_then_more_results(self):
        cur = self.connect().cursor()
        cur.stdin = self.file_with("a\n")
        cur.execute("copy t from stdin; select 1")
        self.assertIs(cur.nextset(), True)
        self.assertEqual(cur.fetchall(), [(1,)])
        self.assertIsNone(cur.nextset())


class ServerDies(ServerTestCase, unittest.TestCase):
    SCENARIO = SCENARIO

    def test_an_error_that_ends_the_session_closes_the_connection_at_once(self):
        cases = [
            ("execute", "terminate", lambda cur: None),
            ("server keeps the socket open", "terminate, socket kept", lambda cur: None),
            ("nextset", "select 1; terminate", lambda cur: cur.nextset()),
        ]
        for name, query, step in cases:
            conn = zc.v_connect(self.server.dsn())
            self.addCleanup(conn.close)
            cur = conn.cursor()
            with self.assertRaises(zc.OperationalError) as caught:
                cur.execute(query)
                step(cur)
            self.assertEqual(str(caught.exception), TERMINATED_TEXT, name)
            self.assertEqual(conn.closed, 1, name)
            with self.assertRaises(zc.ProgrammingError) as caught:
                cur.execute("select 1")
            self.assertEqual(str(caught.exception), "this cursor's connection has been closed",
                             name)

    def test_server_dying_mid_result(self):
        for query in ("select dying", "select gone"):
            conn = zc.v_connect(self.server.dsn())
            cur = conn.cursor()
            with self.assertRaises(zc.OperationalError) as caught:
                cur.execute(query)
            self.assertEqual(str(caught.exception), SERVER_CLOSED, query)
            self.assertEqual(conn.closed, 1, query)
            with self.assertRaises(zc.ProgrammingError) as caught:
                cur.execute("select 1")
            self.assertEqual(str(caught.exception), "this cursor's connection has been closed")
            conn.close()

    def test_server_dying_before_the_next_result(self):
        conn = zc.v_connect(self.server.dsn())
        cur = conn.cursor()
        cur.execute("select 1; select dying")
        self.assertEqual(cur.fetchall(), [(1,)])
        with self.assertRaises(zc.OperationalError) as caught:
            cur.nextset()
        self.assertEqual(str(caught.exception), SERVER_CLOSED)
        self.assertEqual(conn.closed, 1)
        conn.close()

    def test_server_dying_during_copy(self):
        conn = zc.v_connect(self.server.dsn())
        cur = conn.cursor()
        source = tempfile.TemporaryFile()
        self.addCleanup(source.close)
        source.write(("x" * 99 + "\n") * 20000)
        source.seek(0)
        cur.stdin = source
        with self.assertRaises(zc.OperationalError) as caught:
            cur.execute("copy closing from stdin")
        self.assertEqual(str(caught.exception), SERVER_CLOSED)
        self.assertEqual(conn.closed, 1)
        conn.close()


class Notifications(ServerTestCase, unittest.TestCase):
    """The module has no way to hand out notifications: each command drops what it
    received, so that a server sending many cannot make them pile up in the library."""

    SCENARIO = SCENARIO

    def test_dropped_after_each_command(self):
        conn = self.connect()
        cur = conn.cursor()
        source = tempfile.TemporaryFile()
        self.addCleanup(source.close)
        cur.stdin = source
        commands = [
            ("execute", lambda: cur.execute("notify")),
            ("nextset", lambda: (cur.execute("select 1; notify"), cur.nextset())),
            ("executemany", lambda: cur.executemany("insert notified ?", [(1,), (2,)])),
            ("copy", lambda: cur.execute("copy notified from stdin")),
        ]
        for name, command in commands:
            for _ in range(5):
                command()
                self.assertEqual(probe.queued_notifications(conn), 0, name)
        self.assertEqual(cur.execute("select 1"), None)
        self.assertEqual(cur.fetchall(), [(1,)])


if __name__ == "__main__":
    unittest.main()
