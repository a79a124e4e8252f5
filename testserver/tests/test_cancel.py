"""Cancel requests: matched by process id and key against the running sessions."""

import unittest

from rawclient import ServerProcess, cstr, fields, msg, u32

SCENARIO = {
    "backend_key": {"pid": 1000, "key": 5000, "per_connection": True},
    "statements": [
        {"match": "select wait", "reply": [{"wait_for_cancel": {}},
                                           {"command_complete": "SELECT 0"}]},
        {"match": "select brief", "reply": [{"wait_for_cancel": {"timeout": 0}},
                                            {"command_complete": "SELECT 1"}]},
    ],
}


def cancel_packet(pid, key):
    return u32(16) + u32(80877102) + u32(pid) + u32(key)


class CancelTest(unittest.TestCase):
    def setUp(self):
        self.srv = ServerProcess(SCENARIO)
        self.addCleanup(self.srv.close)

    def key_of(self, client):
        (body,) = [b for t, b in client.login() if t == "K"]
        return int.from_bytes(body[:4], "big"), int.from_bytes(body[4:], "big")

    def send_cancel(self, pid, key):
        other = self.srv.connect()
        other.send(cancel_packet(pid, key))
        self.assertTrue(other.at_eof())   # the server closes after reading the request

    def test_cancel_ends_the_waiting_statement_of_its_own_session_only(self):
        first, second = self.srv.connect(), self.srv.connect()
        pid1, key1 = self.key_of(first)
        pid2, key2 = self.key_of(second)
        self.assertEqual([(1000, 5000), (1001, 5001)], sorted([(pid1, key1), (pid2, key2)]))

        self.send_cancel(pid1, key1 + 1)          # wrong key: nobody is cancelled
        self.assertEqual(("C", cstr("SELECT 1")), first.query("select brief")[0])

        first.send(msg("Q", cstr("select wait")))
        self.send_cancel(pid1, key1)
        t, body = first.read()
        self.assertEqual({"S": "ERROR", "C": "57014",
                          "M": "canceling statement due to user request"}, fields(body))
        self.assertEqual(("Z", b"I"), first.read())
        self.assertEqual(("C", cstr("SELECT 1")), second.query("select brief")[0])

        self.srv.stop()
        requests = [(e["pid"], e["key"], e["matched"]) for e in self.srv.records("cancel_request")]
        self.assertEqual([(pid1, key1 + 1, False), (pid1, key1, True)], requests)
        self.assertEqual(cancel_packet(pid1, key1).hex(),
                         self.srv.records("cancel_request")[1]["hex"])


if __name__ == "__main__":
    unittest.main()
