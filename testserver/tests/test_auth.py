"""Authentication: each method's request layout and the server's check of the answer, with
the expected answers computed here independently of the server."""

import ctypes
import hashlib
import unittest

from rawclient import ServerProcess, cstr, fields, msg, startup_packet, u32


def libcrypt(password, salt):
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return lib.crypt(password.encode(), salt.encode()).decode()


def md5_answer(password, user, salt):
    stored = hashlib.md5(password.encode() + user.encode()).hexdigest()
    return "md5" + hashlib.md5(stored.encode() + salt).hexdigest()


def sha512_answer(password, user_salt, salt):
    stored = hashlib.sha512(password.encode() + user_salt).hexdigest()
    return "sha512" + hashlib.sha512(stored.encode() + salt).hexdigest()


SALT = bytes.fromhex("00ff1020")
USER_SALT = b"u\0s4"


def salted_payload(salt, user_salt):
    return salt + u32(len(user_salt)) + user_salt


# name, auth step, request code, request payload, correct answer text
CASES = [
    ("clear text", {"method": "password", "password": "s3cret"}, 3, b"", "s3cret"),
    ("empty clear text", {"method": "password", "password": ""}, 3, b"", ""),
    ("crypt", {"method": "crypt", "password": "s3cret", "salt": "xY"}, 4, b"xY",
     libcrypt("s3cret", "xY")),
    ("md5", {"method": "md5", "password": "s3cret", "salt": SALT.hex(),
             "user_salt": USER_SALT.hex()},
     5, salted_payload(SALT, USER_SALT), md5_answer("s3cret", "alice", SALT)),
    ("md5 alternative code", {"method": "md5", "password": "s3cret", "salt": SALT.hex(),
                              "user_salt": USER_SALT.hex(), "code": 65541},
     65541, salted_payload(SALT, USER_SALT), md5_answer("s3cret", "alice", SALT)),
    ("md5 from stored form", {"method": "md5", "salt": SALT.hex(), "user_salt": "01",
                              "stored": "md5" + hashlib.md5(b"pwalice").hexdigest()},
     5, salted_payload(SALT, b"\1"), md5_answer("pw", "alice", SALT)),
    ("sha512", {"method": "sha512", "password": "s3cret", "salt": SALT.hex(),
                "user_salt": USER_SALT.hex()},
     65536, salted_payload(SALT, USER_SALT), sha512_answer("s3cret", USER_SALT, SALT)),
    ("sha512 alternative code", {"method": "sha512", "password": "s3cret", "code": 66048,
                                 "salt": SALT.hex(), "user_salt": USER_SALT.hex()},
     66048, salted_payload(SALT, USER_SALT), sha512_answer("s3cret", USER_SALT, SALT)),
]


class AuthTest(unittest.TestCase):
    def server(self, scenario):
        srv = ServerProcess(scenario)
        self.addCleanup(srv.close)
        return srv

    def start(self, srv, **kw):
        c = srv.connect()
        c.send(startup_packet("alice", **kw))
        return c

    def test_each_method_accepts_the_right_answer_and_refuses_a_wrong_one(self):
        for name, step, code, payload, answer in CASES:
            srv = self.server({"auth": step})
            for attempt, sent in (("right", answer), ("wrong", answer + "x")):
                c = self.start(srv)
                self.assertEqual(msg("R", u32(code) + payload), c.read_raw(), name)
                c.send(msg("p", cstr(sent)))
                t, body = c.read()
                if attempt == "right":
                    self.assertEqual(("R", u32(0)), (t, body), name)
                    self.assertEqual("Z", c.read_until("Z")[-1][0], name)
                else:
                    self.assertEqual("E", t, name)
                    self.assertEqual({"S": "FATAL", "C": "28P01", "M": 'password '
                                      'authentication failed for user "alice"'},
                                     fields(body), name)
                    self.assertTrue(c.at_eof(), name)
                c.close()
            srv.stop()
            checks = [e["ok"] for e in srv.records("auth_check")]
            self.assertEqual([True, False], checks, name)
            sent = [e["body"] for e in srv.records("message") if e["type"] == "p"]
            self.assertEqual(cstr(answer).hex(), sent[0], name)

    def test_expired_password_checks_the_new_password_form(self):
        policy = [20, 4, 1, 0, 0, 1, 0]
        # hash method 65536 gives the SHA-512 form from 3.5 on, the MD5 form up to 3.4
        cases = [("3.5 sha512 form", 0x30005,
                  "sha512" + hashlib.sha512(b"N3wpass" + USER_SALT).hexdigest()),
                 ("3.4 md5 form", 0x30004, "md5" + hashlib.md5(b"N3wpassalice").hexdigest())]
        for name, version, stored in cases:
            srv = self.server({"auth": [
                {"method": "expired", "hash_method": 65536, "policy": policy,
                 "user_salt": USER_SALT.hex(), "new_password": "N3wpass"},
                {"method": "changed"}]})
            c = self.start(srv, version=version)
            expected = u32(9) + u32(65536) + u32(7) + b"".join(u32(v) for v in policy) + \
                u32(len(USER_SALT)) + USER_SALT
            self.assertEqual(("R", expected), c.read(), name)
            c.send(msg("n", cstr(stored)))
            self.assertEqual(("R", u32(10)), c.read(), name)
            self.assertEqual(("R", u32(0)), c.read(), name)

    def test_unknown_user_and_hooks_mid_authentication(self):
        srv = self.server({"auth": {"method": "password", "password": "x", "user": "bob"}})
        t, body = self.start(srv).read()
        self.assertEqual(("E", "28000"), (t, fields(body)["C"]))

        srv = self.server({"auth": {"method": "md5", "password": "x",
                                    "after_request": ["close"]}})
        c = self.start(srv)
        self.assertEqual("R", c.read()[0])
        self.assertTrue(c.at_eof())

        srv = self.server({"auth": [{"method": "code", "code": 12}, "stall"]})
        c = self.start(srv)
        self.assertEqual(("R", u32(12)), c.read())
        c.send(msg("p", cstr("ignored")))
        c.close()
        srv.stop()
        self.assertEqual("stall", srv.records("message")[-1]["during"])


if __name__ == "__main__":
    unittest.main()
