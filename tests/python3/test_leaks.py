"""Every error path of the driver run many times: the interpreter's allocated blocks must not
grow with the number of runs (a lost reference would keep its object for ever)."""

import gc
import sys

import zembra
from zembra_support import PostgresTestCase


class LeakTest(PostgresTestCase):

    def assertNoGrowth(self, action, runs=300):
        for _ in range(30):
            action()
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(runs):
            action()
        gc.collect()
        self.assertLess(sys.getallocatedblocks() - before, 100)

    def test_error_paths(self):
        conn = self.connect(autocommit=True)
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE u (id int PRIMARY KEY)")
        cur.execute("INSERT INTO u VALUES (1)")

        def expect(cls, call, *args):
            def action():
                try:
                    call(*args)
                except cls:
                    pass
                else:
                    raise AssertionError("no %s" % cls.__name__)
            return action

        closed = conn.cursor()
        closed.close()
        cases = {
            "server error": expect(zembra.ProgrammingError, cur.execute, "SELEC 1"),
            "bad parameter type": expect(zembra.ProgrammingError, cur.execute, "SELECT ?",
                                         (object(),)),
            "parameter count": expect(zembra.ProgrammingError, cur.execute, "SELECT ?", (1, 2)),
            "executemany row": expect(zembra.IntegrityError, cur.executemany,
                                      "INSERT INTO u VALUES (?)", [(2,), (1,)]),
            "closed cursor": expect(zembra.InterfaceError, closed.execute, "SELECT 1"),
            "nextset error": expect(zembra.DataError,
                                    lambda: (cur.execute("SELECT 1; SELECT 1/0"), cur.nextset())),
            "bad value": expect(zembra.DataError,
                                lambda: (cur.execute("SELECT 'infinity'::date"), cur.fetchall())),
        }
        for name, action in cases.items():
            with self.subTest(path=name):
                cur.execute("DELETE FROM u WHERE id <> 1")
                self.assertNoGrowth(action)

    def test_rows_and_results(self):
        cur = self.connect().cursor()
        cur.batch_size = 7

        def action():
            cur.execute("SELECT i, i::text, i::numeric, now() FROM generate_series(1, 50) i")
            for _ in cur:
                pass
        self.assertNoGrowth(action, runs=100)
