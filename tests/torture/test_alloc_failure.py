# -*- coding: utf-8 -*-
"""Allocation-failure torture of the Python module: a build of the module whose own and the
library's allocations go through the injector (see fault_injection.h) runs each main path
(connect with connsettings, execute and fetch with conversions, several result sets,
executemany, COPY FROM STDIN, a server error) once to count its allocations, then once per
allocation with exactly that one failing (and with every one after it failing too). Each run must either give exactly the expected
values or raise one of the module's exceptions or warnings (or MemoryError) with a message; never
another exception, a crash or a leak. By default a bounded set of allocation numbers runs;
ZEMBRA_TORTURE_FULL=1 runs all of them."""

import ctypes
import datetime
import decimal
import os
import sys
import tempfile
import unittest

TORTURE_DIR = os.path.join(os.environ["ZEMBRA_BINARY_DIR"], "python", "torture")
sys.path.insert(0, TORTURE_DIR)
sys.path.insert(1, os.path.join(os.environ["ZEMBRA_SOURCE_DIR"], "tests", "python"))

import quor_zembra_client as zc  # noqa: E402  (the torture build, from TORTURE_DIR)
from zembra_support import TestServer, statement  # noqa: E402
from torture_runs import TortureRuns  # noqa: E402

FAULT = ctypes.CDLL(zc.__file__)
FAULT.zembra_fault_arm_from.argtypes = [ctypes.c_ulonglong, ctypes.c_int]
FAULT.zembra_fault_disarm.restype = ctypes.c_ulonglong

LONG = "l" * 600
ROWS = [[i, "value %d %s" % (i, "x" * (300 if i % 7 == 0 else i % 7)), "2024-02-%02d" % (i % 28 + 1),
         "%d.25" % i] for i in range(200)]
SCENARIO = {
    "auth": {"method": "sha512", "user": "tester", "password": "secret"},
    "parameters": [["server_version", "v8.1.0"], ["client_encoding", "UTF8"],
                   ["long_setting", LONG]],
    "statements": [
        statement("set session x", tag="SET"),
        statement("select n, label, day, amount from t",
                  columns=[["n", 6], ["label", 9], ["day", 10], ["amount", 16]], rows=ROWS),
        statement("select 1", columns=[["x", 6]], rows=[[1]]),
        statement("select a; select b", reply=[
            {"row_description": [["a", 9]]}, {"data_row": [LONG]},
            {"command_complete": "SELECT 1"},
            {"row_description": [["b", 6]]}, {"data_row": [2]},
            {"command_complete": "SELECT 1"}]),
        statement("insert into t values (?, ?)", params=[6, 9], tag="INSERT 0 1"),
        statement("copy t from stdin", reply=[{"copy_in": {}}]),
        statement("bad", error={"C": "42601", "M": "syntax error", "D": LONG}),
    ]}


class Fault(Exception):
    pass


def expected_rows():
    out = []
    for n, label, day, amount in ROWS:
        y, m, d = map(int, day.split("-"))
        out.append((n, label, datetime.date(y, m, d), decimal.Decimal(amount)))
    return out


class AllocationFailure(TortureRuns, unittest.TestCase):
    longMessage = True

    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(SCENARIO)
        cls.copy_file = tempfile.TemporaryFile()
        cls.copy_file.write("a\tb\n" * 50)
        cls.expected = expected_rows()

    @classmethod
    def tearDownClass(cls):
        cls.copy_file.close()
        cls.server.stop()

    def dsn(self):
        return "host=127.0.0.1 port=%d user=tester password=secret dbname=db sslmode=disable" \
               " connsettings=set+session+x" % self.server.port

    # -- the paths: each returns normally when every value is right -----------------------

    def connect(self):
        conn = zc.v_connect(self.dsn())
        conn.close()

    def query(self, conn):
        cur = conn.cursor()
        cur.execute("select n, label, day, amount from t")
        if [d[0] for d in cur.description] != ["n", "label", "day", "amount"]:
            raise Fault("description %r" % (cur.description,))
        first = cur.fetchone()
        some = cur.fetchmany(10)
        rest = cur.fetchall()
        if [first] + some + rest != self.expected:
            raise Fault("rows differ")

    def result_sets(self, conn):
        cur = conn.cursor()
        cur.execute("select a; select b")
        if cur.fetchall() != [(LONG,)]:
            raise Fault("first set")
        if not cur.nextset() or cur.fetchall() != [(2,)]:
            raise Fault("second set")

    def executemany(self, conn):
        cur = conn.cursor()
        cur.executemany("insert into t values (?, ?)", [(i, "row %d" % i) for i in range(20)])

    def copy(self, conn):
        cur = conn.cursor()
        self.copy_file.seek(0)
        cur.stdin = self.copy_file
        cur.execute("copy t from stdin")

    def server_error(self, conn):
        cur = conn.cursor()
        try:
            cur.execute("bad")
        except zc.ProgrammingError as e:
            if "syntax error" not in str(e):
                raise Fault("error text %r" % str(e))
            return
        raise Fault("the server's error was lost")

    def describe(self, conn):
        if "connection string: " not in repr(conn):
            raise Fault("repr %r" % repr(conn))

    # -- the driver ----------------------------------------------------------------------

    def once(self, path, fail_at, armed_connect, persistent=False):
        """Runs path once; returns (outcome, allocations counted). persistent: every
        allocation after the failing one fails as well."""
        conn = None
        outcome = "ok"
        try:
            if not armed_connect:
                conn = zc.v_connect(self.dsn())
            FAULT.zembra_fault_arm_from(fail_at, 1 if persistent else 0)
            try:
                if armed_connect:
                    path()
                else:
                    path(conn)
            finally:
                counted = FAULT.zembra_fault_disarm()
        except (zc.Error, zc.Warning, MemoryError) as e:
            # executemany reports the rows that failed as one Warning once the batch is done.
            if not str(e):
                outcome = "FAULT: %s without a message" % type(e).__name__
            else:
                outcome = "error: %s: %s" % (type(e).__name__, str(e).splitlines()[0])
        except Fault as e:
            outcome = "FAULT: %s" % e
            counted = FAULT.zembra_fault_disarm()
        except Exception as e:
            outcome = "FAULT: %s: %s" % (type(e).__name__, e)
            counted = FAULT.zembra_fault_disarm()
        return self.after_run(conn, outcome, zc.Error), counted

    def test_connect(self):
        self.torture("connect", self.connect, armed_connect=True)

    def test_query_and_fetch(self):
        self.torture("query", self.query)

    def test_result_sets(self):
        self.torture("result sets", self.result_sets)

    def test_executemany(self):
        self.torture("executemany", self.executemany)

    def test_copy(self):
        self.torture("copy", self.copy)

    def test_server_error(self):
        self.torture("server error", self.server_error)

    def test_repr(self):
        self.torture("repr", self.describe)


if __name__ == "__main__":
    unittest.main()
