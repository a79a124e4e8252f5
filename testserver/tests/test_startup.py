"""Start-up: negotiation packets, the start-up packet, the reports that follow, the record,
and the process's command-line behaviour."""

import subprocess
import unittest

from rawclient import SERVER, ServerProcess, cstr, fields, msg, startup_packet, u32

TLS_REQUEST = u32(8) + u32(80877103)
LB_REQUEST = u32(8) + u32(80936960)


class StartupTest(unittest.TestCase):
    def server(self, scenario, args=()):
        srv = ServerProcess(scenario, args)
        self.addCleanup(srv.close)
        return srv

    def test_trust_login_sends_reports_key_and_ready_in_order(self):
        srv = self.server({"backend_key": {"pid": 77, "key": 99}})
        c = srv.connect()
        packet = startup_packet("bob", extra=[("database", "db1")])
        c.send(packet)
        expected = (msg("R", u32(0)) +
                    msg("S", cstr("server_version") + cstr("v8.1.0")) +
                    msg("S", cstr("client_encoding") + cstr("UTF8")) +
                    msg("S", cstr("protocol_version") + cstr("196614")) +
                    msg("K", u32(77) + u32(99)) + msg("Z", b"I"))
        self.assertEqual(expected, c.recv_exact(len(expected)))
        c.close()
        srv.stop()
        (startup,) = srv.records("startup")
        self.assertEqual(packet.hex(), startup["hex"])
        self.assertEqual(0x30005, startup["version"])
        self.assertEqual({"protocol_version": 0x30006, "user": "bob", "database": "db1",
                          "client_pid": "4711"}, startup["params"])

    def test_negotiation_answers(self):
        cases = [
            ("tls N then start-up on the same socket", {"tls": "N"}, TLS_REQUEST, b"N", True),
            ("tls E then close", {"tls": "E"}, TLS_REQUEST, b"E", False),
            ("load balance declined", {}, LB_REQUEST, b"N", True),
            ("load balance target", {"load_balance": {"host": "127.0.0.9", "port": 6000}},
             LB_REQUEST, b"Y" + u32(8 + 10) + u32(6000) + b"127.0.0.9\0", False),
        ]
        for name, scenario, request, answer, continues in cases:
            srv = self.server(scenario)
            c = srv.connect()
            c.send(request)
            self.assertEqual(answer, c.recv_exact(len(answer)), name)
            if continues:
                types = [t for t, _ in c.login()]
                self.assertEqual(["R", "S", "S", "S", "K", "Z"], types, name)
            elif answer == b"E":
                self.assertTrue(c.at_eof(), name)
            c.close()

    def test_protocol_version_follows_scenario_or_client(self):
        cases = [("client's parameter", {}, 0x30004, b"196612"),
                 ("scenario override", {"protocol_version": "3.2"}, 0x30006, b"196610")]
        for name, scenario, client_version, reported in cases:
            srv = self.server(scenario)
            c = srv.connect()
            reports = dict(body.rstrip(b"\0").split(b"\0")
                           for t, body in c.login(protocol_version=client_version) if t == "S")
            self.assertEqual(reported, reports[b"protocol_version"], name)
            c.close()

    def test_bad_start_up_packets_get_fatal_errors(self):
        cases = [
            ("major version 2", u32(9) + u32(0x20000) + b"\0", "0A000"),
            ("name without value", u32(14) + u32(0x30005) + b"user\0\0", "08P01"),
        ]
        for name, packet, code in cases:
            srv = self.server({})
            c = srv.connect()
            c.send(packet)
            t, body = c.read()
            self.assertEqual("E", t, name)
            self.assertEqual(("FATAL", code), (fields(body)["S"], fields(body)["C"]), name)
            self.assertTrue(c.at_eof(), name)

    def test_after_auth_replaces_the_default_reports(self):
        srv = self.server({"after_auth": [{"error": {"S": "FATAL", "C": "53300",
                                                      "M": "too many connections"}}]})
        c = srv.connect()
        c.send(startup_packet())
        self.assertEqual("R", c.read()[0])
        t, body = c.read()
        self.assertEqual(("E", "too many connections"), (t, fields(body)["M"]))

    def test_once_exits_after_the_first_session_and_sigterm_exits_cleanly(self):
        srv = self.server({}, ["--once"])
        c = srv.connect()
        c.login()
        c.send(msg("X"))
        c.close()
        self.assertEqual(0, srv.proc.wait(20))
        self.assertEqual("terminate message", srv.records("disconnect")[0]["reason"])

        srv = self.server({})
        self.assertEqual(0, srv.stop())

    def test_bad_scenario_is_refused_at_start(self):
        proc = subprocess.run(["/usr/bin/python3", SERVER,
                               "--script", "/nonexistent.json"], capture_output=True, text=True)
        self.assertEqual(2, proc.returncode)
        srv = None
        with self.assertRaises(RuntimeError):
            srv = ServerProcess({"statements": [{"match": "x", "reply": ["dance"]}]})
        self.assertIsNone(srv)


if __name__ == "__main__":
    unittest.main()
