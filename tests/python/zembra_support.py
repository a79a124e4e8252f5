"""Shared fixtures of the Python tests: the module under test, and the protocol test server
started as a subprocess for one scenario, with the record of what the client sent."""

import binascii
import json
import os
import shutil
import subprocess
import tempfile
import time

import quor_zembra_client as zc

SOURCE_DIR = os.environ.get(
    "ZEMBRA_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SERVER_SCRIPT = os.path.join(SOURCE_DIR, "testserver", "run_server.py")
PYTHON3 = "/usr/bin/python3"
SANITIZED = os.environ.get("ZEMBRA_SANITIZED") == "1"


class TestServer(object):
    """One test server process serving one scenario (a dict in the server's JSON format).
    Use as a context manager or call stop(); the process is always ended."""

    def __init__(self, scenario):
        self.dir = tempfile.mkdtemp(prefix="zc-pytest-")
        self.script = os.path.join(self.dir, "scenario.json")
        self.record = os.path.join(self.dir, "record.jsonl")
        with open(self.script, "w") as f:
            json.dump(scenario, f)
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "w+")
        self.process = subprocess.Popen(
            [PYTHON3, SERVER_SCRIPT, "--script", self.script, "--record", self.record],
            stdout=subprocess.PIPE, stderr=self.stderr)
        line = self.process.stdout.readline()
        if not line.startswith(b"PORT "):
            self.stop()
            raise RuntimeError("test server did not start: %r" % line)
        self.port = int(line.split()[1])

    def dsn(self, extra=""):
        text = "host=127.0.0.1 port=%d user=tester dbname=db sslmode=disable" % self.port
        return text + (" " + extra if extra else "")

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait()
                except OSError:
                    pass
            self.process.stdout.close()
            self.process = None
        if self.stderr is not None:
            self.stderr.close()
            self.stderr = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # -- the record ----------------------------------------------------------------------

    def events(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            # A last line without its newline is still being written by the running server.
            return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]

    def messages(self, types=None, conn=None):
        """Recorded client messages (after the start-up), optionally of the given types."""
        out = []
        for e in self.events():
            if e["event"] != "message":
                continue
            if conn is not None and e["conn"] != conn:
                continue
            if types is None or e["type"] in types:
                out.append(e)
        return out

    def last_conn(self):
        """Number of the newest connection the server accepted."""
        conns = [e["conn"] for e in self.events() if e["event"] == "startup"]
        if not conns:
            raise AssertionError("no client connected")
        return conns[-1]

    def startup_params(self, conn):
        for e in self.events():
            if e["event"] == "startup" and e["conn"] == conn:
                return e["params"]
        raise AssertionError("no start-up packet on connection %d" % conn)

    def message_types(self, conn):
        return [m["type"] for m in self.messages(conn=conn)]

    def wait_for(self, predicate, timeout=10.0):
        """Polls the record until predicate(events) is true; returns the events."""
        deadline = time.time() + timeout
        while True:
            events = self.events()
            if predicate(events):
                return events
            if time.time() > deadline:
                raise AssertionError("record never satisfied the condition: %r" % events[-5:])
            time.sleep(0.02)


def body_bytes(message):
    return binascii.unhexlify(message["body"])


def hex_value(value):
    """A recorded bind value ({"hex": ...} or None) as bytes."""
    if value is None:
        return None
    return binascii.unhexlify(value["hex"])


def statement(match, columns=None, rows=None, **extra):
    """One scenario rule."""
    rule = {"match": match}
    if columns is not None:
        rule["columns"] = columns
    if rows is not None:
        rule["rows"] = rows
    rule.update(extra)
    return rule


def vm_rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


class ServerTestCase(object):
    """Mixin for unittest.TestCase: SCENARIO is served for the whole class, and
    self.connect() opens a connection that is closed after the test."""

    SCENARIO = {}

    @classmethod
    def setUpClass(cls):
        cls.server = TestServer(cls.SCENARIO)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self, extra=""):
        conn = zc.v_connect(self.server.dsn(extra))
        self.addCleanup(conn.close)
        return conn
