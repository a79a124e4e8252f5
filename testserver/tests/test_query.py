"""Simple and extended queries: description layouts per protocol version, the describe
order, bind parsing and error handling up to sync."""

import unittest

from rawclient import ServerProcess, cstr, fields, i16, i32, i64, msg, u32

COLUMNS = [{"name": "a", "type": 6, "table_id": 7, "table_texts": ["s", "t"],
            "column_number": 2, "size": 8, "nullable": False, "flag": True},
           {"name": "b", "type": 9},
           {"name": "c", "type": 6, "modifier": 12, "format": 1}]

SCENARIO = {
    "statements": [
        {"match": "select a, b, c", "columns": COLUMNS, "rows": [[1, "x", None],
                                                                   [2, {"hex": "00ff"}, True]],
         "params": [6, {"type": 9, "attr": 3, "flag": 1}]},
        {"match": "select 1", "columns": [["one", 6]], "rows": [[1]]},
        {"match": "insert into t values (?, ?)", "tag": "INSERT 0 1", "params": [6, 9],
         "bind_params": ["2", "bad"], "error": {"C": "23505", "M": "duplicate key"}},
        {"match": "insert into t values (?, ?)", "tag": "INSERT 0 1", "params": [6, 9]},
        {"match": "broken", "error": {"C": "42601", "M": "syntax error"}, "error_at": "parse"},
        {"match": "begin", "tag": "BEGIN", "status": "T"},
        {"match": "listen", "reply": [{"command_complete": "LISTEN"}, "ready",
                                      {"notice": "while idle"}, {"ready": False}]},
    ],
    "info": [{"match": [1, None, None], "reply": [{"info": [1, 2, 3]}]}],
    "functions": [{"id": 42, "reply": [{"function_result": "cafe"}]}],
}


def col30(name, table, number, type_id, size, modifier, fmt):
    return cstr(name) + i32(table) + i16(number) + i32(type_id) + i16(size) + i32(modifier) \
        + i16(fmt)


def col3x(version, name, table, texts, number, ref, size, nullable, flag, modifier, fmt):
    out = cstr(name) + i64(table)
    if table:
        out += cstr(texts[0]) + cstr(texts[1])
    out += i16(number) + ref + i16(size) + i16(nullable)
    if version >= 2:
        out += i16(flag)
    return out + i32(modifier) + i16(fmt)


def row_description(minor, mode="indexed"):
    if minor == 0:
        return i16(3) + col30("a", 7, 2, 6, 8, -1, 0) + col30("b", 0, 2, 9, -1, -1, 0) + \
            col30("c", 0, 3, 6, -1, 12, 1)
    if minor < 4:
        refs = [i32(6), i32(9), i32(6)]
        table = b""
    elif mode == "indexed":
        refs = [b"\1" + i32(0), b"\1" + i32(1), b"\1" + i32(0)]
        table = i32(2) + i32(6) + cstr("integer") + i32(9) + cstr("varchar")
    else:
        refs = [b"\0" + i32(6), b"\0" + i32(9), b"\0" + i32(6)]
        table = i32(0)
    return (i16(3) + table +
            col3x(minor, "a", 7, "st", 2, refs[0], 8, 0, 1, -1, 0) +
            col3x(minor, "b", 0, "", 2, refs[1], -1, 1, 0, -1, 0) +
            col3x(minor, "c", 0, "", 3, refs[2], -1, 1, 0, 12, 1))


def parse(name, text, types=()):
    return msg("P", cstr(name) + cstr(text) + i16(len(types)) + b"".join(u32(t) for t in types))


def bind(statement, values, types=None):
    body = cstr("") + cstr(statement) + i16(len(values)) + i16(0) * len(values) + i16(len(values))
    if types:
        body += b"".join(u32(t) for t in types)
    for v in values:
        body += i32(-1) if v is None else i32(len(v)) + v
    return msg("B", body + i16(1) + i16(0))


def describe(kind, name):
    return msg("D", kind.encode() + cstr(name))


EXECUTE = msg("E", cstr("") + i32(0))
SYNC = msg("S")


class QueryTest(unittest.TestCase):
    def setUp(self):
        self.srv = ServerProcess(SCENARIO)
        self.addCleanup(self.srv.close)

    def client(self, protocol_version=0x30006):
        c = self.srv.connect()
        c.login(protocol_version=protocol_version)
        return c

    def test_row_description_layout_follows_the_protocol_version(self):
        for minor in (0, 1, 2, 3, 4, 6):
            c = self.client(0x30000 | minor)
            answer = c.query("select a, b, c")
            self.assertEqual(("T", row_description(minor)), answer[0], "3.%d" % minor)
            self.assertEqual([("D", i16(3) + i32(1) + b"1" + i32(1) + b"x" + i32(-1)),
                              ("D", i16(3) + i32(1) + b"2" + i32(2) + b"\0\xff" + i32(1) + b"t"),
                              ("C", cstr("SELECT 2")), ("Z", b"I")], answer[1:], "3.%d" % minor)
            c.close()

    def test_direct_type_references(self):
        srv = ServerProcess(dict(SCENARIO, type_table="direct"))
        self.addCleanup(srv.close)
        c = srv.connect()
        c.login()
        self.assertEqual(("T", row_description(6, "direct")), c.query("select a, b, c")[0])

    def test_simple_query_texts(self):
        c = self.client()
        cases = [
            ("empty", " ", ["I", "Z"]),
            ("two statements", "select 1; begin", ["T", "D", "C", "C", "Z"]),
            ("error stops the rest", "broken; select 1", ["E", "Z"]),
            ("no rule", "drop table x", ["E", "Z"]),
        ]
        for name, text, types in cases:
            self.assertEqual(types, [t for t, _ in c.query(text)], name)
        self.assertEqual(("Z", b"T"), c.query("begin")[-1])
        self.assertEqual("42601", fields(c.query("drop table x")[0][1])["C"])
        self.assertEqual([("C", cstr("LISTEN")), ("Z", b"T")], c.query("listen"))
        self.assertEqual("while idle", fields(c.read()[1])["M"])
        c.send(msg("Q", b"select \xff\0"))   # not UTF-8: answered and recorded as bytes
        self.assertEqual(["E", "Z"], [t for t, _ in c.read_until("Z")])
        c.close()
        self.srv.stop()
        self.assertEqual(b"select \xff\0".hex(),
                         self.srv.records("message")[-1]["body"])

    def test_describe_statement_sends_params_then_rows_then_command_description(self):
        c = self.client()
        c.send(parse("s1", "select a, b, c") + SYNC + describe("S", "s1") + SYNC)
        self.assertEqual([("1", b""), ("Z", b"I")], c.read_until("Z"))
        params = i16(2) + i32(2) + i32(6) + cstr("integer") + i32(9) + cstr("varchar") + \
            b"\1" + i32(0) + i32(0) + i16(0) + b"\1" + i32(1) + i32(3) + i16(1)
        self.assertEqual([("t", params), ("T", row_description(6)),
                          ("m", cstr("SELECT") + i16(0) + cstr("")), ("Z", b"I")],
                         c.read_until("Z"))

        c.send(parse("s2", "insert into t values (?, ?)") + describe("S", "s2") + SYNC)
        self.assertEqual(["1", "t", "m", "Z"], [t for t, _ in c.read_until("Z")])

    def test_extended_execution_with_and_without_type_ids_and_errors_until_sync(self):
        c = self.client()
        c.send(parse("ins", "insert into t values (?, ?)") + SYNC)
        c.read_until("Z")
        rounds = [
            ("with type ids", bind("ins", [b"1", b"a"], [6, 9]), ["2", "n", "C", "Z"]),
            ("without type ids", bind("ins", [b"1", None]), ["2", "n", "C", "Z"]),
            ("rule for these values fails", bind("ins", [b"2", b"bad"], [6, 9]),
             ["2", "n", "E", "Z"]),
        ]
        for name, b, types in rounds:
            c.send(b + describe("P", "") + EXECUTE + SYNC)
            self.assertEqual(types, [t for t, _ in c.read_until("Z")], name)

        c.send(parse("", "broken") + bind("", []) + describe("P", "") + EXECUTE + SYNC)
        answer = c.read_until("Z")
        self.assertEqual(["E", "Z"], [t for t, _ in answer])
        c.send(parse("", "select 1") + bind("", []) + describe("P", "") + EXECUTE + SYNC)
        self.assertEqual(["1", "2", "T", "D", "C", "Z"], [t for t, _ in c.read_until("Z")])
        c.close()
        self.srv.stop()
        binds = [e["decoded"] for e in self.srv.records("message") if e["type"] == "B"]
        self.assertEqual([True, False], [b["has_param_types"] for b in binds[:2]])
        self.assertEqual([{"hex": "31"}, None], binds[1]["values"])

    def test_info_request_and_function_call(self):
        c = self.client()
        c.send(msg("_", i32(1) + i32(1) + i64(5)))
        self.assertEqual(("_", i32(1) + i32(2) + i64(3)), c.read())
        c.send(msg("F", i32(42) + i16(1) + i16(1) + i16(1) + i32(2) + b"\0\7" + i16(1)))
        self.assertEqual([("V", i32(2) + b"\xca\xfe"), ("Z", b"I")], c.read_until("Z"))


if __name__ == "__main__":
    unittest.main()
