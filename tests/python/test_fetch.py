"""fetchone, fetchmany and fetchall against the test server: values of every column type,
NULLs, conversion failures, exhausted results, and binary views that outlive their result."""

import datetime
import gc
import unittest

import quor_zembra_client as zc
from zembra_support import ServerTestCase, statement

TYPED_COLUMNS = [["b", 5], ["i", 6], ["f", 7], ["n", 16], ["d", 10], ["t", 11], ["ts", 12],
                 ["v", 9], ["bin", 17], ["vb", 116], ["lvb", 117], ["other", 1043]]
TYPED_ROW = [True, "12345678901234567890", "1.5", "-0.25", "2015-06-01", "12:30:45.123",
             "2015-06-01 10:00:00", "text", {"hex": "00ff10"}, {"hex": ""}, {"hex": "41"}, "o"]
TYPED_VALUES = (True, 12345678901234567890, 1.5, -0.25, datetime.date(2015, 6, 1),
                datetime.time(12, 30, 45, 123000), datetime.datetime(2015, 6, 1, 10, 0),
                "text", "\x00\xff\x10", "", "A", "o")

BAD_VALUES = [
    # column name, type id, good text, its value, bad text, exception, message
    ("date", 10, "2015-06-01", datetime.date(2015, 6, 1), "2015-02-30", zc.DataError,
     "datetime conversion failed for 2015-02-30"),
    ("timestamp", 12, "2015-06-01 10:00:00", datetime.datetime(2015, 6, 1, 10),
     "2015-06-01 10:00:00+02", zc.DataError,
     "datetime conversion failed for 2015-06-01 10:00:00+02"),
    ("time", 11, "10:00:00", datetime.time(10), "25:00:00", zc.DataError,
     "datetime conversion failed for 25:00:00"),
    ("integer", 6, "1", 1, "x", ValueError, "invalid literal for int() with base 10: 'x'"),
    ("float", 7, "1", 1.0, "1,5", ValueError, "invalid literal for float(): 1,5"),
]

THREE = statement("select three", columns=[["a", 6], ["b", 9]],
                  rows=[[1, "one"], [2, "two"], [3, "three"]])

SCENARIO = {"statements": [
    statement("select typed", columns=TYPED_COLUMNS, rows=[TYPED_ROW, [None] * 12]),
    THREE,
    statement("select none", columns=[["a", 6]], rows=[]),
] + [
    statement("select bad " + name, columns=[[name, type_id]], rows=[[good], [bad], [good]])
    for name, type_id, good, _, bad, _, _ in BAD_VALUES
] + [
    statement("select binary", columns=[["bin", 17]], rows=[[{"hex": "cafe" * 64}]]),
    statement("select binary; select 1", reply=[
        {"row_description": [["bin", 17]]}, {"data_row": [{"hex": "beef"}]},
        {"command_complete": "SELECT 1"},
        {"row_description": [["one", 6]]}, {"data_row": [1]}, {"command_complete": "SELECT 1"}]),
]}


class Fetching(ServerTestCase, unittest.TestCase):
    SCENARIO = SCENARIO

    def cursor(self):
        return self.connect().cursor()

    def test_every_type(self):
        cur = self.cursor()
        cur.execute("select typed")
        row = cur.fetchone()
        converted = tuple(v.tobytes() if isinstance(v, memoryview) else v for v in row)
        self.assertEqual(converted, TYPED_VALUES)
        for i, value in enumerate(TYPED_VALUES):
            if isinstance(row[i], memoryview):
                self.assertEqual((row[i].format, row[i].readonly), ("B", False))
            else:
                self.assertIs(type(row[i]), type(value), TYPED_COLUMNS[i])
        self.assertEqual(cur.fetchone(), (None,) * 12)
        self.assertIsNone(cur.fetchone())

    def test_exhausted_result(self):
        cur = self.cursor()
        cur.execute("select three")
        self.assertEqual(cur.fetchall(), [(1, "one"), (2, "two"), (3, "three")])
        self.assertEqual(cur.rownumber, 3)
        self.assertIsNone(cur.fetchone())
        self.assertIsNone(cur.fetchall())
        self.assertEqual(cur.fetchmany(), [])
        self.assertEqual(cur.fetchmany(5), [])

    def test_no_rows(self):
        cur = self.cursor()
        cur.execute("select none")
        self.assertEqual(cur.description[0].name, "a")
        for call in (cur.fetchone, cur.fetchall, cur.fetchmany, lambda: cur.fetchmany("x")):
            with self.assertRaises(zc.ProgrammingError) as caught:
                call()
            self.assertEqual(str(caught.exception),
                             "No previous call produced results to fetch")

    def test_fetchmany_sizes(self):
        cases = [
            # name, arraysize, arguments, rows returned, rownumber after
            ("default arraysize 1", 1, (), 1, 1),
            ("arraysize 2", 2, (), 2, 2),
            ("size 0", 1, (0,), 0, 0),
            ("size -5", 1, (-5,), 0, 0),
            ("size -1", 1, (-1,), 0, 0),
            ("size 100", 1, (100,), 3, 3),
            ("size None uses arraysize", 2, (None,), 2, 2),
            ("long size", 1, (2L,), 2, 2),
        ]
        cur = self.cursor()
        for name, arraysize, args, count, after in cases:
            cur.execute("select three")
            cur.arraysize = arraysize
            rows = cur.fetchmany(*args)
            self.assertEqual(rows, [(1, "one"), (2, "two"), (3, "three")][:count], name)
            self.assertEqual(cur.rownumber, after, name)
        cur.execute("select three")
        self.assertEqual(cur.fetchmany(size=2), [(1, "one"), (2, "two")])
        self.assertEqual(cur.fetchmany(size=2), [(3, "three")])
        cur.execute("select three")
        self.assertRaises(TypeError, cur.fetchmany, "two")
        self.assertRaises(TypeError, cur.fetchmany, 1, 2)
        self.assertEqual(cur.rownumber, 0)

    def test_a_value_that_fails_to_convert_is_passed_over(self):
        cur = self.cursor()
        fetches = [
            ("fetchone", cur.fetchone, (1,)),
            ("fetchall", cur.fetchall, [(1,)]),
            ("fetchmany", lambda: cur.fetchmany(5), [(1,)]),
        ]
        for name, _, _, value, _, cls, message in BAD_VALUES:
            for how, fetch, rest in fetches:
                case = "%s, %s" % (name, how)
                cur.execute("select bad " + name)
                self.assertEqual(cur.fetchone(), (value,), case)
                with self.assertRaises(cls) as caught:
                    fetch()
                self.assertEqual(str(caught.exception), message, case)
                # The failing row is behind the cursor: the rows after it still come.
                self.assertEqual(cur.rownumber, 2, case)
                self.assertEqual(fetch(), [(value,)] if isinstance(rest, list) else (value,),
                                 case)
                self.assertIsNone(cur.fetchone(), case)

    def test_binary_views_outlive_their_result(self):
        conn = self.connect()
        cur = conn.cursor()
        cur.execute("select binary")
        first = cur.fetchone()[0]
        cur.execute("select binary")
        second = cur.fetchall()[0][0]
        cur.execute("select three")
        self.assertEqual(first.tobytes(), "\xca\xfe" * 64)
        self.assertEqual(second.tobytes(), "\xca\xfe" * 64)

        cur.execute("select binary; select 1")
        third = cur.fetchone()[0]
        self.assertIs(cur.nextset(), True)
        self.assertEqual(third.tobytes(), "\xbe\xef")

        other = conn.cursor()
        other.execute("select binary")
        fourth = other.fetchone()[0]
        del other
        gc.collect()
        conn.close()
        self.assertEqual(fourth.tobytes(), "\xca\xfe" * 64)
        fourth[0] = "\x00"
        self.assertEqual(fourth[:2].tobytes(), "\x00\xfe")


if __name__ == "__main__":
    unittest.main()
