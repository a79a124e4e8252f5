"""Fixture of the end-to-end tests: the protocol test server with its PostgreSQL backend
(testserver/scenarios/postgres.py), one server and so one throwaway PostgreSQL cluster per
test class, always stopped (SIGTERM, then the server removes the cluster)."""

import os
import signal
import subprocess
import tempfile
import unittest

import quor_zembra_client as zc

SOURCE_DIR = os.environ.get(
    "ZEMBRA_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
SERVER_SCRIPT = os.path.join(SOURCE_DIR, "testserver", "run_server.py")
SCENARIO = os.path.join(SOURCE_DIR, "testserver", "scenarios", "postgres.py")
PYTHON3 = "/usr/bin/python3"
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


class PostgresServer(object):
    def __init__(self):
        self.stderr = tempfile.TemporaryFile()
        # The server is not the code under test: it runs without the sanitizer runtime that
        # a sanitized test run preloads into this interpreter.
        env = dict((name, value) for name, value in os.environ.items()
                   if name not in SANITIZER_VARIABLES)
        self.process = subprocess.Popen([PYTHON3, SERVER_SCRIPT, "--script", SCENARIO],
                                        stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        line = self.process.stdout.readline()
        if not line.startswith(b"PORT "):
            self.stop()
            raise RuntimeError("the PostgreSQL test server did not start: %r\n%s"
                               % (line, self.error_output()))
        self.port = int(line.split()[1])

    def dsn(self):
        return "host=127.0.0.1 port=%d user=tester dbname=db sslmode=disable" % self.port

    def error_output(self):
        self.stderr.seek(0)
        return self.stderr.read()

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


class PostgresTestCase(unittest.TestCase):
    """One server for the class; self.connect() gives a connection closed after the test."""

    server = None

    @classmethod
    def setUpClass(cls):
        cls.server = PostgresServer()

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.stop()
            cls.server = None

    def connect(self):
        conn = zc.v_connect(self.server.dsn())
        self.addCleanup(conn.close)
        return conn

    def cursor(self):
        return self.connect().cursor()

    def scalar(self, cursor, text):
        cursor.execute(text)
        return cursor.fetchone()[0]
