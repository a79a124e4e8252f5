"""GSSAPI authentication against a real KDC in a temporary realm (testserver/kdc): the token
exchange in requests 7 and 8, the success request, and a refused client principal. The
client side is the Python GSSAPI binding with a ticket from kinit."""

import os
import shutil
import subprocess
import tempfile
import unittest

from rawclient import ServerProcess, fields, i32, msg, startup_packet

KDC_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kdc")
PASSWORD = "Kerb3r0s-pw"

try:
    import gssapi
except ImportError:  # pragma: no cover - the binding is installed where these tests run
    gssapi = None


@unittest.skipIf(gssapi is None or shutil.which("krb5kdc", path=os.environ.get("PATH", "") +
                                                 ":/usr/sbin") is None,
                 "needs python3-gssapi and the MIT KDC")
class GssTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zembra-kdc-")
        subprocess.run([os.path.join(KDC_DIR, "start_kdc.sh"), cls.dir, "alice", PASSWORD],
                       check=True, stdout=subprocess.DEVNULL)
        cls.saved_env = dict(os.environ)
        with open(os.path.join(cls.dir, "env")) as f:
            for line in f:
                name, _, value = line.strip().partition("=")
                os.environ[name] = value
        subprocess.run(["kinit", "alice"], input=PASSWORD + "\n", text=True, check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        os.environ.clear()
        os.environ.update(cls.saved_env)
        subprocess.run([os.path.join(KDC_DIR, "stop_kdc.sh"), cls.dir], check=False)

    def exchange(self, step):
        """Runs the client side; returns (final request code or error fields, server)."""
        server = ServerProcess({"auth": [step]})
        self.addCleanup(server.close)
        client = server.connect()
        client.send(startup_packet("alice"))
        t, body = client.read()
        self.assertEqual((t, body), ("R", i32(7)))
        name = gssapi.Name("zembra@localhost", gssapi.NameType.hostbased_service)
        context = gssapi.SecurityContext(name=name, usage="initiate")
        token = context.step()
        while True:
            client.send(msg("p", token))
            t, body = client.read()
            if t == "E":
                return fields(body), server
            code = int.from_bytes(body[:4], "big", signed=True)
            if code != 8:
                return code, server
            token = context.step(body[4:])
            self.assertTrue(context.complete)
            # The last server token completes the context: nothing more to send.
            self.assertIsNone(token)
            t, body = client.read()
            if t == "E":
                return fields(body), server
            return int.from_bytes(body[:4], "big", signed=True), server

    def test_context_established_then_success(self):
        result, server = self.exchange({"method": "gss", "principal": "alice@ZEMBRA.TEST"})
        self.assertEqual(result, 0)
        server.stop()
        check = server.records("auth_check")[-1]
        self.assertTrue(check["ok"])
        self.assertEqual(check["initiator"], "alice@ZEMBRA.TEST")
        self.assertEqual(check["target"], "zembra/localhost@ZEMBRA.TEST")
        self.assertEqual([r["code"] for r in server.records("auth_request")], [7, 8, 0])

    def test_other_principal_refused(self):
        result, server = self.exchange({"method": "gss", "principal": "bob@ZEMBRA.TEST"})
        self.assertEqual(result["C"], "28000")
        self.assertEqual(result["M"], 'GSSAPI authentication failed for user "alice"')


if __name__ == "__main__":
    unittest.main()
