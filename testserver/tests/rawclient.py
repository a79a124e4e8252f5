"""Fixture for the server's own tests: starts run_server.py as a subprocess with a scenario,
and a raw client that builds and reads messages byte by byte. It deliberately does not
import the server package, so that the tests check the server against their own reading
of the message layouts."""

import json
import os
import socket
import struct
import subprocess
import tempfile

SERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "run_server.py")
IO_TIMEOUT = 20


def cstr(text):
    return (text.encode() if isinstance(text, str) else text) + b"\0"


def i16(v):
    return struct.pack("!h", v)


def i32(v):
    return struct.pack("!i", v)


def u32(v):
    return struct.pack("!I", v)


def i64(v):
    return struct.pack("!q", v)


def msg(type_char, body=b""):
    return type_char.encode() + u32(len(body) + 4) + body


def startup_packet(user="alice", version=0x30005, protocol_version=0x30006, extra=()):
    body = u32(version)
    if protocol_version:
        body += cstr("protocol_version") + u32(protocol_version) + b"\0"
    if user:
        body += cstr("user") + cstr(user)
    for name, value in extra:
        body += cstr(name) + cstr(value)
    body += cstr("client_pid") + cstr("4711") + b"\0"
    return u32(len(body) + 4) + body


class ServerProcess:
    """Runs one server for a scenario; always stopped by close()."""

    def __init__(self, scenario, args=()):
        """scenario: a dict, or the path of a scenario file."""
        self.dir = tempfile.TemporaryDirectory()
        self.clients = []
        self.record_path = os.path.join(self.dir.name, "record.jsonl")
        if isinstance(scenario, str):
            self.script = scenario
        else:
            self.script = os.path.join(self.dir.name, "scenario.json")
            with open(self.script, "w") as f:
                json.dump(scenario, f)
        self.stderr_path = os.path.join(self.dir.name, "stderr.txt")
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", SERVER, "--script", self.script, "--record",
                 self.record_path] + list(args),
                stdout=subprocess.PIPE, stderr=err, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            err = self.stderr
            self.close()
            raise RuntimeError("server did not start: %r %s" % (line, err))
        self.port = int(line.split()[1])

    def connect(self, host="127.0.0.1"):
        client = RawClient(socket.create_connection((host, self.port), timeout=IO_TIMEOUT))
        self.clients.append(client)
        return client

    def records(self, event=None):
        with open(self.record_path) as f:
            # A last line without its newline is still being written by the running server.
            entries = [json.loads(line) for line in f if line.endswith("\n")]
        return [e for e in entries if event is None or e["event"] == event]

    def stop(self):
        """Stops the server (SIGTERM) and waits; afterwards the record is complete."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(IO_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode

    @property
    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def close(self):
        for client in self.clients:
            client.close()
        self.stop()
        self.proc.stdout.close()
        self.dir.cleanup()


class RawClient:
    def __init__(self, sock):
        self.sock = sock

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
            data += piece
        return data

    def read(self):
        """(type char, body) of the next server message."""
        header = self.recv_exact(5)
        length = struct.unpack("!I", header[1:])[0]
        return chr(header[0]), self.recv_exact(length - 4)

    def read_raw(self):
        """Bytes of the next message including its header."""
        header = self.recv_exact(5)
        return header + self.recv_exact(struct.unpack("!I", header[1:])[0] - 4)

    def read_until(self, type_char="Z"):
        out = []
        while True:
            t, body = self.read()
            out.append((t, body))
            if t == type_char:
                return out

    def at_eof(self):
        """True when the server has closed (after any bytes still in flight)."""
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True

    def login(self, user="alice", **kw):
        """Start-up under trust; returns the messages up to ready-for-query."""
        self.send(startup_packet(user, **kw))
        return self.read_until("Z")

    def query(self, text):
        self.send(msg("Q", cstr(text)))
        return self.read_until("Z")

    def close(self):
        self.sock.close()


def fields(body):
    """Fields of an error or notice body as a dict."""
    out, pos = {}, 0
    while body[pos] != 0:
        end = body.index(b"\0", pos + 1)
        out[chr(body[pos])] = body[pos + 1:end].decode()
        pos = end + 1
    return out
