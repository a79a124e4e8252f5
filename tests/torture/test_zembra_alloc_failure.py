"""Allocation-failure torture of the zembra package: a build of its extension whose
allocations (the library's and its own, the malloc family and operator new) go through the
injector (fault_injection.h) runs the main paths (connect, execute and fetch, parameters and
batches, several result sets, a result that fails after rows, executemany, a server error)
once to count the allocations, then once per allocation with exactly that one failing, and
with every one after it failing too. Each run must give exactly the expected values or raise
one of the package's exceptions (or MemoryError) with a message; never another exception, a
crash or a leak. By default a bounded set of allocation numbers runs; ZEMBRA_TORTURE_FULL=1
runs all."""

import ctypes
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["ZEMBRA_SOURCE_DIR"], "tests", "python3"))

import zembra  # noqa: E402  (the torture build, from PYTHONPATH)
from zembra import _zembra  # noqa: E402
from zembra_support import Server  # noqa: E402
from torture_runs import TortureRuns  # noqa: E402

FAULT = ctypes.CDLL(_zembra.__file__)
FAULT.zembra_fault_arm_from.argtypes = [ctypes.c_ulonglong, ctypes.c_int]
FAULT.zembra_fault_disarm.restype = ctypes.c_ulonglong

LONG = "l" * 600
ROWS = [[i, "value %d %s" % (i, "x" * (300 if i % 7 == 0 else i % 7))] for i in range(200)]
SCENARIO = {
    "auth": {"method": "sha512", "user": "tester", "password": "secret"},
    "parameters": [["server_version", "v8.1.0"], ["client_encoding", "UTF8"],
                   ["long_setting", LONG]],
    "statements": [
        {"match": "select n, label from t", "columns": [["n", 6], ["label", 9]], "rows": ROWS},
        {"match": "select n, label from t where n >= ?", "params": [6],
         "columns": [["n", 6], ["label", 9]], "rows": ROWS},
        {"match": "select failing", "reply": [
            {"row_description": [["n", 6], ["label", 9]]}, {"rows": ROWS[:50]},
            {"error": {"C": "22012", "M": "division by zero"}}]},
        {"match": "select 1", "columns": [["x", 6]], "rows": [[1]]},
        {"match": "select a; select b", "reply": [
            {"row_description": [["a", 9]]}, {"data_row": [LONG]},
            {"command_complete": "SELECT 1"},
            {"row_description": [["b", 6]]}, {"data_row": [2]},
            {"command_complete": "SELECT 1"}]},
        {"match": "insert into t values (?, ?)", "params": [6, 9], "tag": "INSERT 0 1"},
        {"match": "bad", "error": {"C": "42601", "M": "syntax error", "D": LONG}},
    ],
    "default": {"tag": "SET"},
}


class Fault(Exception):
    pass


class AllocationFailure(TortureRuns, unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.server = Server(SCENARIO)
        cls.expected = [tuple(r) for r in ROWS]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def dsn(self):
        return "host=127.0.0.1 port=%d user=tester password=secret dbname=db sslmode=disable" \
            % self.server.port

    def connect(self):
        zembra.connect(self.dsn()).close()

    def query(self, conn):
        with conn.cursor() as cur:
            cur.execute("select n, label from t")
            if [d[0] for d in cur.description] != ["n", "label"]:
                raise Fault("description %r" % (cur.description,))
            rows = [cur.fetchone()] + cur.fetchmany(10) + cur.fetchall()
            if rows != self.expected:
                raise Fault("rows differ")

    def result_sets(self, conn):
        with conn.cursor() as cur:
            cur.execute("select a; select b")
            if cur.fetchall() != [(LONG,)]:
                raise Fault("first set")
            if not cur.nextset() or cur.fetchall() != [(2,)]:
                raise Fault("second set")

    def parameters_and_batches(self, conn):
        with conn.cursor() as cur:
            cur.batch_size = 16
            cur.execute("select n, label from t where n >= ?", (0,))
            if list(cur) != self.expected:
                raise Fault("rows differ")

    def error_after_rows(self, conn):
        with conn.cursor() as cur:
            cur.execute("select failing")
            try:
                rows = cur.fetchall()
            except zembra.DataError as e:
                if str(e) != "division by zero":
                    raise Fault("error text %r" % str(e))
                return
            raise Fault("fetchall returned %d rows of a failed result" % len(rows))

    def executemany(self, conn):
        with conn.cursor() as cur:
            cur.executemany("insert into t values (?, ?)", [(i, "row %d" % i) for i in range(20)])

    def server_error(self, conn):
        with conn.cursor() as cur:
            try:
                cur.execute("bad")
            except zembra.ProgrammingError as e:
                if "syntax error" not in str(e):
                    raise Fault("error text %r" % str(e))
                return
        raise Fault("the server's error was lost")

    def once(self, path, fail_at, armed_connect, persistent=False):
        conn = None
        outcome = "ok"
        counted = 0
        try:
            if not armed_connect:
                conn = zembra.connect(self.dsn())
            FAULT.zembra_fault_arm_from(fail_at, 1 if persistent else 0)
            try:
                path() if armed_connect else path(conn)
            finally:
                counted = FAULT.zembra_fault_disarm()
        except (zembra.Error, zembra.Warning, MemoryError) as e:
            outcome = ("FAULT: %s without a message" % type(e).__name__ if not str(e)
                       else "error: %s" % type(e).__name__)
        except Fault as e:
            outcome = "FAULT: %s" % e
        except Exception as e:  # anything else is not a defined error
            outcome = "FAULT: %s: %s" % (type(e).__name__, e)
        return self.after_run(conn, outcome, zembra.Error), counted

    def test_connect(self):
        self.torture("connect", self.connect, armed_connect=True)

    def test_query_and_fetch(self):
        self.torture("query", self.query)

    def test_result_sets(self):
        self.torture("result sets", self.result_sets)

    def test_parameters_and_batches(self):
        self.torture("parameters and batches", self.parameters_and_batches)

    def test_error_after_rows(self):
        self.torture("error after rows", self.error_after_rows)

    def test_executemany(self):
        self.torture("executemany", self.executemany)

    def test_server_error(self):
        self.torture("server error", self.server_error)


if __name__ == "__main__":
    unittest.main()
