"""Threads against the test server: while one thread waits for the server inside a call of
the module, other threads run; threads sharing a connection take turns on it.

The server waits for a cancel request at the point under test. A watcher thread, which can
only run while the interpreter lock is free, polls the server's record and, once the server
waits, sends that cancel itself: the call can only end early because the watcher ran."""

import socket
import struct
import tempfile
import threading
import unittest

import quor_zembra_client as zc
from zembra_support import TestServer, statement

PID, KEY = 4242, 271828
WAIT = {"wait_for_cancel": {"timeout": 20}}
CANCELED = "ERROR :  canceling statement due to user request\n"

SCENARIO = {
    "backend_key": {"pid": PID, "key": KEY, "per_connection": True},
    "statements": [
        statement("slow", reply=[WAIT, {"command_complete": "SELECT 0"}]),
        statement("fast; slow", reply=[
            {"row_description": [["a", 6]]}, {"data_row": [1]}, {"command_complete": "SELECT 1"},
            WAIT, {"command_complete": "SELECT 0"}]),
        statement("insert slow ?", params=[6],
                  execute_reply=[WAIT, {"command_complete": "INSERT 0 1"}]),
        statement("copy slow from stdin", reply=[{"copy_in": {
            "then": [WAIT, {"command_complete": "COPY 1"}]}}]),
    ] + [statement("select %d" % k, columns=[["k", 6]], rows=[[k]] * k) for k in range(1, 9)],
}


def send_cancel(port, conn_number):
    """The cancel request of the session the server numbered conn_number (keys are per
    connection: pid and key grow by one with each)."""
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(struct.pack("!iiii", 16, 80877102, PID + conn_number - 1,
                              KEY + conn_number - 1))
        s.recv(1)
    finally:
        s.close()


class Watcher(threading.Thread):
    """Ticks until the server records that it waits for a cancel (after `seen` such waits),
    then cancels that wait."""

    def __init__(self, server):
        threading.Thread.__init__(self)
        self.daemon = True
        self.server = server
        self.seen = self.waits()
        self.ticks = 0
        self.cancelled = False
        self.stop = threading.Event()

    def waits(self):
        return [e for e in self.server.events() if e["event"] == "waiting_for_cancel"]

    def run(self):
        while not self.stop.is_set():
            self.ticks += 1
            waits = self.waits()
            if len(waits) > len(self.seen):
                send_cancel(self.server.port, waits[-1]["conn"])
                self.cancelled = True
                return
            self.stop.wait(0.005)

    def finish(self):
        self.stop.set()
        self.join(30)


class ReleasedDuringWaits(unittest.TestCase):
    def setUp(self):
        self.server = TestServer(SCENARIO)
        self.addCleanup(self.server.stop)

    def connect(self):
        conn = zc.v_connect(self.server.dsn())
        self.addCleanup(conn.close)
        return conn

    def while_watched(self, call):
        """Runs call() with a watcher; the exception call raised."""
        watcher = Watcher(self.server)
        watcher.start()
        try:
            call()
        except zc.Error as e:
            return e, watcher
        except zc.Warning as e:
            return e, watcher
        finally:
            watcher.finish()
        self.fail("the call ended without the watcher's cancel")

    def test_every_blocking_call_lets_other_threads_run(self):
        conn = self.connect()
        cur = conn.cursor()
        source = tempfile.TemporaryFile()
        self.addCleanup(source.close)
        source.write("1\n")
        source.seek(0)
        cur.stdin = source

        def nextset():
            cur.execute("fast; slow")
            cur.nextset()

        cases = [
            ("execute", lambda: cur.execute("slow"), zc.OperationalError, CANCELED),
            ("nextset", nextset, zc.OperationalError, CANCELED),
            ("executemany", lambda: cur.executemany("insert slow ?", [(1,)]), zc.Warning,
             "Error for row 1: " + CANCELED),
            ("copy", lambda: cur.execute("copy slow from stdin"), zc.OperationalError,
             CANCELED),
        ]
        for name, call, cls, message in cases:
            error, watcher = self.while_watched(call)
            self.assertTrue(watcher.cancelled, name)
            self.assertGreater(watcher.ticks, 0, name)
            self.assertIs(type(error), cls, "%s: %r" % (name, error))
            self.assertEqual(str(error), message, name)
            cur.execute("select 1")
            self.assertEqual(cur.fetchall(), [(1,)], name)

    def test_connect_lets_other_threads_run(self):
        self.server.stop()
        scenario = dict(SCENARIO, faults={"ready": [WAIT]})
        self.server = TestServer(scenario)
        self.addCleanup(self.server.stop)
        error, watcher = self.while_watched(lambda: zc.v_connect(self.server.dsn()))
        self.assertTrue(watcher.cancelled)
        self.assertIs(type(error), zc.OperationalError)
        self.assertIn("canceling statement due to user request", str(error))


class SharedConnection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(SCENARIO)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self):
        conn = zc.v_connect(self.server.dsn())
        self.addCleanup(conn.close)
        return conn

    def test_a_second_thread_waits_for_the_first_ones_command(self):
        conn = self.connect()
        outcome = {}

        def slow():
            try:
                conn.cursor().execute("slow")
            except zc.Error as e:
                outcome["slow"] = str(e)

        def quick():
            cur = conn.cursor()
            started.set()
            cur.execute("select 2")
            outcome["quick"] = cur.fetchall()

        started = threading.Event()
        first = threading.Thread(target=slow)
        second = threading.Thread(target=quick)
        first.start()
        self.server.wait_for(
            lambda events: any(e["event"] == "waiting_for_cancel" for e in events))
        second.start()
        started.wait(10)
        # The second command must not go out while the first one waits for its answer.
        started.wait(0.1)
        types = self.server.message_types(self.server.last_conn())
        self.assertEqual(types.count("Q"), 1, types)
        send_cancel(self.server.port, self.server.last_conn())
        first.join(30)
        second.join(30)
        self.assertEqual(outcome, {"slow": CANCELED, "quick": [(2,), (2,)]})

    def test_many_threads_on_one_connection(self):
        conn = self.connect()
        failures = []

        def work(k):
            cur = conn.cursor()
            try:
                for _ in range(40):
                    cur.execute("select %d" % k)
                    rows = cur.fetchall()
                    if rows != [(k,)] * k:
                        failures.append((k, rows))
                    cur.executemany("insert slow ?", [])
            except Exception as e:   # any failure at all is one
                failures.append((k, repr(e)))

        threads = [threading.Thread(target=work, args=(k,)) for k in range(1, 9)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(failures, [])
        cur = conn.cursor()
        cur.execute("select 3")
        self.assertEqual(cur.fetchall(), [(3,)] * 3)


if __name__ == "__main__":
    unittest.main()
