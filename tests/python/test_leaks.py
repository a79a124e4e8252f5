"""Memory stays flat over many rounds of execute with fetchall, of executemany, and of
binary views, on one connection (the process's resident size from /proc/self/status). Under
the sanitizers the rounds still run, and the leak checker judges them at exit instead."""

import gc
import unittest

import quor_zembra_client as zc
from zembra_support import SANITIZED, ServerTestCase, statement, vm_rss_kb

ROUNDS = 10000
WARM_UP = 1000
# Growth allowed over the measured rounds: far below what one leaked result per round
# (at least 64 KB each) or one leaked row tuple per round would add.
ALLOWED_GROWTH_KB = 2048

SCENARIO = {"statements": [
    statement("select rows", columns=[["i", 6], ["s", 9], ["d", 12], ["f", 7], ["n", 9]],
              rows=[[i, "text %d" % i, "2015-06-01 10:00:00.5", "1.5", None]
                    for i in range(20)]),
    statement("select binary", columns=[["b", 17]], rows=[[{"hex": "00" * 100}]]),
    statement("insert into t values (?, ?)", params=[6, 9], tag="INSERT 0 1"),
    statement("fail", error={"C": "42601", "M": "syntax error"}),
]}


class FlatMemory(ServerTestCase, unittest.TestCase):
    SCENARIO = SCENARIO

    def assert_flat(self, round_function):
        for _ in range(WARM_UP):
            round_function()
        gc.collect()
        before = vm_rss_kb()
        for _ in range(ROUNDS):
            round_function()
        gc.collect()
        growth = vm_rss_kb() - before
        if not SANITIZED:
            self.assertLess(growth, ALLOWED_GROWTH_KB, "grew by %d kB" % growth)

    def test_execute_and_fetchall(self):
        cur = self.connect().cursor()

        def one_round():
            cur.execute("select rows")
            rows = cur.fetchall()
            assert len(rows) == 20
        self.assert_flat(one_round)

    def test_executemany(self):
        cur = self.connect().cursor()

        def one_round():
            cur.executemany("insert into t values (?, ?)", [(1, "a"), (2, u"b")])
        self.assert_flat(one_round)

    def test_errors_and_binary_views(self):
        conn = self.connect()

        def one_round():
            cur = conn.cursor()
            cur.execute("select binary")
            view = cur.fetchone()[0]
            try:
                cur.execute("fail")
            except zc.ProgrammingError:
                pass
            assert view.tobytes() == "\x00" * 100
        self.assert_flat(one_round)


if __name__ == "__main__":
    unittest.main()
