"""Values both ways against a real PostgreSQL database: every Python type a parameter may
have, bound on the server and read back; every server type the driver converts; values
Python cannot hold (DataError for that row only); the converter registry."""

import datetime
import decimal
import uuid

import zembra
from zembra_support import PostgresTestCase

UTC = datetime.timezone.utc
PLUS_0530 = datetime.timezone(datetime.timedelta(hours=5, minutes=30))

# (SQL expression, type code, Python value)
FROM_SERVER = [
    ("true", 5, True),
    ("false", 5, False),
    ("(-32768)::smallint", 6, -32768),
    ("9223372036854775807::bigint", 6, 9223372036854775807),
    ("(-9223372036854775808)::bigint", 6, -9223372036854775808),
    ("'-1.5'::real", 7, -1.5),
    ("'1.7976931348623157e308'::float8", 7, 1.7976931348623157e308),
    ("'-Infinity'::float8", 7, float("-inf")),
    ("'ab'::char(3)", 8, "ab "),
    ("'caf\u00e9 \u20ac'::text", 9, "caf\u00e9 \u20ac"),
    ("''::text", 9, ""),
    ("'x'::text", 9, "x"),
    ("repeat('ab', 20)", 9, "ab" * 20),
    ("'abcdefgh\u00e9'::text", 9, "abcdefgh\u00e9"),
    ("'0001-01-01'::date", 10, datetime.date(1, 1, 1)),
    ("'9999-12-31'::date", 10, datetime.date(9999, 12, 31)),
    ("'23:59:59.999999'::time", 11, datetime.time(23, 59, 59, 999999)),
    ("'2015-06-01 10:00:00.5'::timestamp", 12, datetime.datetime(2015, 6, 1, 10, 0, 0, 500000)),
    ("'2015-06-01 10:00:00.25+02'::timestamptz", 13,
     datetime.datetime(2015, 6, 1, 8, 0, 0, 250000, tzinfo=UTC)),
    ("'1 year 2 mons 3 days 04:05:06.5'::interval", 14,
     datetime.timedelta(days=365 + 60 + 3, hours=4, minutes=5, seconds=6.5)),
    ("'-1 days -00:00:01'::interval", 14, datetime.timedelta(days=-1, seconds=-1)),
    ("'12:00:00.75+05:30'::timetz", 15, datetime.time(12, 0, 0, 750000, tzinfo=PLUS_0530)),
    ("12345678901234567890.000001::numeric", 16, decimal.Decimal("12345678901234567890.000001")),
    ("'NaN'::numeric", 16, decimal.Decimal("NaN")),
    ("'\\x00ff0a'::bytea", 17, b"\x00\xff\x0a"),
    ("'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", 9, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
]

# (parameter, SQL type to read it back as, expected value)
TO_SERVER = [
    (None, "int", None),
    (True, "boolean", True),
    (False, "boolean", False),
    (-7, "bigint", -7),
    (2 ** 70, "numeric", decimal.Decimal(2 ** 70)),
    (0.1, "float8", 0.1),
    (float("inf"), "float8", float("inf")),
    (decimal.Decimal("-123.4500"), "numeric", decimal.Decimal("-123.4500")),
    ("it's \\ \u20ac", "text", "it's \\ \u20ac"),
    ("", "text", ""),
    (b"\x00\x01'\\\xff", "bytea", b"\x00\x01'\\\xff"),
    (bytearray(b"\x00z"), "bytea", b"\x00z"),
    (memoryview(b"abcdef")[::2], "bytea", b"ace"),
    (datetime.date(1, 1, 1), "date", datetime.date(1, 1, 1)),
    (datetime.time(1, 2, 3, 4), "time", datetime.time(1, 2, 3, 4)),
    (datetime.time(1, 2, 3, tzinfo=PLUS_0530), "timetz", datetime.time(1, 2, 3, tzinfo=PLUS_0530)),
    (datetime.datetime(2020, 2, 29, 23, 59, 59, 999999), "timestamp",
     datetime.datetime(2020, 2, 29, 23, 59, 59, 999999)),
    (datetime.datetime(2020, 1, 1, 5, 30, tzinfo=PLUS_0530), "timestamptz",
     datetime.datetime(2020, 1, 1, 0, 0, tzinfo=UTC)),
    (datetime.timedelta(days=-2, seconds=3661, microseconds=5), "interval",
     datetime.timedelta(days=-2, seconds=3661, microseconds=5)),
    (uuid.UUID("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), "uuid",
     "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
]


class ValuesTest(PostgresTestCase):

    def setUp(self):
        self.cur = self.connect(autocommit=True).cursor()

    def test_from_server(self):
        for sql, code, expected in FROM_SERVER:
            with self.subTest(sql=sql):
                self.cur.execute("SELECT %s, NULL::%s" % (sql, sql.rsplit("::", 1)[-1]
                                                           if "::" in sql else "int"))
                value, null = self.cur.fetchone()
                self.assertEqual(self.cur.description[0][1], code)
                # str() so that NaN compares equal to itself
                self.assertEqual(str(value), str(expected))
                self.assertEqual(type(value), type(expected))
                self.assertIsNone(null)

    def test_to_server(self):
        for param, sql_type, expected in TO_SERVER:
            with self.subTest(param=param):
                self.cur.execute("SELECT ?::%s" % sql_type, (param,))
                self.assertEqual(self.cur.fetchone(), (expected,))

    def test_untyped_parameters_take_their_type_from_the_statement(self):
        self.cur.execute("CREATE TEMP TABLE t (i int, s text)")
        self.cur.execute("INSERT INTO t VALUES (?, ?)", ("5", 6))
        self.cur.execute("SELECT i, s FROM t WHERE i = ?", (5,))
        self.assertEqual(self.cur.fetchall(), [(5, "6")])

    def test_values_python_cannot_hold_fail_their_row_only(self):
        for sql in ("'infinity'::date", "'-infinity'::timestamp", "'0044-03-15 BC'::date",
                    "'24:00:00'::time", "'-178000000 years'::interval"):
            with self.subTest(sql=sql):
                self.cur.execute("SELECT %s, 1 UNION ALL SELECT NULL, 2" % sql)
                with self.assertRaises(zembra.DataError):
                    self.cur.fetchone()
                self.assertEqual(self.cur.fetchone(), (None, 2))
                self.assertIsNone(self.cur.fetchone())

    def test_fetchall_stops_in_front_of_a_bad_row(self):
        self.cur.execute("SELECT * FROM (VALUES (1, '2020-01-01'::date), (2, 'infinity'), "
                         "(3, '2020-01-03')) v(i, d) ORDER BY i")
        self.assertEqual(self.cur.fetchall(), [(1, datetime.date(2020, 1, 1))])
        with self.assertRaises(zembra.DataError):
            self.cur.fetchall()
        self.assertEqual(self.cur.fetchall(), [(3, datetime.date(2020, 1, 3))])

    def test_converter_registry(self):
        zembra.register_converter(16, float)
        self.addCleanup(zembra.register_converter, 16, None)
        zembra.register_converter(17, lambda raw: raw.hex())
        self.addCleanup(zembra.register_converter, 17, None)
        self.cur.execute("SELECT 1.5::numeric, '\\x0102'::bytea")
        self.assertEqual(self.cur.fetchone(), (1.5, "0102"))
        zembra.register_converter(16, None)
        self.cur.execute("SELECT 1.5::numeric")
        self.assertEqual(self.cur.fetchone(), (decimal.Decimal("1.5"),))
        with self.assertRaises(TypeError):
            zembra.register_converter(16, 42)

    def test_a_failing_converter_fails_its_row(self):
        def bad(text):
            raise ValueError("no: " + text)
        zembra.register_converter(6, bad)
        self.addCleanup(zembra.register_converter, 6, None)
        self.cur.execute("SELECT 1")
        with self.assertRaises(ValueError):
            self.cur.fetchone()
        self.assertIsNone(self.cur.fetchone())

    def test_unsupported_parameter_type(self):
        with self.assertRaises(zembra.ProgrammingError):
            self.cur.execute("SELECT ?", (object(),))
        with self.assertRaises(zembra.ProgrammingError):
            self.cur.execute("SELECT ?", 5)
        self.cur.execute("SELECT 1")
        self.assertEqual(self.cur.fetchone(), (1,))
