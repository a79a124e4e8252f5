"""Deliberate misbehaviour: truncated and oversized messages, raw bytes, closing and
stalling at the start-up steps."""

import unittest

from rawclient import ServerProcess, cstr, msg, startup_packet, u32


class MisbehaveTest(unittest.TestCase):
    def server(self, scenario):
        srv = ServerProcess(scenario)
        self.addCleanup(srv.close)
        return srv

    def received_until_close(self, c):
        data = b""
        try:
            while True:
                piece = c.sock.recv(65536)
                if not piece:
                    return data
                data += piece
        except ConnectionResetError:
            return data + b"<reset>"

    def test_reply_misbehaviour_reaches_the_client_byte_for_byte(self):
        cases = [
            ("truncated message", [{"truncated": {"action": {"command_complete": "SELECT 1"},
                                                  "keep": 7}}],
             msg("C", cstr("SELECT 1"))[:7]),
            ("oversized length", [{"oversized": {"type": "C", "length": 30001, "fill": 2}},
                                  "close"], b"C" + u32(30001) + b"xx"),
            ("length word that disagrees", [{"message": {"type": "C", "text": "SELECT",
                                                         "length": 5}}, "close"],
             b"C" + u32(5) + b"SELECT\0"),
            ("raw bytes", [{"raw": "5a0000000549"}, "close"], msg("Z", b"I")),
            ("reset", [{"close": "reset"}], b"<reset>"),
        ]
        for name, reply, expected in cases:
            srv = self.server({"statements": [{"match": "go", "reply": reply}]})
            c = srv.connect()
            c.login()
            c.send(msg("Q", cstr("go")))
            self.assertEqual(expected, self.received_until_close(c), name)

    def test_start_up_faults(self):
        cases = [
            ("garbage on accept, then close", {"accept": [{"raw": "deadbeef"}, "close"]},
             bytes.fromhex("deadbeef")),
            ("close after the start-up packet", {"startup": ["close"]}, b""),
            ("close after authentication", {"auth_ok": ["close"]}, msg("R", u32(0))),
        ]
        for name, faults, expected in cases:
            srv = self.server({"faults": faults})
            c = srv.connect()
            c.send(startup_packet())
            self.assertEqual(expected, self.received_until_close(c), name)

    def test_stall_before_ready_records_what_the_client_sends(self):
        srv = self.server({"faults": {"ready": ["stall"]}})
        c = srv.connect()
        c.send(startup_packet())
        self.assertEqual(["R", "S", "S", "S", "K"], [c.read()[0] for _ in range(5)])
        c.send(msg("X"))
        c.close()
        srv.stop()
        last = srv.records("message")[-1]
        self.assertEqual(("X", "stall"), (last["type"], last["during"]))


if __name__ == "__main__":
    unittest.main()
