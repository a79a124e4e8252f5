"""Ctrl-C in the long waits besides execute(): executemany, COPY FROM STDIN whose writes wait
for a slow server, COPY ... FROM LOCAL from a file and from a file object, and the wait for a
connection another thread uses, and a connect. Each SIGINT comes from a helper thread once
the wait is under way; the call must raise KeyboardInterrupt after the server has seen the
cancel request, and the connection must go on (a connect is just given up)."""

import io
import os
import shutil
import signal
import tempfile
import threading
import time
import unittest

import zembra
from zembra_support import PostgresTestCase, Server

# A call that is not interrupted runs for many minutes: anything below this is no hang.
NO_HANG_SECONDS = 60

SLOW_TABLE = """
DROP TABLE IF EXISTS slow;
CREATE TABLE slow (i int, pad text);
CREATE OR REPLACE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS
  $$ BEGIN PERFORM pg_sleep(CASE WHEN NEW.pad = 'long' THEN 600 ELSE 0.01 END);
     RETURN NEW; END $$;
CREATE TRIGGER slow_row BEFORE INSERT ON slow FOR EACH ROW EXECUTE FUNCTION slow_row()
"""


def interrupt_main_when(ready):
    """Starts a thread that sends SIGINT to the main thread once ready() is true."""
    main = threading.main_thread().ident

    def run():
        while not ready():
            time.sleep(0.02)
        signal.pthread_kill(main, signal.SIGINT)

    helper = threading.Thread(target=run)
    helper.start()
    return helper


class CtrlCTest(PostgresTestCase):

    def setUp(self):
        self.watcher = self.connect(autocommit=True)
        self.watcher.cursor().execute(SLOW_TABLE)

    def active(self, pattern):
        """Whether another session runs a statement whose text matches pattern."""
        return self.scalar(self.watcher,
                           "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                           "AND pid <> pg_backend_pid() AND query LIKE ?", (pattern,)) > 0

    def cancels(self):
        return len([e for e in self.server.events("cancel_request") if e["matched"]])

    def assert_interrupted(self, call, ready):
        """call() raises KeyboardInterrupt once ready() has let the SIGINT go, having sent a
        cancel request, and within the no-hang limit."""
        before = self.cancels()
        started = time.monotonic()
        helper = interrupt_main_when(ready)
        try:
            with self.assertRaises(KeyboardInterrupt):
                call()
        finally:
            helper.join()
        self.assertLess(time.monotonic() - started, NO_HANG_SECONDS)
        self.assertEqual(self.cancels(), before + 1)

    def test_executemany_raises_and_the_connection_goes_on(self):
        # Three segments of rows; the 51st row takes ten minutes.
        rows = [(i, "long" if i == 50 else "x") for i in range(3000)]
        long_row_runs = lambda: self.scalar(
            self.watcher, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
            "AND query LIKE 'INSERT INTO slow%' AND now() - query_start > interval '1 second'") > 0
        for autocommit in (True, False):
            with self.subTest(autocommit=autocommit):
                conn = self.connect(autocommit=autocommit)
                cur = conn.cursor()
                self.assert_interrupted(
                    lambda: cur.executemany("INSERT INTO slow VALUES (?, ?)", rows),
                    long_row_runs)
                if not autocommit:
                    self.assertEqual(conn.transaction_status, 3)  # failed, as the server says
                    conn.rollback()
                # Nothing after the cancelled row ran.
                self.assertLessEqual(self.scalar(conn, "SELECT count(*) FROM slow"), 50)
                cur.executemany("INSERT INTO slow VALUES (?, ?)", [(1, "a"), (2, "b")])
                self.assertEqual(cur.rowcount, 2)
                conn.rollback()
                self.watcher.cursor().execute("DELETE FROM slow")

    def test_copy_writes_that_wait_for_the_server(self):
        conn = self.connect(autocommit=True)
        cur = conn.cursor()
        chunk = "".join("%d\t%s\n" % (i, "p" * 1000) for i in range(1000)).encode()
        written = [0]
        writing_since = [None]  # when the write under way began

        def copy():
            with cur.copy("COPY slow FROM STDIN") as out:
                for _ in range(100):   # 100 MB: far more than the sockets hold
                    writing_since[0] = time.monotonic()
                    out.write(chunk)
                    writing_since[0] = None
                    written[0] += 1

        def writer_waits():
            # The COPY runs, and a write after the first ones has not returned for a while.
            since = writing_since[0]
            return (written[0] > 0 and since is not None and time.monotonic() - since > 0.5
                    and self.active("COPY slow%"))

        self.assert_interrupted(copy, writer_waits)
        self.assertLess(written[0], 100)
        self.assertEqual(self.scalar(conn, "SELECT count(*) FROM slow"), 0)
        with cur.copy("COPY slow (i) FROM STDIN") as out:
            out.write_row((7,))
        self.assertEqual(cur.rowcount, 1)

    def test_copy_local_from_a_file_and_from_a_file_object(self):
        scratch = tempfile.mkdtemp(prefix="zembra-ctrl-c-")
        self.addCleanup(shutil.rmtree, scratch, True)
        data = "".join("%d\tline\n" % i for i in range(100000))
        path = os.path.join(scratch, "rows.tsv")
        with open(path, "w") as f:
            f.write(data)
        cases = [("file", "COPY slow FROM LOCAL '%s'" % path, None),
                 ("file object", "COPY slow FROM LOCAL STDIN", io.StringIO(data))]
        conn = self.connect(autocommit=True)
        cur = conn.cursor()
        for name, statement, source in cases:
            with self.subTest(source=name):
                self.assert_interrupted(
                    lambda: cur.execute(statement, stdin=source),
                    lambda: self.active("COPY slow%"))
                self.assertEqual(self.scalar(conn, "SELECT count(*) FROM slow"), 0)
                cur.execute("COPY slow FROM LOCAL STDIN", stdin=io.StringIO("1\tone\n"))
                self.assertEqual(cur.rowcount, 1)
                self.watcher.cursor().execute("DELETE FROM slow")

    def test_waiting_for_a_connection_another_thread_uses(self):
        conn = self.connect(autocommit=True)
        outcome = []

        def run():
            try:
                conn.cursor().execute("SELECT pg_sleep(600)")
            except zembra.Error as e:
                outcome.append(e.sqlstate)

        worker = threading.Thread(target=run)
        worker.start()
        try:
            before = self.cancels()
            started = time.monotonic()
            while not self.active("SELECT pg_sleep(6%"):
                self.assertLess(time.monotonic() - started, NO_HANG_SECONDS)
                time.sleep(0.02)
            # The SIGINT must land inside the block, and preferably once this thread waits
            # for the connection: it goes a little after the block is entered.
            entered = threading.Event()
            helper = interrupt_main_when(lambda: entered.wait(NO_HANG_SECONDS) and
                                         time.sleep(0.2) is None)
            try:
                with self.assertRaises(KeyboardInterrupt):
                    entered.set()
                    conn.cursor().execute("SELECT 1")
            finally:
                helper.join()
            # The other thread's statement was not this thread's to cancel.
            self.assertEqual(self.cancels(), before)
            self.assertEqual(outcome, [])
        finally:
            conn.cancel()
            worker.join()
        self.assertEqual(outcome, ["57014"])
        self.assertEqual(self.scalar(conn, "SELECT 2"), 2)


class ConnectTest(unittest.TestCase):

    def test_a_stalling_server_gives_way_to_ctrl_c_and_to_connect_timeout(self):
        with Server({"faults": {"startup": ["stall"]}}) as server:
            started = time.monotonic()
            helper = interrupt_main_when(lambda: server.events("stall"))
            try:
                with self.assertRaises(KeyboardInterrupt):
                    zembra.connect(server.dsn())
            finally:
                helper.join()
            self.assertLess(time.monotonic() - started, NO_HANG_SECONDS)
            with self.assertRaises(zembra.OperationalError) as caught:
                zembra.connect(server.dsn(), connect_timeout=2)
            self.assertEqual(str(caught.exception), "timeout expired")


if __name__ == "__main__":
    unittest.main()
