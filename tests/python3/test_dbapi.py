"""A generic DB-API 2.0 check of zembra against the PostgreSQL-backed test server: module
attributes, exception classes, connection and cursor methods, description, rowcount, the
fetch calls, arraysize, nextset, callproc, and the type objects and constructors."""

import datetime
import os
import socket
import time

import zembra
from zembra_support import PostgresTestCase

EXCEPTIONS = [  # (name, base)
    ("Warning", Exception), ("Error", Exception), ("InterfaceError", "Error"),
    ("DatabaseError", "Error"), ("DataError", "DatabaseError"),
    ("OperationalError", "DatabaseError"), ("IntegrityError", "DatabaseError"),
    ("InternalError", "DatabaseError"), ("ProgrammingError", "DatabaseError"),
    ("NotSupportedError", "DatabaseError"),
]


class ModuleTest(PostgresTestCase):

    def test_attributes(self):
        self.assertEqual((zembra.apilevel, zembra.threadsafety, zembra.paramstyle),
                         ("2.0", 2, "qmark"))

    def test_exception_hierarchy_on_module_and_connection(self):
        conn = self.connect()
        for name, base in EXCEPTIONS:
            cls = getattr(zembra, name)
            base = getattr(zembra, base) if isinstance(base, str) else base
            self.assertTrue(issubclass(cls, base), name)
            self.assertIs(getattr(conn, name), cls, name)
        self.assertFalse(issubclass(zembra.Warning, zembra.Error))

    def test_constructors(self):
        ticks = time.mktime((2001, 2, 3, 4, 5, 6, 0, 0, -1))
        self.assertEqual(zembra.Date(2001, 2, 3), datetime.date(2001, 2, 3))
        self.assertEqual(zembra.Time(4, 5, 6), datetime.time(4, 5, 6))
        self.assertEqual(zembra.Timestamp(2001, 2, 3, 4, 5, 6),
                         datetime.datetime(2001, 2, 3, 4, 5, 6))
        self.assertEqual(zembra.DateFromTicks(ticks), datetime.date(2001, 2, 3))
        self.assertEqual(zembra.TimeFromTicks(ticks), datetime.time(4, 5, 6))
        self.assertEqual(zembra.TimestampFromTicks(ticks),
                         datetime.datetime(2001, 2, 3, 4, 5, 6))
        self.assertEqual(zembra.Binary(b"\x00a"), b"\x00a")

    def test_type_objects_match_description(self):
        cur = self.connect().cursor()
        cur.execute("SELECT 'a'::text, 1::int, 1.5::numeric, now()::date, '\\x00'::bytea")
        codes = [d[1] for d in cur.description]
        expected = [zembra.STRING, zembra.NUMBER, zembra.NUMBER, zembra.DATETIME,
                    zembra.BINARY]
        for code, type_object in zip(codes, expected):
            self.assertEqual(code, type_object)
            self.assertEqual(type_object, code)
        self.assertNotEqual(codes[0], zembra.NUMBER)
        self.assertNotEqual(codes[1], zembra.ROWID)


class CursorTest(PostgresTestCase):

    def setUp(self):
        self.conn = self.connect()
        self.cur = self.conn.cursor()
        self.cur.execute("CREATE TEMP TABLE booze (name varchar(20))")

    def populate(self, names=("Victoria Bitter", "Cooper's", "Boag's", "Carlton", "XXXX")):
        self.cur.executemany("INSERT INTO booze VALUES (?)", [(n,) for n in names])
        return names

    def test_description_and_rowcount(self):
        self.assertIsNone(self.cur.description)
        self.cur.execute("INSERT INTO booze VALUES ('a')")
        self.assertEqual(self.cur.rowcount, 1)
        self.assertIsNone(self.cur.description)
        self.cur.execute("SELECT name FROM booze")
        self.assertEqual(self.cur.rowcount, 1)
        self.assertEqual(len(self.cur.description), 1)
        self.assertEqual(len(self.cur.description[0]), 7)
        self.assertEqual(self.cur.description[0][0], "name")
        self.assertEqual(self.cur.description[0][1], zembra.STRING)
        self.assertEqual(self.cur.description[0][3], 20)
        self.cur.execute("CREATE TEMP TABLE other (x int)")
        self.assertEqual(self.cur.rowcount, -1)
        self.assertIsNone(self.cur.description)
        self.cur.execute("UPDATE booze SET name = 'b'")
        self.assertEqual(self.cur.rowcount, 1)

    def test_fetch_calls(self):
        with self.assertRaises(zembra.ProgrammingError):
            self.cur.fetchone()  # CREATE TABLE gave no result set
        self.cur.execute("SELECT name FROM booze")
        self.assertIsNone(self.cur.fetchone())
        self.assertEqual(self.cur.fetchmany(), [])
        self.assertEqual(self.cur.fetchall(), [])
        names = self.populate()
        self.cur.execute("SELECT name FROM booze ORDER BY name")
        self.assertEqual(self.cur.fetchone(), ("Boag's",))
        self.assertEqual(self.cur.fetchmany(), [("Carlton",)])
        self.cur.arraysize = 2
        self.assertEqual(self.cur.fetchmany(), [("Cooper's",), ("Victoria Bitter",)])
        self.assertEqual(self.cur.fetchmany(10), [("XXXX",)])
        self.assertEqual(self.cur.fetchmany(), [])
        self.cur.execute("SELECT name FROM booze")
        self.assertEqual(sorted(r[0] for r in self.cur.fetchall()), sorted(names))
        self.assertEqual(self.cur.fetchall(), [])
        self.cur.execute("SELECT name FROM booze")
        self.assertEqual(len([row for row in self.cur]), len(names))

    def test_executemany_rowcount_and_parameters(self):
        self.cur.executemany("INSERT INTO booze VALUES (?)", [("a",), ("b",)])
        self.assertIn(self.cur.rowcount, (-1, 2))
        self.cur.execute("SELECT count(*) FROM booze WHERE name = ?", ("b",))
        self.assertEqual(self.cur.fetchone(), (1,))

    def test_nextset(self):
        self.cur.execute("SELECT 1; INSERT INTO booze VALUES ('c'); SELECT 2, 3")
        self.assertEqual(self.cur.fetchall(), [(1,)])
        self.assertTrue(self.cur.nextset())
        self.assertIsNone(self.cur.description)
        self.assertEqual(self.cur.rowcount, 1)
        self.assertTrue(self.cur.nextset())
        self.assertEqual(self.cur.fetchall(), [(2, 3)])
        self.assertIsNone(self.cur.nextset())

    def test_nextset_raises_the_later_statements_error(self):
        self.cur.execute("SELECT 1; SELECT 1/0")
        self.assertEqual(self.cur.fetchone(), (1,))
        with self.assertRaises(zembra.DataError) as caught:
            self.cur.nextset()
        self.assertEqual(caught.exception.sqlstate, "22012")

    def test_callproc(self):
        self.assertEqual(self.cur.callproc("lower", ("FOO",)), ("FOO",))
        self.assertEqual(self.cur.fetchall(), [("foo",)])
        with self.assertRaises(zembra.ProgrammingError):
            self.cur.callproc("lower(1); DROP TABLE booze; --", ())

    def test_setsizes_and_close(self):
        self.cur.setinputsizes((25,))
        self.cur.setoutputsize(1000)
        self.cur.setoutputsize(1000, 0)
        self.cur.close()
        with self.assertRaises(zembra.Error):
            self.cur.execute("SELECT 1")
        self.conn.close()
        for call in (self.conn.commit, self.conn.cursor, lambda: self.conn.rollback()):
            with self.assertRaises(zembra.Error):
                call()
        self.conn.close()  # a second close is harmless

    def test_none_round_trip(self):
        self.cur.execute("INSERT INTO booze VALUES (?)", (None,))
        self.cur.execute("SELECT name FROM booze")
        self.assertEqual(self.cur.fetchall(), [(None,)])


class ConnectTest(PostgresTestCase):

    def test_keywords_win_over_the_string_and_database_is_dbname(self):
        conn = zembra.connect("host=127.0.0.1 port=1 user=tester", port=self.server.port,
                              database="db", sslmode="disable")
        self.addCleanup(conn.close)
        self.assertEqual(self.scalar(conn, "SELECT 1"), 1)

    def test_bad_option_names_the_option(self):
        with self.assertRaises(zembra.ProgrammingError) as caught:
            zembra.connect(self.server.dsn(), bogus_option="1")
        self.assertIn("bogus_option", str(caught.exception))

    def test_failed_connection(self):
        with self.assertRaises(zembra.OperationalError) as caught:
            zembra.connect("host=127.0.0.1 port=1 sslmode=disable connect_timeout=5")
        self.assertTrue(str(caught.exception))
        self.assertEqual(str(caught.exception), str(caught.exception).strip())

    def test_tcp_keywords_set_the_socket_options(self):
        conn = self.connect(keepalives=1, keepalives_idle=31, keepalives_interval=7,
                            keepalives_count=4, tcp_user_timeout=12345)
        sock = socket.socket(fileno=os.dup(conn.fileno()))
        self.addCleanup(sock.close)
        self.assertEqual(sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE), 1)
        self.assertEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE), 31)
        self.assertEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL), 7)
        self.assertEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT), 4)
        self.assertEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT), 12345)
        off = self.connect(keepalives=0)
        sock = socket.socket(fileno=os.dup(off.fileno()))
        self.addCleanup(sock.close)
        self.assertEqual(sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE), 0)
        for bad in ({"keepalives_idle": 40000}, {"keepalives_count": "many"},
                    {"tcp_user_timeout": -1}):
            with self.subTest(bad=bad):
                with self.assertRaises(zembra.ProgrammingError):
                    zembra.connect(self.server.dsn(), **bad)

    def test_label_and_autocommit(self):
        conn = self.connect(label="reporting", autocommit=True)
        self.assertTrue(conn.autocommit)
        self.assertEqual(self.scalar(conn, "SELECT 1"), 1)
        self.assertEqual(conn.transaction_status, 0)
