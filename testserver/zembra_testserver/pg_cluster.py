"""A throwaway PostgreSQL cluster for the PostgreSQL backend: initdb into a private temporary
directory (as the postgres account when running as root), a postmaster that listens only on
a Unix socket inside that directory, and removal of everything on stop. A watchdog process
stops the postmaster and removes the directory when this process dies without stopping it
(SIGKILL, a crash), and the postmaster itself gets SIGQUIT should its parent go away first."""

import ctypes
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import psycopg2

PG_BIN = os.environ.get("ZEMBRA_PG_BIN", "/usr/lib/postgresql/15/bin")
SUPERUSER = "postgres"
START_TIMEOUT = 60.0
STOP_TIMEOUT = 10.0
PORT = 5432          # only names the socket file; nothing listens on TCP

# Settings for a disposable cluster: nothing is made durable, nothing listens on the network.
SERVER_SETTINGS = {
    "listen_addresses": "",
    "fsync": "off",
    "synchronous_commit": "off",
    "full_page_writes": "off",
    "max_connections": "200",
    "shared_buffers": "32MB",
    "max_wal_size": "1GB",
    "checkpoint_timeout": "1h",
    "autovacuum": "off",
    "TimeZone": "UTC",
    "DateStyle": "ISO, MDY",
    "IntervalStyle": "postgres",
    "lc_messages": "C",
    "log_min_messages": "warning",
    "logging_collector": "off",
    "unix_socket_permissions": "0700",
}

PR_SET_PDEATHSIG = 1
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")

# The watchdog: reads the process ids of the database programs (initdb, the postmaster) from a
# pipe its parent holds open, one a line; at end of file (the parent exited, however) it stops
# those that still run and removes the directory once nothing writes into it any more.
_WATCHDOG = r"""
import os, shutil, signal, sys, time
fd, root = int(sys.argv[1]), sys.argv[2]
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
data = b""
while True:
    piece = os.read(fd, 64)
    if not piece:
        break
    data += piece
pids = [int(word) for word in data.split()]
def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[-1][:1] not in ("Z", "X")
    except OSError:
        return False
def stop(pid):
    os.kill(pid, signal.SIGQUIT)
    deadline = time.monotonic() + 10
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    if alive(pid):
        os.kill(pid, signal.SIGKILL)
if os.path.isdir(root):
    for pid in pids:
        if alive(pid):
            stop(pid)
for attempt in range(50):
    shutil.rmtree(root, ignore_errors=True)
    if not os.path.exists(root):
        break
    time.sleep(0.1)
"""


class ClusterError(Exception):
    """The cluster could not be created or started."""


_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    """In the child before exec: SIGQUIT (the server's immediate shutdown) when the thread
    that started it ends. Only the main thread starts the cluster."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGQUIT, 0, 0, 0)


class Cluster:
    def __init__(self):
        self.root = None
        self.postmaster = None
        self.watchdog = None
        self._watch_fd = None
        self.account = None

    @property
    def socket_dir(self):
        return self.root

    def dsn(self, user=SUPERUSER, dbname="postgres"):
        return {"host": self.root, "port": PORT, "user": user, "dbname": dbname}

    def start(self):
        """initdb and postmaster start; raises ClusterError with the tool's output."""
        initdb = os.path.join(PG_BIN, "initdb")
        if not os.access(initdb, os.X_OK):
            raise ClusterError("PostgreSQL 15 is not installed (no %s); run scripts/install-deps.sh"
                               % initdb)
        self.root = tempfile.mkdtemp(prefix="zembra-pg-")
        try:
            self._choose_account()
            self._start_watchdog()
            data = os.path.join(self.root, "data")
            self._run([initdb, "-D", data, "-A", "trust", "-U", SUPERUSER, "-E", "UTF8",
                       "--locale=C", "--no-sync", "--no-instructions"], "initdb")
            log_path = os.path.join(self.root, "postmaster.log")
            args = [os.path.join(PG_BIN, "postgres"), "-D", data, "-k", self.root,
                    "-p", str(PORT)]
            for name, value in SERVER_SETTINGS.items():
                args += ["-c", "%s=%s" % (name, value)]
            with open(log_path, "ab") as log:
                self.postmaster = subprocess.Popen(
                    args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                    start_new_session=True, preexec_fn=_die_with_parent, **self._as_account())
            self._wait_until_ready(log_path)
        except BaseException:
            self.stop()
            raise

    def _choose_account(self):
        """Root cannot run the server: the cluster belongs to the postgres account then."""
        if os.geteuid() != 0:
            return
        try:
            self.account = pwd.getpwnam(SUPERUSER)
        except KeyError:
            raise ClusterError("running as root needs the %s account to own the cluster"
                               % SUPERUSER)
        os.chown(self.root, self.account.pw_uid, self.account.pw_gid)
        os.chmod(self.root, 0o700)

    def _as_account(self):
        """Account and environment of the database programs."""
        env = database_environment()
        if self.account is None:
            return {"env": env}
        env.update(HOME=self.account.pw_dir, USER=SUPERUSER, LOGNAME=SUPERUSER)
        return {"user": self.account.pw_uid, "group": self.account.pw_gid,
                "extra_groups": [], "env": env}

    def _start_watchdog(self):
        read_fd, write_fd = os.pipe()
        try:
            self.watchdog = subprocess.Popen(
                [sys.executable, "-c", _WATCHDOG, str(read_fd), self.root],
                pass_fds=(read_fd,), stdin=subprocess.DEVNULL, start_new_session=True,
                env=database_environment())
        except BaseException:
            os.close(write_fd)
            raise
        finally:
            os.close(read_fd)
        self._watch_fd = write_fd

    def _run(self, args, what):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, preexec_fn=_die_with_parent,
                                **self._as_account())
        self._watch(proc.pid)
        try:
            output, _ = proc.communicate(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            output, _ = proc.communicate()
            raise ClusterError("%s did not finish within %d s:\n%s"
                               % (what, START_TIMEOUT, output.decode("utf-8", "replace")))
        if proc.returncode != 0:
            raise ClusterError("%s failed (exit status %d):\n%s"
                               % (what, proc.returncode, output.decode("utf-8", "replace")))

    def _watch(self, pid):
        """Tells the watchdog about a database program to stop should this process die."""
        os.write(self._watch_fd, b"%d\n" % pid)

    def _wait_until_ready(self, log_path):
        self._watch(self.postmaster.pid)
        socket_path = os.path.join(self.root, ".s.PGSQL.%d" % PORT)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.postmaster.poll() is not None:
                raise ClusterError("the PostgreSQL server exited with status %d:\n%s"
                                   % (self.postmaster.returncode, _tail(log_path)))
            if os.path.exists(socket_path):
                try:
                    psycopg2.connect(**self.dsn()).close()
                    return
                except psycopg2.OperationalError:
                    pass
            if time.monotonic() > deadline:
                raise ClusterError("the PostgreSQL server did not start within %d s:\n%s"
                                   % (START_TIMEOUT, _tail(log_path)))
            time.sleep(0.02)

    def stop(self):
        """Fast shutdown of the postmaster, then removal of the directory. Idempotent."""
        if self.postmaster is not None and self.postmaster.poll() is None:
            self.postmaster.send_signal(signal.SIGINT)
            try:
                self.postmaster.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.postmaster.send_signal(signal.SIGQUIT)
                try:
                    self.postmaster.wait(STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self.postmaster.kill()
                    self.postmaster.wait()
        self.postmaster = None
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None
        if self._watch_fd is not None:
            os.close(self._watch_fd)
            self._watch_fd = None
        if self.watchdog is not None:
            self.watchdog.wait()
            self.watchdog = None


def database_environment():
    """The environment without what a sanitized test process passes on: the database
    programs are not instrumented, and with the sanitizer runtime preloaded they hang."""
    return {name: value for name, value in os.environ.items()
            if name not in SANITIZER_VARIABLES}


def _tail(path, lines=30):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""
