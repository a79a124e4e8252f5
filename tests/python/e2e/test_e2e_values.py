"""Values of every type the server maps, from SQL in a real PostgreSQL database to the Python
values the cursor converts them to: NULLs, extremes, a 20-digit numeric, fractional seconds,
bytea as bytes; and the column descriptions that come with them."""

import datetime
import math

from pg_server import PostgresTestCase

INF = float("inf")

# (SQL expression, type code, Python value)
CASES = [
    ("true", 5, True),
    ("false", 5, False),
    ("(-32768)::smallint", 6, -32768),
    ("32767::smallint", 6, 32767),
    ("(-2147483648)::integer", 6, -2147483648),
    ("9223372036854775807::bigint", 6, 9223372036854775807),
    ("(-9223372036854775808)::bigint", 6, -9223372036854775808),
    ("'3.4028235e+38'::real", 7, 3.4028235e+38),
    ("'-1.5'::real", 7, -1.5),
    ("'1.7976931348623157e308'::float8", 7, 1.7976931348623157e308),
    ("'2.2250738585072014e-308'::float8", 7, 2.2250738585072014e-308),
    ("'-Infinity'::float8", 7, -INF),
    ("'ab'::char(3)", 8, "ab "),
    ("'hello'::varchar(5)", 9, "hello"),
    ("'caf\xc3\xa9 \xe2\x82\xac'::text", 9, "caf\xc3\xa9 \xe2\x82\xac"),
    ("''::text", 9, ""),
    ("'0001-01-01'::date", 10, datetime.date(1, 1, 1)),
    ("'9999-12-31'::date", 10, datetime.date(9999, 12, 31)),
    ("'00:00:00'::time", 11, datetime.time(0, 0)),
    ("'12:30:45.123'::time", 11, datetime.time(12, 30, 45, 123000)),
    ("'23:59:59.999999'::time", 11, datetime.time(23, 59, 59, 999999)),
    ("'2015-06-01 10:00:00'::timestamp", 12, datetime.datetime(2015, 6, 1, 10, 0)),
    ("'2015-06-01 10:00:00.5'::timestamp", 12, datetime.datetime(2015, 6, 1, 10, 0, 0, 500000)),
    ("'0001-01-01 00:00:00'::timestamp", 12, datetime.datetime(1, 1, 1)),
    ("'9999-12-31 23:59:59.999999'::timestamp", 12,
     datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)),
    ("'2015-06-01 10:00:00.25+02'::timestamptz", 13, "2015-06-01 08:00:00.25+00"),
    ("'1 day 02:03:04.5'::interval", 14, "1 day 02:03:04.5"),
    ("'-178000000 years'::interval", 14, "-178000000 years"),
    ("'12:00:00.75+05'::timetz", 15, "12:00:00.75+05"),
    ("12345678901234567890::numeric", 16, 12345678901234567890.0),
    ("'-99999999999999.999999'::numeric(20,6)", 16, -99999999999999.999999),
    ("'\\x00ff0a'::bytea", 17, b"\x00\xff\x0a"),
    ("''::bytea", 17, b""),
]

NULL_TYPES = [("boolean", 5), ("smallint", 6), ("bigint", 6), ("real", 7), ("float8", 7),
              ("char(2)", 8), ("varchar(3)", 9), ("text", 9), ("date", 10), ("time", 11),
              ("timestamp", 12), ("timestamptz", 13), ("interval", 14), ("timetz", 15),
              ("numeric(20,6)", 16), ("bytea", 17)]


def plain(value):
    """A memoryview as the bytes it shows; anything else as it is."""
    return value.tobytes() if isinstance(value, memoryview) else value


class ValuesTest(PostgresTestCase):
    def test_every_mapped_type_reaches_its_python_type(self):
        cur = self.cursor()
        cur.execute("select " + ", ".join(expr for expr, _, _ in CASES))
        row = cur.fetchone()
        for (expr, type_code, expected), column, value in zip(CASES, cur.description, row):
            got = plain(value)
            self.assertEqual(type_code, column.type_code, expr)
            if isinstance(expected, (int, long)) and not isinstance(expected, bool):
                self.assertIsInstance(got, (int, long), expr)
            else:
                self.assertIs(type(expected), type(got), expr)
            self.assertEqual(expected, got, "%s gave %r" % (expr, value))
        self.assertIsNone(cur.fetchone())

    def test_nan_stays_nan(self):
        cur = self.cursor()
        cur.execute("select 'NaN'::float8, 'NaN'::numeric")
        self.assertTrue(all(math.isnan(v) for v in cur.fetchone()))

    def test_nulls_of_every_type_are_none(self):
        cur = self.cursor()
        cur.execute("select " + ", ".join("null::%s" % name for name, _ in NULL_TYPES))
        self.assertEqual((None,) * len(NULL_TYPES), cur.fetchone())
        self.assertEqual([code for _, code in NULL_TYPES],
                         [column.type_code for column in cur.description])

    def test_values_stored_in_a_table_come_back_through_executemany_and_select(self):
        cur = self.cursor()
        cur.execute("create table roundtrip(id int primary key, flag boolean, amount "
                    "numeric(20,6), at timestamp, day date, note text)")
        rows = [(1, True, "12345678901234.500001", "2015-06-01 10:00:00.123456",
                 "2015-06-01", "it's ?"),
                (2, False, "-0.000001", "1999-12-31 23:59:59", "0001-01-01", "")]
        cur.executemany("insert into roundtrip values (?, ?, ?, ?, ?, ?)", rows)
        cur.execute("select id, flag, amount, at, day, note from roundtrip order by id")
        self.assertEqual([
            (1, True, 12345678901234.500001, datetime.datetime(2015, 6, 1, 10, 0, 0, 123456),
             datetime.date(2015, 6, 1), "it's ?"),
            (2, False, -0.000001, datetime.datetime(1999, 12, 31, 23, 59, 59),
             datetime.date(1, 1, 1), "")], cur.fetchall())

    def test_descriptions_of_table_columns(self):
        cur = self.cursor()
        cur.execute("create table described(id bigint not null, price numeric(20,6), "
                    "name varchar(100), at timestamp)")
        cur.execute("select id, price, name, at from described")
        self.assertEqual(0, cur.rowcount)
        got = [tuple(c) for c in cur.description]
        self.assertEqual([("id", 6, None, 8, None, None, False),
                          ("price", 16, None, 20, 20, 6, True),
                          ("name", 9, None, 100, None, None, True),
                          ("at", 12, None, 8, None, None, True)], got)


if __name__ == "__main__":
    import unittest
    unittest.main()
