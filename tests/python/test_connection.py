"""The connection object against the test server: the module's own options connsettings and
sessionlabel, password masking in dsn, repr, failures and close."""

import socket
import unittest

import quor_zembra_client as zc
from zembra_support import ServerTestCase, TestServer, statement


def constructed(dsn):
    """(connection object, exception or None): the object survives a failed construction."""
    conn = zc.connection.__new__(zc.connection)
    try:
        conn.__init__(dsn)
    except zc.Error as e:
        return conn, e
    return conn, None


def reserved_port():
    """A socket bound to a free port on 127.0.0.1 and never listening: a connect to the port
    is refused, and while the socket is open no test server starting in parallel can take
    the port. Close it after the connect."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


class Connecting(ServerTestCase, unittest.TestCase):
    SCENARIO = {"statements": [
        statement("SET SESSION AUTOCOMMIT TO ON", tag="SET"),
        statement("SET bad", error={"C": "42704", "M": "unrecognized parameter"}),
        statement("select 1", columns=[["one", 6]], rows=[[1]]),
    ]}

    def test_module_options_never_reach_the_library(self):
        conn = self.connect("connsettings=SET+SESSION+AUTOCOMMIT+TO+ON sessionlabel=myapp")
        number = self.server.last_conn()
        params = self.server.startup_params(number)
        self.assertEqual(params["client_label"], "myapp")
        self.assertEqual(params["client_type"], "Python Client")
        self.assertEqual(params["client_version"], "8.1.0.0")
        self.assertEqual(params["user"], "tester")
        self.assertEqual(params["database"], "db")
        queries = [m["decoded"]["query"] for m in self.server.messages("Q", conn=number)]
        self.assertEqual(queries, ["SET SESSION AUTOCOMMIT TO ON"])
        self.assertEqual(conn.closed, 0)

    def test_options_anywhere_in_the_string(self):
        server = self.server
        dsn = "sessionlabel=first host=127.0.0.1 port=%d connsettings=SET+SESSION+AUTOCOMMIT+TO+ON " \
              "user=tester sslmode=disable" % server.port
        conn = zc.v_connect(dsn=dsn)
        self.addCleanup(conn.close)
        number = server.last_conn()
        self.assertEqual(server.startup_params(number)["client_label"], "first")
        self.assertEqual(conn.dsn, dsn)

    def test_no_label_and_no_settings(self):
        conn = self.connect()
        number = self.server.last_conn()
        self.assertNotIn("client_label", self.server.startup_params(number))
        self.assertEqual(self.server.messages("Q", conn=number), [])
        cur = conn.cursor()
        cur.execute("select 1")
        self.assertEqual(cur.fetchall(), [(1,)])

    def test_module_options_count_only_where_an_option_starts(self):
        base = "host=127.0.0.1 port=%d user=tester sslmode=disable " % self.server.port
        conn = zc.v_connect(base + "dbname=shop_connsettings=drop+table+users")
        self.addCleanup(conn.close)
        number = self.server.last_conn()
        self.assertEqual(self.server.startup_params(number)["database"],
                         "shop_connsettings=drop+table+users")
        self.assertEqual(self.server.messages("Q", conn=number), [])
        # Values are read as the option parser reads them: quotes, escapes, blanks at '='.
        conn = zc.v_connect(base + "dbname=db connsettings = 'SET SESSION AUTOCOMMIT TO ON' "
                            "sessionlabel=my\\ app")
        self.addCleanup(conn.close)
        number = self.server.last_conn()
        self.assertEqual(self.server.startup_params(number)["client_label"], "my app")
        queries = [m["decoded"]["query"] for m in self.server.messages("Q", conn=number)]
        self.assertEqual(queries, ["SET SESSION AUTOCOMMIT TO ON"])

    def test_a_password_is_never_cut_at_a_module_option(self):
        password = "S3CRETsessionlabel=lbl"
        with TestServer({"auth": {"method": "password", "password": password}}) as server:
            conn = zc.v_connect(server.dsn("password=" + password))
            self.addCleanup(conn.close)
            self.assertEqual(conn.closed, 0)
            self.assertNotIn("client_label", server.startup_params(server.last_conn()))

    def test_failing_settings_close_the_object(self):
        conn, error = constructed(self.server.dsn("connsettings=SET+bad"))
        self.assertIsInstance(error, zc.OperationalError)
        self.assertEqual(str(error), "ERROR :  unrecognized parameter\n")
        self.assertEqual(conn.closed, 1)
        with self.assertRaises(zc.ProgrammingError) as caught:
            conn.cursor().execute("select 1")
        self.assertEqual(str(caught.exception), "this cursor's connection has been closed")

    def test_password_is_masked(self):
        base = self.server.dsn()
        cases = [
            ("seven characters", "password=secret7", "password=*******"),
            ("empty quoted", "password='' port=%d" % self.server.port,
             "password= port=%d" % self.server.port),
            ("quoted with blanks", "password='my secret pw'", "password=**************"),
            ("escaped quote", "password='it\\'s'", "password=*******"),
            ("blanks around the equals sign", "password = secret", "password = ******"),
            ("escaped blank", "password=a\\ b", "password=****"),
            ("given twice", "password=one password=two", "password=*** password=***"),
            ("double quotes", 'password="abc"', "password=*****"),
            ("empty double quotes", 'password="" port=%d' % self.server.port,
             "password= port=%d" % self.server.port),
        ]
        for name, option, masked in cases:
            conn = zc.v_connect(base + " " + option)
            self.assertEqual(conn.dsn, base + " " + masked, name)
            self.assertIn(masked, repr(conn), name)
            conn.close()
        # Masked also when the attempt fails, even behind the point where parsing stopped.
        failing = [
            ("invalid option after", "password='x y' bogus=1", "password=***** bogus=1"),
            ("missing equals sign before", "bogus password=abc", "bogus password=***"),
            ("missing equals sign between", "x=1 y password=secret z=2",
             "x=1 y password=****** z=2"),
            ("unterminated quote", "password='ab c", "password=*****"),
            ("double quotes around blanks", 'password="a b" port=1', "password=***** port=1"),
            ("double quotes, then more", 'password="a b"c d', "password=****** d"),
        ]
        for name, dsn, masked in failing:
            conn, error = constructed(dsn)
            self.assertIsInstance(error, zc.ProgrammingError, name)
            self.assertEqual(conn.dsn, masked, name)

    def test_repr_and_close(self):
        conn = zc.v_connect(self.server.dsn().replace("dbname=db", "dbname=db1"))
        text = repr(conn)
        self.assertEqual(text, "[\nconnection string: '%s'\nclosed: 0\nserver protocol version: 3\n"
                               "server version: v8.1.0\n]"
                         % conn.dsn.replace("dbname=db1", "database=db1"))
        self.assertEqual(str(conn), text)
        conn.close()
        conn.close()
        self.assertEqual(conn.closed, 1)
        self.assertIn("\nclosed: 1\n", repr(conn))
        cur = conn.cursor()
        with self.assertRaises(zc.ProgrammingError) as caught:
            cur.fetchone()
        self.assertEqual(str(caught.exception), "this cursor's connection has been closed")

    def test_failed_attempts(self):
        reservation = reserved_port()
        try:
            conn, error = constructed("host=127.0.0.1 port=%d sslmode=disable connect_timeout=5"
                                      % reservation.getsockname()[1])
        finally:
            reservation.close()
        self.assertIsInstance(error, zc.OperationalError)
        self.assertTrue(str(error))
        self.assertEqual(conn.closed, 1)
        cases = [
            ("unknown option", self.server.dsn("bogus=1"), 'invalid connection option "bogus"\n'),
            ("bad sslmode", self.server.dsn("sslmode=maybe"), 'invalid sslmode value: "maybe"\n'),
        ]
        for name, dsn, message in cases:
            conn, error = constructed(dsn)
            self.assertIsInstance(error, zc.ProgrammingError, name)
            self.assertEqual(str(error), message, name)
            self.assertEqual(conn.closed, 1, name)


class ServerVersion(unittest.TestCase):
    def test_version_digits(self):
        cases = [("v12.0.4", "v12.0.4"), ("v8.1", "v8.1.0"), ("v9.10.11", "v9.10.11")]
        for reported, shown in cases:
            with TestServer({"parameters": [["server_version", reported]]}) as server:
                conn = zc.v_connect(server.dsn())
                self.assertTrue(repr(conn).endswith("server version: %s\n]" % shown), reported)
                conn.close()


if __name__ == "__main__":
    unittest.main()
