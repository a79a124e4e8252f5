"""The runs of an allocation-failure path, shared by the torture tests of both Python modules
(Python 2.7 and 3): the path runs once to count its allocations, then once per chosen
allocation with exactly that one failing, and for every fourth chosen one (each one in a full
run) also with every allocation after it failing. A test class mixes TortureRuns in and
provides once(path, fail_at, armed_connect, persistent) -> (outcome, allocations counted)."""

import os
import sys


class TortureRuns(object):

    def torture(self, name, path, armed_connect=False):
        self.once(path, 0, armed_connect)  # one-time set-up out of the way
        outcome, total = self.once(path, 0, armed_connect)
        self.assertEqual(outcome, "ok", name)
        self.assertGreater(total, 0, name)
        full = os.environ.get("ZEMBRA_TORTURE_FULL") == "1"
        if full or total <= 120:
            chosen = list(range(1, total + 1))
        else:
            step = (total - 60 + 59) // 60
            chosen = list(range(1, 61)) + list(range(60 + step, total + 1, step))
        faults = []
        for i, n in enumerate(chosen):
            for persistent in (False, True):
                if persistent and not full and i % 4 != 0:
                    continue
                if os.environ.get("ZEMBRA_TORTURE_TRACE"):  # shows the run that hangs
                    sys.stderr.write("run %d%s\n" % (n, " persistent" if persistent else ""))
                outcome, _ = self.once(path, n, armed_connect, persistent)
                if outcome.startswith("FAULT"):
                    faults.append("allocation %d of %d%s: %s" % (
                        n, total, " and every one after it" if persistent else "", outcome))
        sys.stderr.write("%s: %d allocations, %d runs\n" % (name, total, len(chosen)))
        self.assertEqual(faults[:10], [], name)

    def after_run(self, conn, outcome, error):
        """The outcome of a run once its connection (None when there is none) is done with: a
        connection that goes on must answer the next query correctly; it is then closed.
        error is the module's Error class."""
        if conn is not None and not outcome.startswith("FAULT"):
            try:
                cur = conn.cursor()
                cur.execute("select 1")
                if cur.fetchall() != [(1,)]:
                    outcome = "FAULT: the next query returned the wrong rows"
                cur.close()
            except (error, MemoryError):
                pass
            except Exception as e:
                outcome = "FAULT: the next query raised %s: %s" % (type(e).__name__, e)
        if conn is not None:
            try:
                conn.close()
            except error:
                pass
        return outcome
