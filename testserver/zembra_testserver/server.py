"""Listener of the test server: binds loopback addresses on one ephemeral port, runs one
thread per client connection and keeps the table of cancel keys that cancel requests
arriving on other connections are matched against."""

import select
import socket
import threading

from .session import Session


class Server:
    def __init__(self, scenario, backend, recorder, hosts=("127.0.0.1",), port=0, once=False):
        self.scenario = scenario
        self.backend = backend
        self.recorder = recorder
        self.hosts = list(hosts)
        self.requested_port = port
        self.once = once
        self.stopping = threading.Event()
        self.listeners = []
        self.port = None
        self.threads = []
        self.conn_count = 0
        self.lock = threading.Lock()
        self.cancel_keys = {}   # (pid, key) -> set of sessions

    def bind(self):
        """Binds every host on the same port (the first one picks it); returns the port."""
        port = self.requested_port
        for host in self.hosts:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((host, port))
            sock.listen(128)
            port = sock.getsockname()[1]
            self.listeners.append(sock)
        self.port = port
        return port

    def new_cancel_flag(self):
        return threading.Event()

    def register_cancel_key(self, session):
        with self.lock:
            self.cancel_keys.setdefault((session.pid, session.key), set()).add(session)

    def unregister_cancel_key(self, session):
        with self.lock:
            sessions = self.cancel_keys.get((session.pid, session.key))
            if sessions:
                sessions.discard(session)
                if not sessions:
                    del self.cancel_keys[(session.pid, session.key)]

    def cancel(self, pid, key):
        """Flags every session with this process id and key; False when there is none."""
        with self.lock:
            sessions = list(self.cancel_keys.get((pid, key), ()))
        for session in sessions:
            session.cancel_requested.set()
            self.backend.cancel_session(session)
        return bool(sessions)

    def serve(self):
        """Accepts until stop() or, with once, until the first client that sent a start-up
        packet has gone; then waits for the running sessions to end."""
        try:
            while not self.stopping.is_set():
                readable, _, _ = select.select(self.listeners, [], [], 0.2)
                for listener in readable:
                    try:
                        sock, addr = listener.accept()
                    except OSError:
                        continue
                    self._start_session(sock, addr)
                self.threads = [t for t in self.threads if t.is_alive()]
        finally:
            for listener in self.listeners:
                listener.close()
            self.backend.server_stopping()
            for thread in self.threads:
                thread.join(10)
            self.recorder.close()

    def stop(self):
        self.stopping.set()

    def _start_session(self, sock, addr):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.lock:
            self.conn_count += 1
            conn_id = self.conn_count
        session = Session(self, sock, conn_id, "%s:%d" % (addr[0], addr[1]))
        thread = threading.Thread(target=self._run_session, args=(session,),
                                  name="session-%d" % conn_id, daemon=True)
        self.threads.append(thread)
        thread.start()

    def _run_session(self, session):
        try:
            session.run()
        finally:
            if self.once and session.got_startup:
                self.stopping.set()
