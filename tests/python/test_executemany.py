# -*- coding: utf-8 -*-
"""executemany against the test server: the wire sequence and statement names, parameter
texts, refusals, per-row warnings and errors."""

import re
import unittest

import quor_zembra_client as zc
from zembra_support import ServerTestCase, hex_value, statement

INSERT = "insert into t values (?, ?)"

SCENARIO = {"statements": [
    statement(INSERT, params=[6, 9], bind_params=["2", "bad"],
              error={"C": "23505", "M": "duplicate key"}),
    statement(INSERT, params=[6, 9], bind_params=["4", "warn"],
              execute_reply=[{"notice": {"C": "01000", "M": "careful"}},
                             {"command_complete": "INSERT 0 1"}]),
    statement(INSERT, params=[6, 9], tag="INSERT 0 1"),
    statement("insert into v values (?, ?, ?, ?, ?, ?, ?, ?)",
              params=[9, 7, 9, 5, 5, 5, 6, 9], tag="INSERT 0 1"),
    statement("select a from t where b = ?", params=[6], columns=[["a", 6]]),
    statement("show ?", params=[9], describe_tag="SHOW"),
    statement("explain ?", params=[9], describe_tag="EXPLAIN"),
    statement("lower ?", params=[9], describe_tag="select"),
    statement("selection ?", params=[9], describe_tag="SELECTION"),
    statement("update t set a = ?", params=[6], tag="UPDATE 1"),
    statement("broken describe ?", error={"C": "42601", "M": "syntax error"},
              error_at="describe"),
    statement("broken parse ?", error={"C": "42601", "M": "syntax error"}, error_at="parse"),
    statement(u"insert into t values (?, 'h\xe9')", params=[6], tag="INSERT 0 1"),
    statement("insert terminated ?", params=[6], execute_reply=[{"error": {
        "S": "FATAL", "C": "57P01", "M": "terminating connection due to administrator command"}},
        "close"]),
]}


class ExecuteMany(ServerTestCase, unittest.TestCase):
    SCENARIO = SCENARIO

    def cursor(self):
        cur = self.connect().cursor()
        return cur, self.server.last_conn()

    def binds(self, number):
        return [[hex_value(v) for v in m["decoded"]["values"]]
                for m in self.server.messages("B", conn=number)]

    def test_wire_sequence_and_names(self):
        cur, number = self.cursor()
        self.assertIsNone(cur.executemany(INSERT, [(1, "a"), (3, "b")]))
        self.assertEqual(self.server.message_types(number),
                         ["P", "S", "D", "S", "B", "D", "E", "S", "B", "D", "E", "S", "C", "S"])
        parse = self.server.messages("P", conn=number)[0]["decoded"]
        name = parse["statement"]
        self.assertRegexpMatches(name, r"^_PLAN0x[0-9a-f]+_0$")
        self.assertEqual((parse["query"], parse["param_types"]), (INSERT, []))
        describe, portal = [m["decoded"] for m in self.server.messages("D", conn=number)][:2]
        self.assertEqual(describe, {"kind": "S", "name": name})
        self.assertEqual(portal, {"kind": "P", "name": ""})
        bind = self.server.messages("B", conn=number)[0]["decoded"]
        self.assertEqual((bind["portal"], bind["statement"], bind["param_formats"],
                          bind["param_types"], bind["result_formats"]),
                         ("", name, [0, 0], [6, 9], [0]))
        self.assertEqual(self.binds(number), [["1", "a"], ["3", "b"]])
        execute = self.server.messages("E", conn=number)[0]["decoded"]
        self.assertEqual(execute, {"portal": "", "max_rows": 0})
        # The statement is closed once the batch is done.
        close = self.server.messages("C", conn=number)
        self.assertEqual([m["decoded"] for m in close], [{"kind": "S", "name": name}])
        # After executemany there is no result to fetch.
        self.assertEqual(cur.rowcount, -1)
        with self.assertRaises(zc.ProgrammingError) as caught:
            cur.fetchone()
        self.assertEqual(str(caught.exception), "No previous call produced results to fetch")

        cur.executemany(INSERT, iter([[5, "c"]]))
        names = [m["decoded"]["statement"] for m in self.server.messages("P", conn=number)]
        self.assertEqual(names, [name, name[:-1] + "1"])
        # Another cursor has its own series of names.
        other = cur.connection.cursor()
        other.executemany(INSERT, [])
        third = self.server.messages("P", conn=number)[-1]["decoded"]["statement"]
        self.assertTrue(third.endswith("_0"))
        self.assertNotEqual(third, name)

    def test_parameter_texts(self):
        cur, number = self.cursor()
        cur.executemany("insert into v values (?, ?, ?, ?, ?, ?, ?, ?)", [
            (None, 1.0 / 3, u"h\xe9", True, False, "false", 10L, 1.5),
            ("None", 1e100, "x\ty", None, "F", 0, -3, "plain"),
        ])
        self.assertEqual(self.binds(number), [
            [None, repr(1.0 / 3), "h\xc3\xa9", "True", "0", "0", "10", "1.5"],
            ["None", "1e+100", "x\ty", None, "0", "0", "-3", "plain"],
        ])

    def test_a_parameter_with_a_nul_byte_fails_its_row_unsent(self):
        cur, number = self.cursor()
        with self.assertRaises(zc.Warning) as caught:
            cur.executemany(INSERT, [(1, "a"), (2, "a\x00b"), (3, "c"), (4, u"\x00"), (5, "e")])
        self.assertEqual(str(caught.exception), "Error for row 4: parameter contains a NUL byte")
        self.assertEqual(self.binds(number), [["1", "a"], ["3", "c"], ["5", "e"]])

    def test_statement_text(self):
        cur, number = self.cursor()
        # A unicode statement goes out in UTF-8, as from execute.
        self.assertIsNone(cur.executemany(u"insert into t values (?, 'h\xe9')", [(1,)]))
        parse = self.server.messages("P", conn=number)[-1]
        self.assertEqual(parse["decoded"]["query"], u"insert into t values (?, 'h\xe9')")
        self.assertEqual(self.binds(number), [["1"]])
        # A NUL would cut the statement short: nothing is sent.
        for query in ("insert into t values (?, ?)\x00; drop table t", u"\x00"):
            with self.assertRaises(zc.ProgrammingError) as caught:
                cur.executemany(query, [(1, "a")])
            self.assertEqual(str(caught.exception), "statement contains a NUL byte", repr(query))
        self.assertEqual(len(self.server.messages("P", conn=number)), 1)

    def test_result_sets_are_refused(self):
        cur, number = self.cursor()
        cases = ["select a from t where b = ?", "show ?", "explain ?", "selection ?"]
        for query in cases:
            with self.assertRaises(zc.ProgrammingError) as caught:
                cur.executemany(query, [(1,)])
            self.assertEqual(str(caught.exception),
                             "executemany() does not allow statements that produce result "
                             "sets", query)
        self.assertEqual(self.server.messages("B", conn=number), [])
        # The prefixes are compared with their case.
        self.assertIsNone(cur.executemany("lower ?", [("x",)]))
        self.assertIsNone(cur.executemany("update t set a = ?", [(1,)]))
        names = [m["decoded"]["statement"] for m in self.server.messages("P", conn=number)]
        self.assertEqual([n.rsplit("_", 1)[1] for n in names], ["0", "1", "2", "3", "4", "5"])

    def test_failed_rows_do_not_stop_the_batch(self):
        cur, number = self.cursor()
        with self.assertRaises(zc.Warning) as caught:
            cur.executemany(INSERT, [(1, "a"), (2, "bad"), (3, "c")])
        self.assertEqual(str(caught.exception), "Error for row 2: ERROR :  duplicate key\n")
        self.assertEqual(self.binds(number), [["1", "a"], ["2", "bad"], ["3", "c"]])
        self.assertEqual(self.server.message_types(number).count("E"), 3)
        # The last failing row is the one reported.
        with self.assertRaises(zc.Warning) as caught:
            cur.executemany(INSERT, [(2, "bad"), (1, "a"), (2, "bad"), (5, "e")])
        self.assertEqual(str(caught.exception), "Error for row 3: ERROR :  duplicate key\n")

    def test_parameter_count_mismatch_fails_the_row(self):
        cur, number = self.cursor()
        cases = [
            ("too few", [(1, "a"), (2,), (3, "c")],
             "Error for row 2: 1 parameter values given, the statement takes 2"),
            ("too many", [(1, "a"), (3, "c"), (1, "a", "b", "c")],
             "Error for row 3: more than 2 parameter values given, the statement takes 2"),
            ("empty set", [(), (1, "a")],
             "Error for row 1: 0 parameter values given, the statement takes 2"),
        ]
        for name, sets, message in cases:
            before = len(self.binds(number))
            with self.assertRaises(zc.Warning) as caught:
                cur.executemany(INSERT, sets)
            self.assertEqual(str(caught.exception), message, name)
            sent = self.binds(number)[before:]
            self.assertEqual(sent, [[str(s[0]), s[1]] for s in sets if len(s) == 2], name)

    def test_prepare_and_describe_failures(self):
        cur, number = self.cursor()
        # A statement the server cannot prepare fails with the server's own error, classed
        # by its SQL state, and nothing more is sent for it.
        with self.assertRaises(zc.ProgrammingError) as caught:
            cur.executemany("broken parse ?", [(1,)])
        self.assertEqual(str(caught.exception), "ERROR :  syntax error\n")
        self.assertEqual(self.server.message_types(number), ["P", "S"])
        with self.assertRaises(zc.DatabaseError) as caught:
            cur.executemany("broken describe ?", [(1,)])
        self.assertIs(type(caught.exception), zc.DatabaseError)
        self.assertEqual(str(caught.exception),
                         "Failed to get prepared query description; SQLState = 42601 "
                         "Message = ERROR :  syntax error\n")
        name = self.server.messages("P", conn=number)[-1]["decoded"]["statement"]
        self.assertEqual(self.server.message_types(number)[2:],
                         ["P", "S", "D", "S", "C", "S"])
        self.assertEqual(self.server.messages("C", conn=number)[-1]["decoded"],
                         {"kind": "S", "name": name})
        # The connection goes on.
        self.assertIsNone(cur.executemany(INSERT, [(1, "a")]))

    def test_every_prepared_statement_is_closed(self):
        cur, number = self.cursor()
        batches = [
            ("rows", INSERT, [(1, "a")], None),
            ("no rows", INSERT, [], None),
            ("failed row", INSERT, [(2, "bad")], zc.Warning),
            ("result sets", "select a from t where b = ?", [(1,)], zc.ProgrammingError),
            ("bad parameter set", INSERT, [5], TypeError),
        ]
        for name, query, sets, error in batches:
            if error is None:
                cur.executemany(query, sets)
            else:
                self.assertRaises(error, cur.executemany, query, sets)
        prepared = [m["decoded"]["statement"] for m in self.server.messages("P", conn=number)]
        closed = [m["decoded"]["name"] for m in self.server.messages("C", conn=number)]
        self.assertEqual(closed, prepared)
        self.assertEqual(self.server.message_types(number)[-2:], ["C", "S"])

    def test_an_error_that_ends_the_session_stops_the_batch(self):
        cur, number = self.cursor()
        with self.assertRaises(zc.OperationalError) as caught:
            cur.executemany("insert terminated ?", [(1,), (2,)])
        self.assertEqual(str(caught.exception),
                         "FATAL :  terminating connection due to administrator command\n")
        self.assertEqual(cur.connection.closed, 1)
        self.assertEqual(len(self.binds(number)), 1)

    def test_empty_and_bad_arguments(self):
        cur, number = self.cursor()
        self.assertIsNone(cur.executemany(INSERT, []))
        self.assertEqual(self.server.message_types(number), ["P", "S", "D", "S", "C", "S"])
        cases = [("one argument", (INSERT,)), ("three arguments", (INSERT, [], 1))]
        for name, args in cases:
            with self.assertRaises(zc.ProgrammingError) as caught:
                cur.executemany(*args)
            self.assertEqual(str(caught.exception),
                             "Could not parse arguments passed to executemany()", name)
        self.assertRaises(TypeError, cur.executemany, 5, [])
        self.assertRaises(TypeError, cur.executemany, INSERT, 5)
        self.assertRaises(TypeError, cur.executemany, INSERT, [5])
        self.assertIsNone(cur.executemany(query=INSERT, param_sets=[(1, "a")]))

    def test_warning_result(self):
        cur, number = self.cursor()
        # A notice during a row is not a failure of that row.
        self.assertIsNone(cur.executemany(INSERT, [(4, "warn")]))


if __name__ == "__main__":
    unittest.main()
