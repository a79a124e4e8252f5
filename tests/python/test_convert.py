"""Value conversion by column type, through the test hook module _zembra_convert_test: every
type of the conversion table, its failures, and the C fast path for dates and times compared
with datetime.datetime.strptime over a table of edge texts."""

import datetime
import math
import random
import unittest

import quor_zembra_client as zc
import _zembra_convert_test as hook

DATE, TIME, TIMESTAMP = 10, 11, 12

FORMATS = {
    DATE: ("%Y-%m-%d", "%Y-%m-%d"),
    TIME: ("%H:%M:%S", "%H:%M:%S.%f"),
    TIMESTAMP: ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%f"),
}


def reference(type_id, text):
    """What the conversion must give: strptime with the format chosen by the presence of a
    '.', then date() or time(). Returns ("value", v) or ("error", message)."""
    plain, fraction = FORMATS[type_id]
    fmt = fraction if type_id != DATE and "." in text else plain
    try:
        parsed = datetime.datetime.strptime(text, fmt)
    except ValueError:
        return ("error", "datetime conversion failed for %s" % text)
    if type_id == DATE:
        return ("value", parsed.date())
    if type_id == TIME:
        return ("value", parsed.time())
    return ("value", parsed)


def outcome(type_id, text, fast):
    try:
        value = hook.convert(type_id, text, fast)
    except zc.DataError as e:
        return ("error", str(e))
    return ("value", value)


DATE_TEXTS = [
    "2015-06-01", "0001-01-01", "9999-12-31", "0000-01-01", "2016-02-29", "2015-02-29",
    "1900-02-29", "2000-02-29", "2015-04-31", "2015-13-01", "2015-00-10", "2015-06-00",
    "2015-06-32", "2015-6-1", "2015-06-1", " 2015-06-01", "2015-06-01 ", "2015-06-01x",
    "15-06-01", "2015/06/01", "", "2015-06-01 10:00:00", "2015-06-1a", "+2015-06-01",
    "2015-06-01.5", "\xef\xbc\x92015-06-01",
]
TIME_TEXTS = [
    "12:30:45", "12:30:45.123", "00:00:00", "23:59:59.999999", "24:00:00", "12:60:00",
    "12:30:60", "12:30:61", "1:02:03", "12:30:45.", "12:30:45.1234567", "12:30:45.000001",
    "12:30:45.1", "12:30:45.000000", "12:30:45+02", "12:30", "12:30:45.12a", "12:30:45 ",
    " 12:30:45", "12.30.45", "12:30:45.-1", "", "12:3:45", "09:05:07.05",
]
TIMESTAMP_TEXTS = [
    "2015-06-01 10:00:00", "2015-06-01 10:00:00.5", "2015-06-01  10:00:00",
    "2015-06-01\t10:00:00", "2015-06-01T10:00:00", "2015-06-01 10:00:00+02",
    "2016-02-29 23:59:59.999999", "2015-02-29 10:00:00", "0001-01-01 00:00:00",
    "9999-12-31 23:59:59.999999", "2015-06-01 24:00:00", "2015-06-01 10:00",
    "2015-06-01 10:00:00.1234567", "2015-06-01 10:00:00.", "2015-06-01", "2015-6-1 1:2:3",
    "2015-06-01 10:00:60", "2015-06-01 10:00:00 ", "0000-06-01 10:00:00",
    "2015-06-01 10:00:00.000001",
]


class DateFastPath(unittest.TestCase):
    def test_both_paths_agree_with_strptime(self):
        for type_id, texts in ((DATE, DATE_TEXTS), (TIME, TIME_TEXTS),
                               (TIMESTAMP, TIMESTAMP_TEXTS)):
            for text in texts:
                expected = reference(type_id, text)
                for fast in (True, False):
                    got = outcome(type_id, text, fast)
                    self.assertEqual(got, expected, (type_id, text, fast))
                    if got[0] == "value":
                        self.assertIs(type(got[1]), type(expected[1]), (type_id, text, fast))
                        if type_id != DATE:
                            self.assertIsNone(got[1].tzinfo, (type_id, text))

    def test_canonical_texts_skip_strptime(self):
        calls = []
        real = datetime.datetime

        class Counting(real):
            @classmethod
            def strptime(cls, text, fmt):
                calls.append(text)
                return real.strptime(text, fmt)

        datetime.datetime = Counting
        try:
            canonical = [(DATE, "2015-06-01"), (TIME, "12:30:45"), (TIME, "12:30:45.5"),
                         (TIMESTAMP, "2015-06-01 10:00:00.123456")]
            for type_id, text in canonical:
                hook.convert(type_id, text)
            self.assertEqual(calls, [])
            hook.convert(TIME, "1:2:3")
            hook.convert(DATE, "2015-06-01", False)
            self.assertEqual(calls, ["1:2:3", "2015-06-01"])
        finally:
            datetime.datetime = real

    def test_documented_examples(self):
        cases = [
            (TIME, "12:30:45.123", datetime.time(12, 30, 45, 123000)),
            (TIME, "12:30:45", datetime.time(12, 30, 45)),
            (TIMESTAMP, "2015-06-01 10:00:00", datetime.datetime(2015, 6, 1, 10, 0)),
            (DATE, "2015-06-01", datetime.date(2015, 6, 1)),
        ]
        for type_id, text, value in cases:
            self.assertEqual(hook.convert(type_id, text), value, text)
        with self.assertRaises(zc.DataError) as caught:
            hook.convert(TIMESTAMP, "2015-06-01 10:00:00+02")
        self.assertEqual(str(caught.exception),
                         "datetime conversion failed for 2015-06-01 10:00:00+02")

    def test_long_text_is_cut_to_the_message_buffer(self):
        text = "9" * 1000
        with self.assertRaises(zc.DataError) as caught:
            hook.convert(DATE, text)
        message = str(caught.exception)
        self.assertEqual(len(message), 511)
        self.assertEqual(message, ("datetime conversion failed for " + text)[:511])


class OtherTypes(unittest.TestCase):
    def test_values(self):
        cases = [
            # type id, text, expected
            (5, "t", True), (5, "f", False), (5, "true", True), (5, "x", False), (5, "", False),
            (6, "42", 42), (6, "-7", -7), (6, "0", 0), (6, "9223372036854775807", 9223372036854775807),
            (6, "12345678901234567890", 12345678901234567890),
            (7, "1.5", 1.5), (16, "123.456", 123.456), (7, "-0", -0.0), (7, "1e308", 1e308),
            (7, "1e999", float("inf")), (7, "-inf", float("-inf")), (7, " 2.5 ", 2.5),
            (9, "abc", "abc"), (1043, "x y", "x y"), (0, "", ""), (6 + 1000, "7", "7"),
        ]
        for type_id, text, expected in cases:
            value = hook.convert(type_id, text)
            self.assertEqual(value, expected, (type_id, text))
            self.assertIs(type(value), type(expected), (type_id, text))
        self.assertIs(type(hook.convert(6, "42")), int)
        self.assertIs(type(hook.convert(6, "12345678901234567890")), long)
        self.assertTrue(math.isnan(hook.convert(7, "nan")))
        self.assertEqual(math.copysign(1, hook.convert(7, "-0.0")), -1)

    def test_numbers_match_the_interpreter_conversion(self):
        # Plain texts take the module's own path; the rest the interpreter's. Either way the
        # value (compared by repr, which tells every double apart, -0.0 included) and its
        # type are those of int(text, 10) and float(text) on the text before any NUL byte.
        integers = [
            "0", "-0", "7", "-7", "007", "-007", "123456789012345678", "-123456789012345678",
            "999999999999999999", "1234567890123456789", "9223372036854775807",
            "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
            "+5", " 5", "5 ", "-", "", "1e5", "5-", "--5", "12\x004", "\x005",
        ]
        floats = [
            "0", "-0", "0.0", "-0.00", "1.5", "0.1", "0.3", "2.675", "-2.675", "99999.99",
            "123456789012345", "123456789.012345", "0.000000000000001", "1234567890123456",
            "1.234567890123456", "0.30000000000000004", "9007199254740993", "007.50", "1.",
            ".5", "-.5", "1e10", "1E-5", "+1.5", " 1.5", "1.5 ", "inf", "-nan", "1.5.5",
            "-", "", "1.5\x00junk", "\x001.5",
        ]
        for type_id, builtin, texts in ((6, lambda t: int(t, 10), integers),
                                        (7, float, floats), (16, float, floats)):
            for text in texts:
                c_text = text.split("\x00")[0]
                try:
                    expected = ("value", builtin(c_text))
                except ValueError as e:
                    expected = ("error", str(e))
                try:
                    got = ("value", hook.convert(type_id, text))
                except ValueError as e:
                    got = ("error", str(e))
                self.assertEqual(got[0], expected[0], (type_id, text, got, expected))
                if got[0] == "value":
                    self.assertEqual(repr(got[1]), repr(expected[1]), (type_id, text))
                    self.assertIs(type(got[1]), type(expected[1]), (type_id, text))
                else:
                    self.assertEqual(got[1], expected[1], (type_id, text))

    def test_random_plain_numbers_match_the_interpreter(self):
        rng = random.Random(4242)
        for _ in range(20000):
            digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 18)))
            sign = rng.choice(("", "-"))
            text = sign + digits
            self.assertEqual(repr(hook.convert(6, text)), repr(int(text, 10)), text)
            point = rng.randint(0, len(digits))
            if 0 < point < len(digits):
                text = sign + digits[:point] + "." + digits[point:]
            self.assertEqual(repr(hook.convert(7, text)), repr(float(text)), text)

    def test_dates_with_a_nul_convert_as_c_strings(self):
        texts = [(DATE, "2015-06-01\x00"), (TIME, "12:30:45\x00.5"),
                 (TIMESTAMP, "2015-06-01 10:00:00\x00.5"), (TIMESTAMP, "2015-06-01 10:00:0\x005")]
        for type_id, text in texts:
            for fast in (True, False):
                self.assertEqual(outcome(type_id, text, fast),
                                 reference(type_id, text.split("\x00")[0]), (type_id, text, fast))

    def test_number_failures_are_the_interpreters(self):
        cases = [(6, "abc", int), (6, "4 2", int), (6, "", int), (7, "abc", float),
                 (16, "1.5x", float), (7, "", float), (7, "1,5", float)]
        for type_id, text, builtin in cases:
            with self.assertRaises(ValueError) as expected:
                builtin(text)
            with self.assertRaises(ValueError) as caught:
                hook.convert(type_id, text)
            self.assertEqual(str(caught.exception), str(expected.exception), (type_id, text))

    def test_binary_values_are_writable_byte_views(self):
        for type_id in (17, 116, 117):
            view = hook.convert(type_id, "a\x00b\xff")
            self.assertIsInstance(view, memoryview)
            self.assertEqual(view.format, "B")
            self.assertFalse(view.readonly)
            self.assertEqual(len(view), 4)
            self.assertEqual(view.tobytes(), "a\x00b\xff")
            view[0] = "z"
            self.assertEqual(view.tobytes(), "z\x00b\xff")
            self.assertEqual(bytearray(view[1:3]), bytearray("\x00b"))
        self.assertEqual(len(hook.convert(17, "")), 0)


if __name__ == "__main__":
    unittest.main()
