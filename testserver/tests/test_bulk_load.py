"""COPY LOCAL from the server's side: the verify request and the client's answer, file
requests with data up to the end of batch, WriteFile blocks, standard-input batches, an error
after a batch, the record of each file, and the statement parser of the PostgreSQL mode."""

import hashlib
import os
import struct
import sys
import unittest

from rawclient import ServerProcess, cstr, i16, i32, msg

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from zembra_testserver import bulk_load  # noqa: E402  (the parser only; no server code runs)

SCENARIO = {"statements": [
    {"match": "copy files", "reply": [{"bulk_load": {
        "patterns": ["/d/*.csv"], "exceptions": "/d/exc", "rejected_data": "",
        "write_files": [{"batch": 1, "file": "/d/exc", "text": "bad row\n"}]}}]},
    {"match": "copy stdin", "reply": [{"bulk_load": {"mode": "stdin", "stdin_batches": 2}}]},
    {"match": "copy failing", "reply": [{"bulk_load": {
        "patterns": ["/d/a"], "error_after_batch": {"error": {"C": "22P04", "M": "bad"}}}}]},
]}


def answer(files):
    body = i16(len(files))
    for name, size in files:
        body += cstr(name) + struct.pack("!Q", size)
    return msg("F", body)


class BulkLoadTest(unittest.TestCase):
    def setUp(self):
        self.srv = ServerProcess(SCENARIO)
        self.addCleanup(self.srv.close)
        self.c = self.srv.connect()
        self.c.login()

    def test_files_are_requested_in_order_and_blocks_follow_their_batch(self):
        c = self.c
        c.send(msg("Q", cstr("copy files")))
        self.assertEqual(("F", i16(1) + cstr("/d/*.csv") + cstr("/d/exc") + cstr("")), c.read())
        c.send(answer([("/d/a.csv", 4), ("/d/b.csv", 1 << 63)]))
        self.assertEqual(("H", cstr("/d/a.csv")), c.read())
        c.send(msg("d", b"1\n") + msg("d", b"2\n") + msg("j"))
        self.assertEqual(("J", b""), c.read())
        self.assertEqual(("H", cstr("/d/b.csv")), c.read())
        c.send(msg("d", b"x\n") + msg("j"))
        self.assertEqual([("O", cstr("/d/exc") + i32(8) + b"bad row\n"), ("J", b""), ("c", b""),
                          ("C", cstr("COPY 3")), ("Z", b"I")], c.read_until("Z"))
        c.close()
        self.srv.stop()
        verify = [e for e in self.srv.records("message") if e["type"] == "F"]
        self.assertEqual({"count": 2, "files": [["/d/a.csv", 4], ["/d/b.csv", 1 << 63]]},
                         verify[0]["decoded"])
        files = self.srv.records("bulk_file")
        self.assertEqual([("/d/a.csv", 2, 4, hashlib.sha256(b"1\n2\n").hexdigest(), "done"),
                          ("/d/b.csv", 1, 2, hashlib.sha256(b"x\n").hexdigest(), "done")],
                         [(f["name"], f["messages"], f["bytes"], f["sha256"], f["outcome"])
                          for f in files])

    def test_stdin_batches_end_with_the_clients_end_of_load(self):
        c = self.c
        c.send(msg("Q", cstr("copy stdin")))
        self.assertEqual(("F", i16(0) + cstr("") + cstr("")), c.read())
        c.send(answer([]))
        for data in (b"a\n", b"b\nc\n"):
            self.assertEqual(("G", b"\0" + i16(0)), c.read())
            c.send(msg("d", data) + msg("j"))
            self.assertEqual(("J", b""), c.read())
        c.send(msg("c"))
        self.assertEqual([("C", cstr("COPY 3")), ("Z", b"I")], c.read_until("Z"))

    def test_error_after_a_batch_ends_the_statement_and_an_interrupted_file_is_recorded(self):
        c = self.c
        c.send(msg("Q", cstr("copy failing")))
        c.read()
        c.send(answer([("/d/a", 2)]))
        c.read()
        c.send(msg("d", b"1\n") + msg("j"))
        t, _ = c.read()
        self.assertEqual("E", t)
        self.assertEqual("Z", c.read()[0])
        c.send(msg("Q", cstr("copy failing")))
        c.read()
        c.send(answer([("/d/a", 2)]))
        c.read()
        c.send(msg("d", b"partial"))
        c.close()
        self.srv.stop()
        self.assertEqual(["done", "interrupted"],
                         [f["outcome"] for f in self.srv.records("bulk_file")])

    def test_copy_fail_from_the_client_ends_the_load_wherever_the_server_reads(self):
        c = self.c
        # What the client sends before its CopyFail, each with the number of replies.
        refusals = [
            ("at the verification", "copy files", []),
            ("during a file's data", "copy files",
             [(answer([("/d/a.csv", 4)]), 1), (msg("d", b"1\n"), 0)]),
            ("at the end of a standard-input load", "copy stdin",
             [(answer([]), 1), (msg("j"), 2), (msg("j"), 1)]),
        ]
        for name, query, before in refusals:
            c.send(msg("Q", cstr(query)))
            c.read()
            for m, replies in before:
                c.send(m)
                for _ in range(replies):
                    c.read()
            c.send(msg("f", cstr("not mine")))
            replies = c.read_until("Z")
            self.assertEqual("E", replies[0][0], name)
            self.assertIn(b"M" + cstr("COPY LOCAL failed: not mine"), replies[0][1], name)
            self.assertEqual(("Z", b"I"), replies[-1], name)
        c.close()
        self.srv.stop()
        self.assertEqual(["failed", "done", "done"],
                         [f["outcome"] for f in self.srv.records("bulk_file")])

    def test_unknown_option_is_refused(self):
        with self.assertRaisesRegex(RuntimeError, "unknown bulk_load keys pattern"):
            ServerProcess({"statements": [{"match": "x", "reply": [
                {"bulk_load": {"pattern": []}}]}]}).close()


class StatementParserTest(unittest.TestCase):
    def test_copy_local_statements(self):
        cases = [
            ("COPY t FROM LOCAL '/a/*.csv', 'it''s' DELIMITER ',' EXCEPTIONS '/e' "
             "REJECTED DATA '/r';",
             {"target": "t", "stdin": False, "patterns": ["/a/*.csv", "it's"],
              "exceptions": "/e", "rejected_data": "/r", "options": "DELIMITER ','"}),
            ("copy t (a, b) from local stdin with csv",
             {"target": "t (a, b)", "stdin": True, "patterns": [], "exceptions": "",
              "rejected_data": "", "options": "with csv"}),
            ("COPY t FROM STDIN", None),
            ("select 'COPY t FROM LOCAL ''x'''", None),
        ]
        for text, expected in cases:
            self.assertEqual(expected, bulk_load.parse_copy_local(text), text)


if __name__ == "__main__":
    unittest.main()
