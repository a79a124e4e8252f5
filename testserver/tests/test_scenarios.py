"""The shipped example scenarios, a scenario with its own Python backend, and listening on
two loopback addresses."""

import glob
import os
import subprocess
import unittest

from rawclient import SERVER, ServerProcess, cstr, i16, i32, msg

SCENARIOS = os.path.join(os.path.dirname(SERVER), "scenarios")


class ScenarioTest(unittest.TestCase):
    def test_every_example_scenario_is_valid(self):
        paths = sorted(glob.glob(os.path.join(SCENARIOS, "*.json")) +
                       glob.glob(os.path.join(SCENARIOS, "*.py")))
        self.assertTrue(paths)
        for path in paths:
            proc = subprocess.run(["/usr/bin/python3", SERVER, "--check", "--script", path],
                                  capture_output=True, text=True)
            self.assertEqual((0, ""), (proc.returncode, proc.stderr), path)

    def test_python_backend_answers_simple_and_extended_queries(self):
        srv = ServerProcess(os.path.join(SCENARIOS, "counting_backend.py"))
        self.addCleanup(srv.close)
        c = srv.connect()
        c.login()
        self.assertEqual(("D", i16(1) + i32(1) + b"1"), c.query("count")[1])
        c.send(msg("P", cstr("") + cstr("count") + i16(0)) +
               msg("B", cstr("") + cstr("") + i16(0) + i16(0) + i16(1) + i16(0)) +
               msg("E", cstr("") + i32(0)) + msg("S"))
        answer = c.read_until("Z")
        self.assertEqual(["1", "2", "D", "C", "Z"], [t for t, _ in answer])
        self.assertEqual(i16(1) + i32(1) + b"2", answer[2][1])

    def test_listens_on_two_addresses_with_one_port(self):
        srv = ServerProcess({}, ["--host", "127.0.0.1", "--host", "127.0.0.2"])
        self.addCleanup(srv.close)
        for host in ("127.0.0.1", "127.0.0.2"):
            c = srv.connect(host)
            self.assertEqual("Z", c.login()[-1][0], host)
        srv.stop()
        self.assertEqual(["127.0.0.1", "127.0.0.2"],
                         [e["local"].split(":")[0] for e in srv.records("connect")])


if __name__ == "__main__":
    unittest.main()
