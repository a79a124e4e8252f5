"""COPY FROM STDIN through cursor.copy() and copy_expert() against the PostgreSQL-backed
test server: rows in COPY's text format with every escape, raw data, aborts that keep
nothing, and the errors of the server and of the caller."""

import datetime
import decimal
import io

import zembra
from zembra_support import PostgresTestCase


class CopyTest(PostgresTestCase):

    def setUp(self):
        self.conn = self.connect(autocommit=True)
        self.cur = self.conn.cursor()
        self.cur.execute("DROP TABLE IF EXISTS t; CREATE TABLE t "
                         "(i int, s text, b bytea, d date, n numeric, f float8)")

    def rows(self):
        self.cur.execute("SELECT i, s, b, d, n, f FROM t ORDER BY i")
        return self.cur.fetchall()

    def test_write_row_escapes_every_field(self):
        rows = [
            (1, "tab\tnew\nline\rcr back\\slash", b"\x00\t\\\xff", datetime.date(2024, 2, 29),
             decimal.Decimal("1.50"), 0.1),
            (2, "\\N", b"", None, None, float("-inf")),
            (3, None, None, None, None, None),
        ]
        with self.cur.copy("COPY t FROM STDIN") as copy:
            for row in rows:
                copy.write_row(row)
        self.assertEqual(self.cur.rowcount, 3)
        self.assertEqual(self.rows(), rows)

    def test_write_and_copy_expert(self):
        with self.cur.copy("COPY t (i, s) FROM STDIN WITH (FORMAT csv)") as copy:
            copy.write(b"1,a\n2,")
            copy.write("b\n")
            copy.write(memoryview(b"3,c\n"))
        self.assertEqual(self.cur.rowcount, 3)
        data = "".join("%d\tline %d\n" % (i, i) for i in range(4, 50004))
        self.cur.copy_expert("COPY t (i, s) FROM STDIN", io.StringIO(data), size=1000)
        self.assertEqual(self.cur.rowcount, 50000)
        self.cur.copy_expert("COPY t (i, s) FROM STDIN", io.BytesIO(b"0\tzero\n"))
        self.assertEqual(self.scalar(self.conn, "SELECT count(*) FROM t"), 50004)

    def test_an_exception_in_the_block_aborts_the_copy(self):
        with self.assertRaises(KeyError):
            with self.cur.copy("COPY t (i) FROM STDIN") as copy:
                copy.write_row((1,))
                raise KeyError("stop")
        self.assertEqual(self.rows(), [])
        self.cur.execute("SELECT 1")  # the connection goes on
        self.assertEqual(self.cur.fetchone(), (1,))

    def test_server_errors(self):
        with self.assertRaises(zembra.DataError) as caught:
            with self.cur.copy("COPY t (i) FROM STDIN") as copy:
                copy.write_row(("not a number",))
        self.assertEqual(caught.exception.sqlstate, "22P02")
        with self.assertRaises(zembra.ProgrammingError):
            with self.cur.copy("COPY no_such_table FROM STDIN"):
                pass
        with self.assertRaises(zembra.ProgrammingError):
            with self.cur.copy("SELECT 1"):
                pass
        with self.assertRaises(zembra.ProgrammingError):
            self.cur._copy_write(b"no copy open")
        self.assertEqual(self.rows(), [])

    def test_a_transaction_keeps_nothing_of_an_aborted_copy(self):
        conn = self.connect()
        cur = conn.cursor()
        cur.execute("INSERT INTO t (i) VALUES (100)")
        with self.assertRaises(RuntimeError):
            with cur.copy("COPY t (i) FROM STDIN") as copy:
                copy.write_row((101,))
                raise RuntimeError
        conn.rollback()
        self.assertEqual(self.rows(), [])
