"""Fixtures of the zembra tests: the protocol test server with its PostgreSQL backend (one
server, so one throwaway cluster, per test class) and the scripted server for one scenario,
each always stopped."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import zembra

SOURCE_DIR = os.environ.get(
    "ZEMBRA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SERVER_SCRIPT = os.path.join(SOURCE_DIR, "testserver", "run_server.py")
POSTGRES_SCENARIO = os.path.join(SOURCE_DIR, "testserver", "scenarios", "postgres.py")
PYTHON3 = "/usr/bin/python3"
# The server is not the code under test: it runs without the sanitizer runtime.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
                       "PYTHONMALLOC")


class Server:
    """One test server process; scenario is a path or a dict in the server's JSON format."""

    def __init__(self, scenario):
        self.dir = tempfile.mkdtemp(prefix="zembra-test-")
        self.record = os.path.join(self.dir, "record.jsonl")
        if isinstance(scenario, dict):
            path = os.path.join(self.dir, "scenario.json")
            with open(path, "w") as f:
                json.dump(scenario, f)
            scenario = path
        env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "w+")
        self.process = subprocess.Popen(
            [PYTHON3, SERVER_SCRIPT, "--script", scenario, "--record", self.record],
            stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        line = self.process.stdout.readline()
        if not line.startswith(b"PORT "):
            self.stderr.seek(0)
            error = self.stderr.read()
            self.stop()
            raise RuntimeError("the test server did not start: %r %s" % (line, error))
        self.port = int(line.split()[1])

    def dsn(self):
        return "host=127.0.0.1 port=%d user=tester dbname=db sslmode=disable" % self.port

    def events(self, kind=None):
        """The record's entries (of one event kind), in order."""
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            # A last line without its newline is still being written by the running server.
            events = [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
        return [e for e in events if kind is None or e.get("event") == kind]

    def messages(self, types):
        """The client messages of the given types in the record, in order."""
        return [e for e in self.events() if e.get("type") in types]

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
            self.process.wait()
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


class PostgresTestCase(unittest.TestCase):
    """One PostgreSQL-backed server for the class; connect() gives a connection that is
    closed after the test."""

    server = None

    @classmethod
    def setUpClass(cls):
        cls.server = Server(POSTGRES_SCENARIO)

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.stop()
            cls.server = None

    def connect(self, **kwargs):
        conn = zembra.connect(self.server.dsn(), **kwargs)
        self.addCleanup(conn.close)
        return conn

    def scalar(self, conn, sql, params=None):
        with conn.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchone()[0]
