"""COPY ... FROM LOCAL through cursor.execute(): files and globs loaded by the bulk-load
driver into the PostgreSQL-backed test server, LOCAL STDIN from the caller's file object, the
exceptions and rejected-data files, and the driver's refusals (of its own checks and of a
scripted hostile server), each leaving the connection usable."""

import io
import os
import shutil
import tempfile
import unittest

import zembra
from zembra_support import PostgresTestCase, Server


class ScratchFiles:
    def scratch(self):
        self.dir = tempfile.mkdtemp(prefix="zembra-copy-local-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()


class CopyLocalTest(ScratchFiles, PostgresTestCase):

    def setUp(self):
        self.scratch()
        self.conn = self.connect(autocommit=True)
        self.cur = self.conn.cursor()
        self.cur.execute("DROP TABLE IF EXISTS t; CREATE TABLE t (i int, s text)")

    def rows(self):
        self.cur.execute("SELECT i, s FROM t ORDER BY i")
        return self.cur.fetchall()

    def test_files_and_glob_load_every_row(self):
        self.write("a.csv", "1\tone\n2\ttwo\n")
        self.write("b1.csv", "3\tthree\n")
        self.write("b2.csv", "4\tfour\n5\t\\N\n")
        self.write("c.csv", "6\tnot named\n")
        self.cur.execute("COPY t FROM LOCAL '%s', '%s'" % (self.path("a.csv"), self.path("b*.csv")))
        self.assertEqual(self.cur.rowcount, 5)
        self.assertIsNone(self.cur.description)
        self.assertEqual(self.rows(), [(1, "one"), (2, "two"), (3, "three"), (4, "four"), (5, None)])

    def test_stdin_reads_the_file_object(self):
        data = "".join("%d\trow %d\n" % (i, i) for i in range(3000))   # more than one chunk
        for source in (io.BytesIO(data.encode()), io.StringIO(data)):
            self.cur.execute("DELETE FROM t")
            self.cur.execute("COPY t FROM LOCAL STDIN", stdin=source)
            self.assertEqual(self.cur.rowcount, 3000)
            self.assertEqual(self.rows()[-1], (2999, "row 2999"))
        path = self.write("in.tsv", "7\tfrom a file\n")
        with open(path, "rb") as f:
            self.cur.execute("COPY t FROM LOCAL STDIN", stdin=f)
        self.assertEqual(self.cur.rowcount, 1)

    def test_rejected_rows_go_to_the_statement_files(self):
        self.write("old.exc", "stale\n")
        data = self.write("d.tsv", "1\tok\nbad\tno\n3\tok\n")
        self.cur.execute("COPY t FROM LOCAL '%s' EXCEPTIONS '%s' REJECTED DATA '%s'"
                         % (data, self.path("old.exc"), self.path("rej")))
        self.assertEqual(self.cur.rowcount, 2)
        self.assertEqual(self.rows(), [(1, "ok"), (3, "ok")])
        self.assertEqual(self.read("rej"), "bad\tno\n")
        exceptions = self.read("old.exc")
        self.assertNotIn("stale", exceptions)
        self.assertTrue(exceptions.startswith("line 2: "), exceptions)

    def test_failures_raise_and_the_connection_goes_on(self):
        missing = self.path("none*.csv")
        with self.assertRaises(zembra.ProgrammingError) as caught:
            self.cur.execute("COPY t FROM LOCAL '%s'" % missing)
        self.assertEqual(str(caught.exception), "Could not open file [%s] for reading" % missing)

        class Broken(io.RawIOBase):
            def read(self, size=-1):
                raise OSError("disk on fire")
        with self.assertRaisesRegex(OSError, "disk on fire"):
            self.cur.execute("COPY t FROM LOCAL STDIN", stdin=Broken())

        for kwargs, error in (({}, zembra.ProgrammingError),
                              ({"stdin": object()}, zembra.ProgrammingError)):
            with self.assertRaises(error):
                self.cur.execute("COPY t FROM LOCAL STDIN", **kwargs)
        with self.assertRaises(zembra.ProgrammingError):
            self.cur.execute("SELECT 1", stdin=io.BytesIO())
        with self.assertRaises(zembra.DatabaseError):     # the server's own error
            self.cur.execute("COPY nosuchtable FROM LOCAL '%s'" % self.write("x.tsv", "1\n"))
        self.assertEqual(self.rows(), [])
        self.cur.execute("SELECT 41 + 1")
        self.assertEqual(self.cur.fetchone(), (42,))

    def test_load_joins_the_transaction(self):
        conn = self.connect()
        cur = conn.cursor()
        cur.execute("COPY t FROM LOCAL '%s'" % self.write("a.tsv", "1\tone\n"))
        self.assertEqual(cur.rowcount, 1)
        conn.rollback()
        self.assertEqual(self.rows(), [])


class HostileServerTest(ScratchFiles, unittest.TestCase):
    """A server that names a file the statement does not: refused before it is read."""

    def test_path_the_statement_does_not_name_is_refused(self):
        self.scratch()
        data = self.write("d.csv", "1\n")
        secret = self.write("secret", "key\n")
        scenario = {"statements": [
            {"regex": "^COPY", "reply": [{"bulk_load": {"patterns": [data], "files": [secret]}}]},
            {"match": "select 1", "columns": ["x"], "rows": [[1]]}]}
        with Server(scenario) as server:
            conn = zembra.connect(server.dsn(), autocommit=True)
            self.addCleanup(conn.close)
            cur = conn.cursor()
            with self.assertRaises(zembra.ProgrammingError) as caught:
                cur.execute("COPY t FROM LOCAL '%s'" % data)
            self.assertEqual(str(caught.exception),
                             "COPY LOCAL: the server asked for the file [%s], which is not one "
                             "of the verified files" % secret)
            cur.execute("select 1")
            self.assertEqual(cur.fetchall(), [("1",)])
            conn.close()
            sent = [int(e["bytes"]) for e in server.events("bulk_file") if e.get("name") == secret]
            self.assertEqual(sent, [0] if sent else [])


if __name__ == "__main__":
    unittest.main()
