"""TLS: the answer 'S' followed by a real server handshake with the scenario's certificate,
client certificates asked for or required, authentication steps of their own under TLS,
writes split at random sizes, the close notification, a reset in the middle of a COPY,
and the scenario checks of the "tls" object."""

import hashlib
import os
import socket
import ssl
import subprocess
import tempfile
import unittest

from certs import Pki
from rawclient import SERVER, IO_TIMEOUT, RawClient, ServerProcess, cstr, fields, msg, \
    startup_packet, u32

TLS_REQUEST = u32(8) + u32(80877103)
pki = None
pki_dir = None


def setUpModule():
    global pki, pki_dir
    pki_dir = tempfile.TemporaryDirectory()
    pki = Pki(pki_dir.name)
    pki.make_ca("ca", "Zembra Test CA")
    pki.make_ca("other_ca", "Another CA")
    pki.issue("server", "ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1,IP:::1")
    pki.issue("alice", "ca", "/CN=alice")
    pki.issue("stranger", "other_ca", "/CN=stranger")


def tearDownModule():
    pki_dir.cleanup()


def tls_options(**extra):
    return dict({"answer": "S", "cert": pki.crt("server"), "key": pki.key("server")}, **extra)


def client_context(cert=None, version=None):
    context = ssl.create_default_context(cafile=pki.crt("ca"))
    if cert:
        context.load_cert_chain(pki.crt(cert), pki.key(cert))
    if version == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    return context


class TlsTest(unittest.TestCase):
    def server(self, scenario):
        srv = ServerProcess(scenario)
        self.addCleanup(srv.close)
        return srv

    def tls_client(self, srv, cert=None, version=None):
        """A client that asked for TLS, got 'S' and finished its handshake."""
        c = srv.connect()
        c.send(TLS_REQUEST)
        self.assertEqual(b"S", c.recv_exact(1))
        c.sock = client_context(cert, version).wrap_socket(c.sock, server_hostname="localhost")
        return c

    def test_login_and_query_over_tls(self):
        srv = self.server({"tls": tls_options(),
                           "statements": [{"match": "select 1", "columns": ["v"], "rows": [[1]]}]})
        c = self.tls_client(srv)
        self.assertEqual("TLSv1.3", c.sock.version())
        self.assertEqual(["R", "S", "S", "S", "K", "Z"], [t for t, _ in c.login()])
        self.assertEqual(["T", "D", "C", "Z"], [t for t, _ in c.query("select 1")])
        c.close()
        srv.stop()
        (request,) = srv.records("tls_request")
        self.assertEqual(("0000000804d2162f", "S"), (request["hex"], request["answer"]))
        (handshake,) = srv.records("tls_handshake")
        self.assertEqual((True, "TLSv1.3", None),
                         (handshake["ok"], handshake["version"], handshake["client_cert"]))
        events = [e["event"] for e in srv.records()]
        self.assertEqual(["connect", "tls_request", "tls_handshake", "startup"], events[:4])

    def test_client_certificates(self):
        cases = [
            # name, tls options, client certificate, TLS version, handshake ok, subject
            ("asked for, none given", {"ca": pki.crt("ca")}, None, None, True, None),
            ("asked for and given", {"ca": pki.crt("ca")}, "alice", None, True, "CN=alice"),
            ("required and given", {"ca": pki.crt("ca"), "require_client_cert": True},
             "alice", None, True, "CN=alice"),
            ("required, none given (TLS 1.2)",
             {"ca": pki.crt("ca"), "require_client_cert": True}, None, "1.2", False, None),
            ("required, none given (TLS 1.3)",
             {"ca": pki.crt("ca"), "require_client_cert": True}, None, None, False, None),
            ("required, another CA's", {"ca": pki.crt("ca"), "require_client_cert": True},
             "stranger", None, False, None),
        ]
        for name, options, cert, version, ok, subject in cases:
            srv = self.server({"tls": tls_options(**options)})
            c = srv.connect()
            c.send(TLS_REQUEST)
            self.assertEqual(b"S", c.recv_exact(1), name)
            try:
                c.sock = client_context(cert, version).wrap_socket(
                    c.sock, server_hostname="localhost")
                # Under TLS 1.3 the server judges the client's certificate after the client
                # has finished: the refusal shows when the client reads.
                types = [t for t, _ in c.login()]
                logged_in = types[-1] == "Z"
            except (ssl.SSLError, OSError, EOFError):
                logged_in = False
            self.assertEqual(ok, logged_in, name)
            c.close()
            srv.stop()
            (handshake,) = srv.records("tls_handshake")
            self.assertEqual(ok, handshake["ok"], name)
            if ok:
                self.assertEqual(subject, handshake["client_cert"], name)
            else:
                self.assertTrue(handshake["error"], name)
                self.assertEqual([], srv.records("startup"), name)

    def test_authentication_under_tls_has_its_own_steps(self):
        srv = self.server({"auth": {"method": "password", "password": "plain-pw"},
                           "tls": tls_options(auth="trust")})
        c = self.tls_client(srv)
        self.assertEqual(["R", "S", "S", "S", "K", "Z"], [t for t, _ in c.login()])
        c.close()
        plain = srv.connect()
        plain.send(startup_packet("alice"))
        self.assertEqual(("R", u32(3)), plain.read())
        plain.close()
        srv.stop()
        self.assertEqual([(1, 0), (2, 3)],
                         [(e["conn"], e["code"]) for e in srv.records("auth_request")])

    def test_split_writes_deliver_every_byte(self):
        rows = [["%05d" % i + "x" * (i % 300)] for i in range(3000)]
        srv = self.server({"tls": tls_options(split_writes=True, seed=7),
                           "statements": [{"match": "big", "columns": ["v"], "rows": rows}]})
        c = self.tls_client(srv)
        c.login()
        answer = c.query("big")
        values = [body[6:].decode() for t, body in answer if t == "D"]
        self.assertEqual([r[0] for r in rows], values)
        self.assertEqual(("C", cstr("SELECT 3000")), answer[-2])

    def test_close_sends_the_close_notification(self):
        srv = self.server({"tls": tls_options(),
                           "statements": [{"match": "bye", "reply": ["close"]}]})
        c = self.tls_client(srv)
        c.login()
        c.send(msg("Q", cstr("bye")))
        # A clean TLS end of stream: recv returns nothing instead of raising.
        self.assertEqual(b"", c.sock.recv(100))

    def test_reset_in_the_middle_of_a_copy(self):
        srv = self.server({"tls": tls_options(), "statements": [
            {"match": "copy t from stdin", "reply": [{"copy_in": {"reset_after_bytes": 5000}}]}]})
        c = self.tls_client(srv)
        c.login()
        c.send(msg("Q", cstr("copy t from stdin")))
        self.assertEqual("G", c.read()[0])
        data = b"row\n" * 1000
        with self.assertRaises(OSError):
            for _ in range(1000):
                c.send(msg("d", data))
            c.read()
        srv.stop()
        (copy,) = srv.records("copy_data")
        self.assertEqual("reset", copy["outcome"])
        self.assertGreaterEqual(copy["bytes"], 5000)
        self.assertEqual(hashlib.sha256(data * (copy["bytes"] // len(data))).hexdigest(),
                         copy["sha256"])
        self.assertEqual("reset by script", srv.records("disconnect")[0]["reason"])

    def test_unencrypted_bytes_after_the_request_are_refused(self):
        srv = self.server({"tls": tls_options()})
        c = srv.connect()
        c.send(TLS_REQUEST + startup_packet("alice"))
        self.assertEqual(b"S", c.recv_exact(1))
        t, body = c.read()
        self.assertEqual(("E", "08P01"), (t, fields(body)["C"]))
        c.close()
        srv.stop()
        self.assertEqual([], srv.records("startup"))
        self.assertEqual([], srv.records("tls_handshake"))

    def test_handshake_failure_is_recorded(self):
        srv = self.server({"tls": tls_options()})
        c = srv.connect()
        c.send(TLS_REQUEST)
        self.assertEqual(b"S", c.recv_exact(1))
        strict = ssl.create_default_context(cafile=pki.crt("other_ca"))
        with self.assertRaises(ssl.SSLCertVerificationError):
            strict.wrap_socket(c.sock, server_hostname="localhost")
        c.close()
        srv.stop()
        (handshake,) = srv.records("tls_handshake")
        self.assertFalse(handshake["ok"])
        self.assertEqual([], srv.records("startup"))
        self.assertTrue(srv.records("disconnect")[0]["reason"].startswith(
            "TLS handshake failed"))

    def test_scenario_checks(self):
        cases = [
            ("S without certificate", "S", "needs"),
            ("no key", {"answer": "S", "cert": "x.crt"}, '"key"'),
            ("unknown key", dict(tls_options(), colour="red"), "unknown tls keys: colour"),
            ("required without ca", tls_options(require_client_cert=True), '"ca"'),
            ("bad version", tls_options(version="1.1"), '"version"'),
        ]
        with tempfile.TemporaryDirectory() as d:
            for name, tls, text in cases:
                path = os.path.join(d, "s.json")
                with open(path, "w") as f:
                    import json
                    json.dump({"tls": tls}, f)
                done = subprocess.run(["/usr/bin/python3", SERVER, "--script", path, "--check"],
                                      capture_output=True, text=True, timeout=IO_TIMEOUT)
                self.assertEqual(2, done.returncode, name)
                self.assertIn(text, done.stderr, name)
        srv = self.server({"tls": {"answer": "N", "cert": "unused"}})
        c = srv.connect()
        c.send(TLS_REQUEST)
        self.assertEqual(b"N", c.recv_exact(1))


if __name__ == "__main__":
    unittest.main()
