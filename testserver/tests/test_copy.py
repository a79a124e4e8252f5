"""COPY from the client: the copy response, the end of the stream by CopyDone and CopyFail,
an error in the middle, and how the data is recorded."""

import hashlib
import unittest

from rawclient import ServerProcess, cstr, fields, i16, i32, msg

SCENARIO = {"statements": [
    {"match": "copy t from stdin", "reply": [{"copy_in": {"columns": [0, 0]}}]},
    {"match": "copy b from stdin", "reply": [{"copy_in": {"format": 1, "columns": [1],
                                                          "record": "full",
                                                          "then": [{"command_complete":
                                                                    "COPY 9"}]}}]},
    {"match": "copy bad from stdin", "reply": [{"copy_in": {
        "error_after_bytes": 10, "error": {"C": "22P02", "M": "invalid input"}}}]},
]}


class CopyTest(unittest.TestCase):
    def setUp(self):
        self.srv = ServerProcess(SCENARIO)
        self.addCleanup(self.srv.close)
        self.c = self.srv.connect()
        self.c.login()

    def test_copy_done_counts_rows_and_records_a_digest(self):
        c = self.c
        c.send(msg("Q", cstr("copy t from stdin")))
        self.assertEqual(("G", b"\0" + i16(2) + i16(0) + i16(0)), c.read())
        data = b"1\tone\n2\ttwo\n" + b"3\t" + b"x" * 100000 + b"\n"
        chunks = [data[:5], data[5:17], data[17:]]
        c.send(b"".join(msg("d", chunk) for chunk in chunks) + msg("c"))
        self.assertEqual([("C", cstr("COPY 3")), ("Z", b"I")], c.read_until("Z"))

        c.send(msg("Q", cstr("copy t from stdin")))
        c.read()
        c.send(msg("d", b"1\n") + msg("f", cstr("user gave up")))
        t, body = c.read()
        self.assertEqual({"S": "ERROR", "C": "57014",
                          "M": "COPY from stdin failed: user gave up"}, fields(body))
        self.assertEqual("Z", c.read()[0])
        c.close()
        self.srv.stop()
        done, failed = self.srv.records("copy_data")
        self.assertEqual({"messages": 3, "bytes": len(data), "lines": 3,
                          "sha256": hashlib.sha256(data).hexdigest(),
                          "head": data[:64].hex(), "outcome": "done"},
                         {k: done[k] for k in ("messages", "bytes", "lines", "sha256", "head",
                                               "outcome")})
        self.assertEqual("failed", failed["outcome"])
        # summary mode records no 'd' message, but the end messages around it
        types = [e["type"] for e in self.srv.records("message")]
        self.assertEqual(["Q", "c", "Q", "f"], types)

    def test_full_recording_binary_copy_and_error_mid_stream(self):
        c = self.c
        c.send(msg("Q", cstr("copy b from stdin")))
        self.assertEqual(("G", b"\1" + i16(1) + i16(1)), c.read())
        c.send(msg("d", b"\0\1") + msg("c"))
        self.assertEqual([("C", cstr("COPY 9")), ("Z", b"I")], c.read_until("Z"))

        c.send(msg("Q", cstr("copy bad from stdin")))
        c.read()
        c.send(msg("d", b"0123456789"))
        t, body = c.read()
        self.assertEqual(("E", "22P02"), (t, fields(body)["C"]))
        c.send(msg("d", b"more") + msg("c"))
        self.assertEqual([("Z", b"I")], c.read_until("Z"))
        c.close()
        self.srv.stop()
        d = [e["body"] for e in self.srv.records("message") if e["type"] == "d"]
        self.assertEqual(["0001"], d)

    def test_copy_started_by_an_extended_execute(self):
        c = self.c
        c.send(msg("P", cstr("") + cstr("copy t from stdin") + i16(0)) +
               msg("B", cstr("") + cstr("") + i16(0) + i16(0) + i16(1) + i16(0)) +
               msg("D", b"P" + cstr("")) + msg("E", cstr("") + i32(0)) + msg("S"))
        self.assertEqual(["1", "2", "n", "G"], [c.read()[0] for _ in range(4)])
        c.send(msg("d", b"a\nb\n") + msg("c") + msg("S"))
        self.assertEqual([("C", cstr("COPY 2")), ("Z", b"I")], c.read_until("Z"))


if __name__ == "__main__":
    unittest.main()
