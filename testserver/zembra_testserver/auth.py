"""Authentication exchange, server side: sends each scripted request, reads the client's
answer and checks it against the hash the server computes itself. A failed check ends the
session with a FATAL error report, as a real server would."""

import struct

from . import codec
from . import kerberos
from . import passwords
from . import script

DEFAULT_CODES = {"password": codec.AUTH_CLEARTEXT, "crypt": codec.AUTH_CRYPT,
                 "md5": codec.AUTH_MD5, "sha512": codec.AUTH_SHA512,
                 "expired": codec.AUTH_PASSWORD_EXPIRED,
                 "changed": codec.AUTH_PASSWORD_CHANGED,
                 "grace": codec.AUTH_PASSWORD_GRACE, "ok": codec.AUTH_OK}


def authenticate(session, steps):
    """Runs the steps in order; sends the final success request unless a step did."""
    ok_sent = False
    for step in steps:
        if "method" not in step:
            session.perform([step])
            continue
        session.perform(step["before"])
        method = step["method"]
        _check_user(session, step)
        if method == "trust":
            continue
        if method in ("password", "crypt", "md5", "sha512"):
            _password_step(session, step)
        elif method == "expired":
            _expired_step(session, step)
        elif method == "gss":
            kerberos.gss_step(session, step, _send_request, _read_answer)
        elif method == "krb5":
            kerberos.krb5_step(session, step, _send_request)
        elif method == "code":
            _raw_step(session, step)
        else:
            _send_request(session, step, step.get("code", DEFAULT_CODES[method]), b"")
            if method == "ok":
                ok_sent = True
    if not ok_sent:
        session.send(codec.auth_request(codec.AUTH_OK))
        session.record("auth_request", code=codec.AUTH_OK, method="ok")


def _check_user(session, step):
    expected = step.get("user")
    if expected is not None and expected != session.user:
        session.fatal("28000", 'role "%s" does not exist' % session.user, "unknown user")


def _send_request(session, step, code, payload):
    # Not flushed here: the session flushes before it waits for input, so requests that
    # need no answer (and the success request) share one write with what follows.
    session.send(codec.auth_request(code, payload))
    session.record("auth_request", code=code, method=step["method"], payload=payload.hex())
    session.perform(step["after_request"])


def _read_answer(session, step, expected_type):
    type_char, length, body, decoded = session.read_recorded_message(during="auth")
    session.perform(step["after_response"])
    if type_char != expected_type:
        session.fatal("08P01", "expected password response, got message type %d"
                      % ord(type_char), "protocol violation")
    return body


def _fail_password(session, step):
    fields = step.get("error")
    if fields is not None:
        session.fail(script.report_fields(fields, "FATAL"), "password check failed")
    session.fatal("28P01", 'password authentication failed for user "%s"' % session.user,
                  "password check failed")


def expected_answer(step, user):
    """(request code, payload, expected answer text or None for any) of a password step."""
    method = step["method"]
    code = step.get("code", DEFAULT_CODES[method])
    password = step.get("password")
    if method == "password":
        return code, b"", password
    if method == "crypt":
        salt = step.get("salt", script.DEFAULT_CRYPT_SALT)
        answer = None if password is None else passwords.crypt_response(password, salt)
        return code, salt.encode("ascii"), answer
    salt = script.hex_or_text(step.get("salt"), script.DEFAULT_SALT)
    user_salt = script.hex_or_text(step.get("user_salt"), script.DEFAULT_USER_SALT)
    payload = codec.salted_auth_payload(salt, user_salt)
    stored = step.get("stored")
    if method == "md5":
        if stored is None and password is not None:
            stored = passwords.md5_stored(password, user)
        answer = None if stored is None else passwords.md5_response(stored, salt)
    else:
        if stored is None and password is not None:
            stored = passwords.sha512_stored(password, user_salt)
        answer = None if stored is None else passwords.sha512_response(stored, salt)
    return code, payload, answer


def _password_step(session, step):
    code, payload, answer = expected_answer(step, session.user)
    _send_request(session, step, code, payload)
    body = _read_answer(session, step, "p")
    ok = answer is None or body == answer.encode("utf-8") + b"\0"
    session.record("auth_check", method=step["method"], ok=ok)
    if not ok:
        _fail_password(session, step)


def new_password_stored_form(step, user, requested_version):
    """Form in which the client must send a new password after an expiry request."""
    method = step.get("hash_method", codec.AUTH_SHA512)
    password = step["new_password"]
    if method == 0:
        return password
    if method in (codec.AUTH_MD5, codec.AUTH_MD5_ALT) or requested_version <= codec.PROTOCOL_3_4:
        return passwords.md5_stored(password, user)
    user_salt = script.hex_or_text(step.get("user_salt"), script.DEFAULT_USER_SALT)
    return passwords.sha512_stored(password, user_salt)


def _expired_step(session, step):
    """Request 9: int32 hash method, int32 policy count, the policy values, int32 user salt
    length, user salt; the client answers with 'n' carrying the new password's stored form."""
    policy = step.get("policy", [])
    user_salt = script.hex_or_text(step.get("user_salt"), script.DEFAULT_USER_SALT)
    payload = struct.pack("!ii", step.get("hash_method", codec.AUTH_SHA512), len(policy))
    payload += b"".join(struct.pack("!i", v) for v in policy)
    payload += struct.pack("!i", step.get("user_salt_length", len(user_salt))) + user_salt
    _send_request(session, step, step.get("code", codec.AUTH_PASSWORD_EXPIRED), payload)
    if not step.get("expect_reply", True):
        return
    body = _read_answer(session, step, "n")
    if "new_password" in step:
        expected = new_password_stored_form(step, session.user, session.startup_version)
        ok = body == expected.encode("utf-8") + b"\0"
        session.record("auth_check", method="expired", ok=ok)
        if not ok:
            _fail_password(session, step)


def _raw_step(session, step):
    """Any request code with a hex payload; reads one answer when expect_reply names its
    type."""
    payload = script.hex_or_text(step.get("payload"), b"")
    _send_request(session, step, step["code"], payload)
    if step.get("expect_reply"):
        _read_answer(session, step, step["expect_reply"])
