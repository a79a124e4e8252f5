"""The PostgreSQL backend against its real database, through a raw protocol client: type ids
and text forms, column metadata, real SQL states and notices, multi-statement texts,
transaction status, the extended protocol with "?" placeholders, COPY FROM STDIN relayed
into the database, cancel requests, and the cluster's removal however the server ends.
One server (one cluster) serves the whole module."""

import os
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from rawclient import (ServerProcess, cstr, fields, i16, i32, msg,  # noqa: E402
                       startup_packet, u32)

SCENARIO = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "scenarios", "postgres.py")

server = None


def setUpModule():
    global server
    server = ServerProcess(SCENARIO)


def tearDownModule():
    server.close()


class Reader:
    def __init__(self, body):
        self.body, self.pos = body, 0

    def take(self, fmt):
        value = struct.unpack_from(fmt, self.body, self.pos)
        self.pos += struct.calcsize(fmt)
        return value[0]

    def cstring(self):
        end = self.body.index(b"\0", self.pos)
        text = self.body[self.pos:end].decode()
        self.pos = end + 1
        return text


def type_table(r):
    return [(r.take("!i"), r.cstring()) for _ in range(r.take("!i"))]


def type_ref(r, table):
    flag, value = r.take("!B"), r.take("!i")
    return table[value][0] if flag else value


def columns_of(body):
    """Columns of a 3.6 row description as dicts."""
    r = Reader(body)
    count = r.take("!h")
    table = type_table(r) if count else []
    out = []
    for _ in range(count):
        col = {"name": r.cstring(), "table_id": r.take("!q")}
        if col["table_id"]:
            col["table_texts"] = (r.cstring(), r.cstring())
        col.update(number=r.take("!h"), type=type_ref(r, table), size=r.take("!h"),
                   nullable=r.take("!h"), flag=r.take("!h"), modifier=r.take("!i"),
                   format=r.take("!h"))
        out.append(col)
    return out


def param_types(body):
    r = Reader(body)
    count = r.take("!h")
    table = type_table(r) if count else []
    types = []
    for _ in range(count):
        types.append(type_ref(r, table))
        r.take("!i")
        r.take("!h")
    return types


def data_row(body):
    r = Reader(body)
    values = []
    for _ in range(r.take("!h")):
        length = r.take("!i")
        values.append(None if length < 0 else body[r.pos:r.pos + length])
        r.pos += max(length, 0)
    return values


def bind(statement, values, types):
    body = cstr("") + cstr(statement) + i16(0) + i16(len(values))
    for t in types:
        body += u32(t)
    for v in values:
        body += i32(-1) if v is None else i32(len(v)) + v
    return msg("B", body + i16(1) + i16(0))


def parse(statement, text, types=()):
    return msg("P", cstr(statement) + cstr(text) + i16(len(types)) +
               b"".join(u32(t) for t in types))


def execute():
    return msg("E", cstr("") + i32(0))


SYNC = msg("S")


def cancel_packet(pid, key):
    return u32(16) + u32(80877102) + u32(pid) + u32(key)


class BackendTestCase(unittest.TestCase):
    def connect(self):
        client = server.connect()
        self.addCleanup(client.close)
        login = client.login()
        key = [b for t, b in login if t == "K"][0]
        client.pid, client.key = struct.unpack("!ii", key)
        return client

    def select(self, client, text):
        """Columns and rows of a one-statement query that must succeed."""
        answer = client.query(text)
        errors = [fields(b) for t, b in answer if t == "E"]
        self.assertEqual([], errors, text)
        columns = [columns_of(b) for t, b in answer if t == "T"]
        rows = [data_row(b) for t, b in answer if t == "D"]
        return (columns[0] if columns else []), rows

    def error_of(self, answer):
        errors = [fields(b) for t, b in answer if t == "E"]
        self.assertEqual(1, len(errors), answer)
        return errors[0]


class TypesTest(BackendTestCase):
    # (SQL expression, type id, modifier or None, text the client receives)
    CASES = [
        ("true", 5, None, b"t"),
        ("false", 5, None, b"f"),
        ("(-32768)::smallint", 6, None, b"-32768"),
        ("2147483647::integer", 6, None, b"2147483647"),
        ("(-9223372036854775808)::bigint", 6, None, b"-9223372036854775808"),
        ("'-3.4028235e+38'::real", 7, None, b"-3.4028235e+38"),
        ("'1.7976931348623157e308'::float8", 7, None, b"1.7976931348623157e+308"),
        ("'NaN'::float8", 7, None, b"NaN"),
        ("'ab'::char(4)", 8, 8, b"ab  "),
        ("'x'::\"char\"", 8, None, b"x"),
        ("'v'::varchar(10)", 9, 14, b"v"),
        ("'caf\u00e9'::text", 9, None, "caf\u00e9".encode()),
        ("'0001-01-01'::date", 10, None, b"0001-01-01"),
        ("'9999-12-31'::date", 10, None, b"9999-12-31"),
        ("'12:30:45.123'::time", 11, None, b"12:30:45.123"),
        ("'23:59:59.999999'::time(6)", 11, 6, b"23:59:59.999999"),
        ("'2015-06-01 10:00:00'::timestamp", 12, None, b"2015-06-01 10:00:00"),
        ("'2015-06-01 10:00:00.5'::timestamp", 12, None, b"2015-06-01 10:00:00.5"),
        ("'2015-06-01 10:00:00+02'::timestamptz", 13, None, b"2015-06-01 08:00:00+00"),
        ("'1 day 02:03:04.5'::interval", 14, None, b"1 day 02:03:04.5"),
        ("'12:00:00+05'::timetz", 15, None, b"12:00:00+05"),
        ("12345678901234567890::numeric", 16, None, b"12345678901234567890"),
        ("1.5::numeric(20,6)", 16, (20 << 16 | 6) + 4, b"1.500000"),
        ("'\\x00ff0a'::bytea", 17, None, b"\x00\xff\x0a"),
        ("''::bytea", 17, None, b""),
        ("'{1,2}'::int[]", 9, None, b"{1,2}"),
        ("null::integer", 6, None, None),
        ("null::bytea", 17, None, None),
    ]

    def test_each_type_has_its_id_and_text_form(self):
        client = self.connect()
        columns, rows = self.select(
            client, "select " + ", ".join(expr for expr, _, _, _ in self.CASES))
        for (expr, type_id, modifier, text), col, value in zip(self.CASES, columns, rows[0]):
            self.assertEqual(type_id, col["type"], expr)
            if modifier is not None:
                self.assertEqual(modifier, col["modifier"], expr)
            self.assertEqual(text, value, expr)


class ColumnsTest(BackendTestCase):
    def test_table_columns_carry_table_names_numbers_and_not_null(self):
        client = self.connect()
        client.query("create table cols(id int primary key, note text, amount numeric(20,6) "
                     "not null)")
        columns, rows = self.select(client, "select amount, note, id, 1 as one from cols")
        self.assertEqual([], rows)
        by_name = {c["name"]: c for c in columns}
        self.assertEqual(("public", "cols"), by_name["amount"]["table_texts"])
        self.assertEqual([3, 2, 1], [by_name[n]["number"] for n in ("amount", "note", "id")])
        self.assertEqual([0, 1, 0], [by_name[n]["nullable"] for n in ("amount", "note", "id")])
        self.assertEqual(4, by_name["id"]["size"])
        self.assertEqual(0, by_name["one"]["table_id"])
        self.assertEqual(4, by_name["one"]["number"])


class ErrorsTest(BackendTestCase):
    def test_real_sql_states_and_messages(self):
        client = self.connect()
        client.query("create table uniq(a int primary key)")
        client.query("insert into uniq values (1)")
        cases = [
            ("selec 1", "42601", 'syntax error at or near "selec"'),
            ("insert into uniq values (1)", "23505",
             'duplicate key value violates unique constraint "uniq_pkey"'),
            ("select 1/0", "22012", "division by zero"),
            ("select * from missing_table", "42P01", 'relation "missing_table" does not exist'),
            ("select 'abc'::int", "22P02", 'invalid input syntax for type integer: "abc"'),
        ]
        for text, state, message in cases:
            error = self.error_of(client.query(text))
            self.assertEqual((state, message, "ERROR"), (error["C"], error["M"], error["S"]),
                             text)
            self.assertNotIn("V", error, text)
        unique = self.error_of(client.query("insert into uniq values (1)"))
        self.assertEqual(("Key (a)=(1) already exists.", "uniq", "uniq_pkey"),
                         (unique["D"], unique["t"], unique["n"]))

    def test_positions_count_from_the_start_of_the_whole_text(self):
        client = self.connect()
        answer = client.query("select 1; /* c */ select nope")
        self.assertEqual(str(len("select 1; /* c */ select n")), self.error_of(answer)["P"])

    def test_notices_carry_their_fields_and_come_before_the_completion(self):
        client = self.connect()
        answer = client.query("do $$ begin raise notice 'got %', 7 using hint = 'h'; end $$")
        self.assertEqual(["N", "C", "Z"], [t for t, _ in answer])
        notice = fields(answer[0][1])
        self.assertEqual(("NOTICE", "00000", "got 7", "h"),
                         (notice["S"], notice["C"], notice["M"], notice["H"]))
        self.assertNotIn("V", notice)


class SimpleQueryTest(BackendTestCase):
    def test_statements_of_one_text_answer_in_turn_up_to_the_first_error(self):
        client = self.connect()
        answer = client.query("select ';' as a; select $x$;$x$ -- ;\n; select 1/0; select 3")
        self.assertEqual(["T", "D", "C", "T", "D", "C", "E", "Z"], [t for t, _ in answer])
        self.assertEqual([[b";"], [b";"]], [data_row(b) for t, b in answer if t == "D"])

    def test_blank_and_comment_only_texts_are_empty_queries(self):
        client = self.connect()
        for text in ("", "  ;  ", "-- nothing\n", "/* a /* nested */ comment */"):
            self.assertEqual(["I", "Z"], [t for t, _ in client.query(text)], repr(text))

    def test_transaction_status_follows_the_database(self):
        client = self.connect()
        steps = [("begin", b"T"), ("select 1", b"T"), ("select 1/0", b"E"),
                 ("select 1", b"E"), ("rollback", b"I"), ("select 1", b"I")]
        for text, status in steps:
            self.assertEqual(("Z", status), client.query(text)[-1], text)

    def test_sessions_use_their_own_connections(self):
        first, second = self.connect(), self.connect()
        first.query("create temporary table mine(a int)")
        self.assertEqual("42P01", self.error_of(second.query("select * from mine"))["C"])
        self.assertNotEqual(first.pid, second.pid)

    def test_start_up_settings_apply_and_a_refused_one_ends_the_start_up(self):
        client = server.connect()
        self.addCleanup(client.close)
        client.login(extra=[("timezone", "Europe/Helsinki")])
        _, rows = self.select(client, "show timezone")
        self.assertEqual([[b"Europe/Helsinki"]], rows)

        refused = server.connect()
        self.addCleanup(refused.close)
        refused.send(startup_packet(extra=[("timezone", "Nowhere/Atall")]))
        t, body = refused.read_until("E")[-1]
        self.assertEqual(("FATAL", "22023"), (fields(body)["S"], fields(body)["C"]))
        self.assertTrue(refused.at_eof())

    def test_sessions_are_not_superusers(self):
        client = self.connect()
        _, rows = self.select(client, "select rolsuper from pg_roles where rolname = "
                                      "current_user")
        self.assertEqual([[b"f"]], rows)
        self.assertEqual("42501", self.error_of(
            client.query("copy (select 1) to '/tmp/zembra-should-not-exist'"))["C"])


class ExtendedTest(BackendTestCase):
    def run_statement(self, client, name, values, types):
        client.send(bind(name, values, types) + msg("D", b"P" + cstr("")) + execute() + SYNC)
        return client.read_until()

    def test_describe_gives_parameter_types_columns_and_the_statement_kind(self):
        client = self.connect()
        client.query("create table ext(a int, b text, c boolean, d numeric(10,2))")
        cases = [
            ("insert into ext values (?, ?, ?, ?)", [6, 9, 5, 16], None, "INSERT"),
            ("select b, a from ext where a = ? and b <> '?'", [6], ["b", "a"], "SELECT"),
            ("with x as (select 1) update ext set a = ?", [6], None, "UPDATE"),
            ("values (1)", [], ["column1"], "SELECT"),
            ("delete from ext", [], None, "DELETE"),
            ("select ?", [6], ["?column?"], "SELECT", [6]),
            ("select ?", [9], ["?column?"], "SELECT"),
        ]
        for text, params, column_names, tag, *given in cases:
            client.send(parse("s", text, *given) + msg("D", b"S" + cstr("s")) + SYNC)
            answer = client.read_until()
            types = [t for t, _ in answer]
            expected = ["1", "t"] + (["T"] if column_names else []) + ["m", "Z"]
            self.assertEqual(expected, types, text)
            self.assertEqual(params, param_types(answer[1][1]), text)
            if column_names:
                self.assertEqual(column_names, [c["name"] for c in columns_of(answer[2][1])],
                                 text)
            self.assertEqual(cstr(tag) + i16(0) + cstr(""), answer[-2][1], text)

    def test_values_are_parameters_never_sql(self):
        client = self.connect()
        client.query("create table vals(a int, b text, c boolean)")
        client.send(parse("ins", "insert into vals values (?, ?, ?) -- ?") + SYNC)
        client.read_until()
        rows = [(b"1", b"it's 100% ?; drop table vals; --", b"True"),
                (b"2", None, b"0"),
                (b"3", b"\\x'\"\\", b"f")]
        for values in rows:
            answer = self.run_statement(client, "ins", list(values), [6, 9, 5])
            self.assertEqual(["2", "n", "C", "Z"], [t for t, _ in answer], values)
            self.assertEqual(cstr("INSERT 0 1"), answer[2][1])
        _, got = self.select(client, "select a, b, c from vals order by a")
        self.assertEqual([[b"1", rows[0][1], b"t"], [b"2", None, b"f"], [b"3", rows[2][1], b"f"]],
                         got)

    def test_rows_of_an_executed_query(self):
        client = self.connect()
        client.send(parse("q", "select ?::int + 1, ?::text") + SYNC)
        client.read_until()
        answer = self.run_statement(client, "q", [b"41", None], [6, 9])
        self.assertEqual(["2", "T", "D", "C", "Z"], [t for t, _ in answer])
        self.assertEqual([b"42", None], data_row(answer[2][1]))

    def test_failures_keep_their_states_and_point_into_the_clients_text(self):
        client = self.connect()
        client.send(parse("bad", "select ?, nope") + SYNC)
        error = self.error_of(client.read_until())
        self.assertEqual(("42703", str(len("select ?, n"))), (error["C"], error["P"]))
        self.assertNotIn("V", error)
        client.send(msg("D", b"S" + cstr("bad")) + SYNC)   # the statement keeps its error
        self.assertEqual(error, self.error_of(client.read_until()))

        client.send(parse("num", "select a from (values (1)) v(a) where a = ?") + SYNC)
        client.read_until()
        answer = self.run_statement(client, "num", [b"not a number"], [6])
        error = self.error_of(answer)
        self.assertEqual(("22P02", str(len("select a from (values (1)) v(a) where a = ?"))),
                         (error["C"], error["P"]))
        self.assertEqual("08P01", self.error_of(
            self.run_statement(client, "num", [b"1", b"2"], [6, 6]))["C"])

        self.assertEqual("22021", self.error_of(
            self.run_statement(client, "num", [b"\xff\xfe"], [6]))["C"])

    def test_a_failing_row_leaves_the_others_in_place(self):
        client = self.connect()
        client.query("create table rowwise(a int primary key)")
        client.send(parse("r", "insert into rowwise values (?)") + SYNC)
        client.read_until()
        states = []
        for value in (b"1", b"2", b"1", b"3"):
            answer = self.run_statement(client, "r", [value], [6])
            errors = [fields(b)["C"] for t, b in answer if t == "E"]
            states.append(errors[0] if errors else "ok")
        self.assertEqual(["ok", "ok", "23505", "ok"], states)
        _, rows = self.select(client, "select count(*) from rowwise")
        self.assertEqual([[b"3"]], rows)


class CopyTest(BackendTestCase):
    def test_copy_from_stdin_lands_every_row(self):
        client = self.connect()
        client.query("create table bulk(a int, b text)")
        client.send(msg("Q", cstr("copy bulk from stdin")))
        t, body = client.read()
        self.assertEqual(("G", b"\0" + i16(2) + i16(0) + i16(0)), (t, body))
        lines = b"".join(b"%d\trow %d\n" % (i, i) for i in range(20000))
        chunks = [lines[i:i + 7000] for i in range(0, len(lines), 7000)]
        client.send(b"".join(msg("d", c) for c in chunks) + msg("c"))
        self.assertEqual([("C", cstr("COPY 20000")), ("Z", b"I")], client.read_until())
        _, rows = self.select(client, "select count(*), sum(a) from bulk")
        self.assertEqual([[b"20000", str(sum(range(20000))).encode()]], rows)

    def test_bad_data_copy_fail_and_a_missing_table(self):
        client = self.connect()
        client.query("create table strict_copy(a int)")
        client.send(msg("Q", cstr("copy strict_copy from stdin")))
        self.assertEqual("G", client.read()[0])
        client.send(msg("d", b"1\nx\n") + msg("d", b"3\n" * 1000) + msg("c"))
        error = self.error_of(client.read_until())
        self.assertEqual(("22P02", 'invalid input syntax for type integer: "x"'),
                         (error["C"], error["M"]))

        client.send(msg("Q", cstr("copy strict_copy from stdin")))
        self.assertEqual("G", client.read()[0])
        client.send(msg("d", b"1\n") + msg("f", cstr("user gave up")))
        error = self.error_of(client.read_until())
        self.assertEqual(("57014", "COPY from stdin failed: user gave up"),
                         (error["C"], error["M"]))

        answer = client.query("copy no_such_table from stdin")
        self.assertEqual(["E", "Z"], [t for t, _ in answer])
        self.assertEqual("42P01", self.error_of(answer)["C"])
        self.assertEqual("0A000", self.error_of(client.query("copy strict_copy to stdout"))["C"])

        _, rows = self.select(client, "select count(*) from strict_copy")
        self.assertEqual([[b"0"]], rows)


class CancelTest(BackendTestCase):
    def send_cancel(self, pid, key):
        other = server.connect()
        other.send(cancel_packet(pid, key))
        self.assertTrue(other.at_eof())

    def wait_until_running(self, watcher, text):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            _, rows = self.select(watcher, "select count(*) from pg_stat_activity where "
                                           "state = 'active' and query = '%s'" % text)
            if rows == [[b"1"]]:
                return
            time.sleep(0.02)
        self.fail("the statement never started")

    def test_a_cancel_request_stops_the_running_statement_of_its_session_only(self):
        client, bystander = self.connect(), self.connect()
        self.send_cancel(client.pid, client.key)          # idle: nothing to cancel
        self.assertEqual(("Z", b"I"), client.query("select 1")[-1])

        client.send(msg("Q", cstr("select pg_sleep(30)")))
        self.wait_until_running(bystander, "select pg_sleep(30)")
        self.send_cancel(client.pid, client.key + 1)      # wrong key
        self.send_cancel(bystander.pid, bystander.key)    # another session
        cancelled_at = time.monotonic()
        self.send_cancel(client.pid, client.key)
        answer = client.read_until()
        waited = time.monotonic() - cancelled_at
        error = self.error_of(answer)
        self.assertEqual(("57014", "canceling statement due to user request"),
                         (error["C"], error["M"]))
        self.assertLess(waited, 1.0)
        self.assertEqual(("Z", b"I"), bystander.query("select 1")[-1])
        self.assertEqual(("Z", b"I"), client.query("select 1")[-1])


class LifecycleTest(unittest.TestCase):
    """A server of its own: the cluster directory goes when the server ends, also when it is
    killed outright."""

    def cluster_dir(self, proc):
        children = subprocess.run(["ps", "-o", "pid=,args=", "--ppid", str(proc.pid)],
                                  stdout=subprocess.PIPE, text=True).stdout.splitlines()
        for line in children:
            args = line.split()
            if "-k" in args and args[1].endswith("/postgres"):
                return args[args.index("-k") + 1]
        self.fail("no postmaster under the server: %r" % children)

    def wait_gone(self, path):
        deadline = time.monotonic() + 20
        while os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(path), path)

    def test_the_cluster_is_removed_on_sigterm_and_on_sigkill(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            srv = ServerProcess(SCENARIO)
            try:
                path = self.cluster_dir(srv.proc)
                self.assertTrue(os.path.isdir(path))
                srv.proc.send_signal(sig)
                srv.proc.wait(20)
                self.wait_gone(path)
                if sig == signal.SIGTERM:
                    self.assertEqual(0, srv.proc.returncode)
            finally:
                srv.close()


if __name__ == "__main__":
    unittest.main()
