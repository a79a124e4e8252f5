"""The server side of TLS: after answering the client's TLS request with 'S' the session's
socket is wrapped in a server-side TLS session (Python's ssl) with the scenario's
certificate, key and optional client-certificate authority. Everything after the handshake
passes through the TLS session; the handshake's outcome goes into the record."""

import random
import select
import ssl
import threading
import time

from .codec import ProtocolViolation

HANDSHAKE_TIMEOUT = 30.0
POLL_INTERVAL = 0.1
# The most a single TLS write carries when writes are split at random sizes.
MAX_RECORD = 16384

OPTION_KEYS = {"answer", "cert", "key", "ca", "require_client_cert", "version", "auth",
               "split_writes", "seed"}
VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}

_contexts = {}
_contexts_lock = threading.Lock()


class HandshakeFailed(Exception):
    """The TLS handshake did not complete; the session ends."""


def check_options(value, normalize_auth, error):
    """The TLS options of a scenario's "tls" object with an answer "S", or None for every
    other answer. error(text) raises the scenario error."""
    if not isinstance(value, dict):
        if value == "S":
            error('a TLS answer "S" needs {"answer": "S", "cert": ..., "key": ...}')
        return None
    unknown = set(value) - OPTION_KEYS
    if unknown:
        error("unknown tls keys: %s" % ", ".join(sorted(unknown)))
    if value.get("answer") != "S":
        return None
    for needed in ("cert", "key"):
        if not isinstance(value.get(needed), str):
            error('tls "%s" is the path of a PEM file' % needed)
    if value.get("require_client_cert") and not value.get("ca"):
        error('tls "require_client_cert" needs "ca"')
    if value.get("version") is not None and value["version"] not in VERSIONS:
        error('tls "version" is "1.2" or "1.3"')
    options = dict(value)
    if "auth" in value:
        options["auth"] = normalize_auth(value["auth"])
    return options


def _context(options):
    """One server context per option set, made on first use (the files are read then)."""
    key = (options["cert"], options["key"], options.get("ca"),
           bool(options.get("require_client_cert")), options.get("version"))
    with _contexts_lock:
        context = _contexts.get(key)
        if context is None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(options["cert"], options["key"])
            if options.get("ca"):
                context.load_verify_locations(cafile=options["ca"])
                context.verify_mode = (ssl.CERT_REQUIRED if options.get("require_client_cert")
                                       else ssl.CERT_OPTIONAL)
            if options.get("version"):
                context.minimum_version = context.maximum_version = VERSIONS[options["version"]]
            _contexts[key] = context
        return context


class SplitWriter:
    """A TLS socket whose sends carry a random number of bytes (1 to MAX_RECORD), so that
    the client meets TLS records of every size, split anywhere in its messages."""

    def __init__(self, sock, seed):
        self._sock = sock
        self._random = random.Random(seed)

    def send(self, data):
        size = min(len(data), self._random.randint(1, MAX_RECORD))
        return self._sock.send(data[:size])

    def __getattr__(self, name):
        return getattr(self._sock, name)


def _subject_text(cert):
    """"CN=alice,O=Zembra" from the subject of a certificate as ssl reports it."""
    parts = []
    for rdn in cert.get("subject", ()):
        for name, value in rdn:
            short = {"commonName": "CN", "organizationName": "O"}.get(name, name)
            parts.append("%s=%s" % (short, value))
    return ",".join(parts)


def start(session):
    """Runs the server handshake on the session's socket, which is then replaced by the TLS
    socket. Raises HandshakeFailed (after recording why) when the handshake fails."""
    options = session.scenario["tls_server"]
    if session.inbuf.buffered():
        # Bytes sent after the TLS request but before the handshake were never protected.
        raise ProtocolViolation("unencrypted data after the TLS request")
    raw = session.sock
    try:
        context = _context(options)
    except (OSError, ssl.SSLError) as e:
        session.record("tls_handshake", ok=False, error="server context: %s" % e)
        raise HandshakeFailed("TLS set-up failed: %s" % e)
    tls_sock = context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
    session.sock = tls_sock
    tls_sock.setblocking(False)
    deadline = time.monotonic() + HANDSHAKE_TIMEOUT
    try:
        while True:
            try:
                tls_sock.do_handshake()
                break
            except ssl.SSLWantReadError:
                events = select.POLLIN
            except ssl.SSLWantWriteError:
                events = select.POLLOUT
            if session.server.stopping.is_set() or time.monotonic() > deadline:
                raise HandshakeFailed("handshake not finished")
            poller = select.poll()
            poller.register(tls_sock, events)
            poller.poll(POLL_INTERVAL * 1000)
    except (ssl.SSLError, OSError, HandshakeFailed) as e:
        session.record("tls_handshake", ok=False, error=_error_text(e))
        raise HandshakeFailed("TLS handshake failed: %s" % _error_text(e))
    tls_sock.setblocking(True)
    cert = tls_sock.getpeercert() or {}
    session.record("tls_handshake", ok=True, version=tls_sock.version(),
                   cipher=tls_sock.cipher()[0], client_cert=_subject_text(cert) or None)
    session.tls_active = True
    if options.get("split_writes"):
        session.sock = SplitWriter(tls_sock, options.get("seed", 1))


def _error_text(e):
    if isinstance(e, ssl.SSLError) and e.reason:
        return e.reason
    return str(e) or type(e).__name__


def auth_steps(session):
    """The authentication steps of this session: the TLS options' own under TLS, when
    given, else the scenario's."""
    options = session.scenario.get("tls_server")
    if getattr(session, "tls_active", False) and options and "auth" in options:
        return options["auth"]
    return session.scenario["auth"]


def pending(sock):
    """Decrypted bytes the TLS session holds that a poll on the socket cannot see."""
    pending_bytes = getattr(sock, "pending", None)
    return pending_bytes() if pending_bytes is not None else 0


def close_notify(session):
    """Sends the TLS close notification without waiting for the client's (a server going
    away cleanly); the socket is left for the plain shutdown and close."""
    if not getattr(session, "tls_active", False):
        return
    sock = session.sock
    sock = getattr(sock, "_sock", sock)
    try:
        sock.setblocking(False)
        sock.unwrap()
    except (ssl.SSLError, OSError, ValueError):
        pass
    session.tls_active = False
