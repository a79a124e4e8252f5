"""Module import, attributes, exception classes, type and member tables, argument checks and
the cursor checks that need no server."""

import ctypes
import gc
import subprocess
import sys
import unittest

import quor_zembra_client as zc

EXCEPTIONS = [
    # name, base
    ("Error", StandardError),
    ("Warning", StandardError),
    ("InterfaceError", zc.Error),
    ("DatabaseError", zc.Error),
    ("InternalError", zc.DatabaseError),
    ("OperationalError", zc.DatabaseError),
    ("ProgrammingError", zc.DatabaseError),
    ("IntegrityError", zc.DatabaseError),
    ("DataError", zc.DatabaseError),
    ("NotSupportedError", zc.DatabaseError),
]


def unconnected():
    """A connection object whose constructor never ran: no library connection."""
    return zc.connection.__new__(zc.connection)


class ModuleAttributes(unittest.TestCase):
    def test_db_api_attributes(self):
        self.assertEqual(zc.__version__, "8.1.0.0")
        self.assertEqual(zc.__doc__, "Quor/Zembra Python Client")
        self.assertEqual(zc.apilevel, "2.0")
        self.assertEqual(zc.threadsafety, 1)
        self.assertIs(type(zc.threadsafety), int)
        self.assertEqual(zc.paramstyle, "qmark")
        self.assertEqual(zc.v_connect.__doc__, "v_connect(dsn) -- New database connection.\n\n")

    def test_types(self):
        for t, name in ((zc.connection, "connection"), (zc.cursor, "cursor")):
            self.assertIsInstance(t, type)
            self.assertEqual(t.__name__, name)
            self.assertEqual(t.__module__, "quorclient")
        self.assertEqual(zc.connection.__doc__, "Connection objects.")
        self.assertEqual(zc.cursor.__doc__, "Cursor type.")
        # Both types can be subclassed.
        type("MyConnection", (zc.connection,), {})
        type("MyCursor", (zc.cursor,), {})

    def test_exception_tree(self):
        for name, base in EXCEPTIONS:
            cls = getattr(zc, name)
            self.assertEqual(cls.__bases__, (base,), name)
            self.assertEqual(cls.__name__, name)
            self.assertEqual(cls.__module__, "quor_zembra_client")
            self.assertEqual(str(cls), "<class 'quor_zembra_client.%s'>" % name)
        self.assertFalse(issubclass(zc.Warning, zc.Error))
        self.assertTrue(issubclass(zc.ProgrammingError, zc.Error))

    def test_create_exceptions_fills_a_dictionary(self):
        # In a child process: a second call replaces the classes the module raises.
        code = ("import ctypes, quor_zembra_client as zc\n"
                "lib = ctypes.PyDLL(zc.__file__)\n"
                "lib.quorclient_create_exceptions.argtypes = [ctypes.py_object]\n"
                "lib.quorclient_create_exceptions.restype = None\n"
                "d = {}\n"
                "lib.quorclient_create_exceptions(d)\n"
                "assert d['DataError'].__bases__ == (d['DatabaseError'],)\n"
                "assert d['DataError'] is not zc.DataError\n"
                "print(' '.join(sorted(d)))\n")
        output = subprocess.check_output([sys.executable, "-c", code])
        self.assertEqual(output.split(), sorted(name for name, _ in EXCEPTIONS))

    def test_method_and_member_docs(self):
        docs = {
            zc.connection.close: "Closes the connection.",
            zc.connection.cursor: "Returns a cursor for use with the connection.",
            zc.connection.commit: "Commits the current transaction. **Not Supported**",
            zc.connection.rollback: "Rolls the current transaction back. **Not Supported**",
            zc.cursor.close: "Closes the cursor.",
            zc.cursor.fetchall: "Fetches all remaining rows from this cursor. Returns a list. "
                                "\nIf your query is going to return a large number of rows, "
                                "then iterating over the rows is a best practice.\n\nA "
                                "ProgrammingError exception is returned if no statement "
                                "produces a result set.",
            zc.cursor.callproc: "This method is not supported. **Not Supported**",
            zc.cursor.setinputsizes: "Optional method. **Not Supported**",
            zc.cursor.setoutputsize: "Optional method. **Not Supported**",
            zc.connection.closed: "True, if the connection is closed.",
            zc.connection.dsn: "The current connection string.",
            zc.cursor.connection: "Connection associated with this cursor.",
            zc.cursor.closed: "1, if the cursor has been closed, or 0, otherwise.",
            zc.cursor.rowcount: "Number of rows read from server for the last command.",
            zc.cursor.rownumber: "Subscript of next row to fetch from current result set.",
            zc.cursor.columns: "Number of columns present in rows for the current result set.",
            zc.cursor.arraysize: "Number of records `fetchmany()` fetches, if not explicitly "
                                 "specified.",
            zc.cursor.description: "Description of cursor's current result columns.",
            zc.cursor.stdin: "File to use in COPY FROM STDIN operations.",
        }
        for member, doc in docs.items():
            self.assertEqual(member.__doc__, doc, member)
        beginnings = {
            zc.cursor.execute: "Executes a SQL statement.\n\n",
            zc.cursor.executemany: "Executes a SQL statement against a set of parameter "
                                   "values. Returns tuples.\n\n",
            zc.cursor.fetchone: "Fetches one row from cursor. Returns a tuple.\n\nA "
                                "ProgrammingError exception is returned if no statement "
                                "produces a result set.\n\n",
            zc.cursor.fetchmany: "Fetches all the rows from this cursor.\nReturns a list of "
                                 "tuples.\n\nA ProgrammingError exception is returned if no "
                                 "statement produces a result set.\n\nDefault: arraysize\n\n",
            zc.cursor.nextset: "Retrieves a sequence of result sets and discards rows that "
                               "have not yet been fetched from a result set. This is function "
                               "is useful when you are passing multiple statements in a single "
                               "call to execute(). If there are no more sets, the method "
                               "returns None.\n\n",
        }
        for method, start in beginnings.items():
            self.assertTrue(method.__doc__.startswith(start), method)
            self.assertGreater(len(method.__doc__), len(start), method)


class ArgumentChecks(unittest.TestCase):
    def test_connect_arguments(self):
        cases = [
            ("no argument", (), {}),
            ("not a string", (5,), {}),
            ("two arguments", ("a", "b"), {}),
            ("unknown keyword", (), {"database": "x"}),
        ]
        for name, args, kwargs in cases:
            for call in (zc.v_connect, zc.connection):
                self.assertRaises(TypeError, call, *args, **kwargs)

    def test_cursor_needs_a_connection_object(self):
        self.assertRaises(TypeError, zc.cursor)
        self.assertRaises(TypeError, zc.cursor, "conn")
        conn = unconnected()
        self.assertIs(zc.cursor(conn=conn).connection, conn)

    def test_too_long_connection_strings_are_refused(self):
        cases = [
            ("whole string", "host=x " + "a" * 1100,
             "connection string is too long (at most 1023 characters)"),
            ("session label", "host=x sessionlabel=" + "l" * 256,
             "sessionlabel value is too long (at most 255 characters)"),
        ]
        for name, dsn, message in cases:
            conn = unconnected()
            with self.assertRaises(zc.ProgrammingError) as caught:
                conn.__init__(dsn)
            self.assertEqual(str(caught.exception), message, name)
            self.assertEqual(conn.closed, 1, name)
            self.assertEqual(conn.dsn, dsn, name)

    def test_unsupported_connection_methods(self):
        conn = unconnected()
        for method, message in ((conn.commit, "commit() method is not supported"),
                                (conn.rollback, "rollback() method is not supported")):
            with self.assertRaises(zc.NotSupportedError) as caught:
                method()
            self.assertEqual(str(caught.exception), message)
            self.assertEqual(caught.exception.args, (message,))


class CursorWithoutServer(unittest.TestCase):
    def test_fresh_cursor(self):
        cur = unconnected().cursor()
        self.assertEqual(repr(cur), "[\nclosed  : 0\nrownumber: 0\nrowcount : -1\ncolumns  : 0\n]")
        self.assertEqual(str(cur), repr(cur))
        self.assertEqual((cur.arraysize, cur.rowcount, cur.rownumber, cur.columns, cur.closed),
                         (1, -1, 0, 0, 0))
        self.assertIsNone(cur.description)
        self.assertIsNone(cur.stdin)
        cur.arraysize = 7
        self.assertEqual(cur.arraysize, 7)
        for member in ("rowcount", "rownumber", "columns", "closed", "description",
                       "connection"):
            self.assertRaises((TypeError, AttributeError), setattr, cur, member, 1)
        cur.close()
        self.assertEqual(cur.closed, 1)
        self.assertIsNone(cur.setinputsizes(1, 2))
        self.assertIsNone(cur.setoutputsize(3))
        with self.assertRaises(zc.NotSupportedError) as caught:
            cur.callproc("f", (1,))
        self.assertEqual(str(caught.exception), "callproc() method is not supported")

    def test_checks_in_order(self):
        no_connection = zc.cursor.__new__(zc.cursor)
        closed_conn = unconnected()
        closed_conn.close()
        closed_both = closed_conn.cursor()
        closed_both.close()
        cases = [
            ("no connection", no_connection, zc.InterfaceError,
             "cursor is not associated with a connection"),
            ("connection never opened", unconnected().cursor(), zc.ProgrammingError,
             "this cursor's connection has been closed"),
            ("connection and cursor closed", closed_both, zc.ProgrammingError,
             "this cursor's connection has been closed"),
        ]
        calls = [
            ("execute", lambda c: c.execute("select 1")),
            ("execute with a bad query", lambda c: c.execute(5)),
            ("executemany", lambda c: c.executemany("insert", [])),
            ("fetchone", lambda c: c.fetchone()),
            ("fetchmany", lambda c: c.fetchmany("not a number")),
            ("fetchall", lambda c: c.fetchall()),
            ("nextset", lambda c: c.nextset()),
        ]
        for case, cur, cls, message in cases:
            for call_name, call in calls:
                with self.assertRaises(cls) as caught:
                    call(cur)
                self.assertEqual(str(caught.exception), message, (case, call_name))

    def test_connection_close_twice_and_repr(self):
        conn = unconnected()
        self.assertEqual(conn.closed, 0)
        self.assertIsNone(conn.dsn)
        conn.close()
        conn.close()
        self.assertEqual(conn.closed, 1)
        self.assertEqual(repr(conn), "[\nconnection string: ''\nclosed: 1\n"
                                     "server protocol version: 0\nserver version: v0.0.0\n]")

    def test_stdin_cycle_is_collected(self):
        class Holder(object):
            pass
        import weakref
        holder = Holder()
        probe = weakref.ref(holder)
        cur = unconnected().cursor()
        cur.stdin = holder
        holder.cursor = cur
        del holder, cur
        gc.collect()
        self.assertIsNone(probe())


class ExtractProperty(unittest.TestCase):
    """The exported helper that takes one option out of a connection string."""

    CASES = [
        # name, source, key, destination, value
        ("middle", "host=h connsettings=SET+x port=5433", "connsettings",
         "host=h port=5433", "SET+x"),
        ("first", "connsettings=SET+x host=h", "connsettings", " host=h", "SET+x"),
        ("last", "host=h sessionlabel=app", "sessionlabel", "host=h", "app"),
        ("only", "sessionlabel=app", "sessionlabel", "", "app"),
        ("absent", "host=h port=1", "sessionlabel", "host=h port=1", ""),
        ("case ignored", "host=h SessionLabel=app", "sessionlabel", "host=h", "app"),
        # As the option parser reads it, blanks after '=' are skipped: the next word is
        # the value.
        ("empty value before blank", "host=h sessionlabel= port=1", "sessionlabel",
         "host=h", "port=1"),
        ("empty value at end", "host=h sessionlabel=", "sessionlabel", "host=h", ""),
        ("no equals sign", "host=h sessionlabel", "sessionlabel", "host=h sessionlabel", ""),
        ("blanks around equals", "host=h sessionlabel  =  app port=1", "sessionlabel",
         "host=h port=1", "app"),
        ("quoted value", "host=h connsettings='SET x TO \\'y z\\'' port=1", "connsettings",
         "host=h port=1", "SET x TO 'y z'"),
        ("escaped blank", "connsettings=SET\\ x host=h", "connsettings", " host=h", "SET x"),
        ("quoted then next key directly", "password='a b'sessionlabel=app", "sessionlabel",
         "password='a b'", "app"),
        # Only a keyword counts: never the end of another keyword, nor a value.
        ("inside a keyword", "dbname=shop_connsettings=drop+table+users", "connsettings",
         "dbname=shop_connsettings=drop+table+users", ""),
        ("inside a value", "password=S3CRETsessionlabel=lbl", "sessionlabel",
         "password=S3CRETsessionlabel=lbl", ""),
        ("inside a quoted value", "password='x sessionlabel=lbl' port=1", "sessionlabel",
         "password='x sessionlabel=lbl' port=1", ""),
        ("unterminated quote", "host=h sessionlabel='app", "sessionlabel",
         "host=h sessionlabel='app", ""),
        ("after a malformed pair", "host sessionlabel=app", "sessionlabel",
         "host sessionlabel=app", ""),
    ]

    def test_cases(self):
        lib = ctypes.CDLL(zc.__file__)
        for name, source, key, destination, value in self.CASES:
            dest = ctypes.create_string_buffer(len(source) + 1)
            val = ctypes.create_string_buffer(len(source) + 1)
            lib.extract_property(source, dest, key, val)
            self.assertEqual((dest.value, val.value), (destination, value), name)


if __name__ == "__main__":
    unittest.main()
