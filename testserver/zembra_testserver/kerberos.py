"""Kerberos authentication, server side: the GSSAPI exchange (request 7, then request 8 with
each server token; the client answers every step with a 'p' message holding its token) and
the Kerberos 5 application exchange (request 2, after which the client runs krb5_sendauth
directly on the socket; krb5_server_helper answers it with krb5_recvauth).

Both use the process environment for the Kerberos files: KRB5_CONFIG and KRB5_KTNAME (the
service keytab). ZEMBRA_KRB5_HELPER names the helper binary."""

import os
import subprocess

from . import codec


def gss_step(session, step, send_request, read_answer):
    """Accepts one GSSAPI security context. Step options: `principal` (the client principal
    that must authenticate, else FATAL 28000)."""
    import gssapi  # only Kerberos scenarios need the binding

    send_request(session, step, step.get("code", codec.AUTH_GSS), b"")
    context = gssapi.SecurityContext(usage="accept")
    while True:
        token = read_answer(session, step, "p")
        try:
            reply = context.step(token)
        except gssapi.exceptions.GSSError as e:
            session.record("auth_check", method="gss", ok=False, error=str(e))
            session.fatal("28000", "accepting GSS security context failed", "gss failed")
        if reply:
            send_request(session, step, codec.AUTH_GSS_CONTINUE, bytes(reply))
        if context.complete:
            break
    initiator = str(context.initiator_name)
    expected = step.get("principal")
    ok = expected is None or expected == initiator
    session.record("auth_check", method="gss", ok=ok, initiator=initiator,
                   target=str(context.target_name),
                   mutual=bool(context.actual_flags & gssapi.RequirementFlag.mutual_authentication),
                   delegated=context.delegated_creds is not None)
    if not ok:
        session.fatal("28000", 'GSSAPI authentication failed for user "%s"' % session.user,
                      "gss failed")


def krb5_step(session, step, send_request):
    """Request 2, then krb5_recvauth on this session's socket. Step options: `principal`
    (expected client principal) and `app_version` (the application version the helper
    expects; another value than the client's makes it refuse the exchange)."""
    helper = os.environ.get("ZEMBRA_KRB5_HELPER")
    if not helper:
        raise RuntimeError("ZEMBRA_KRB5_HELPER does not name the krb5_server_helper binary")
    send_request(session, step, step.get("code", codec.AUTH_KERBEROS5), b"")
    session.flush()
    if session.inbuf.buffered():
        raise RuntimeError("client input already buffered before the Kerberos 5 exchange")
    fd = session.sock.fileno()
    args = [helper, str(fd)] + ([step["app_version"]] if "app_version" in step else [])
    done = subprocess.run(args, pass_fds=[fd], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)
    line = done.stdout.decode("utf-8", "replace").strip()
    if done.returncode != 0 or not line.startswith("CLIENT "):
        session.record("auth_check", method="krb5", ok=False, error=line or done.stderr.decode())
        session.fatal("28000", "Kerberos 5 authentication failed", "krb5 failed")
    words = line.split()
    initiator, target = words[1], words[3]
    expected = step.get("principal")
    ok = expected is None or expected == initiator
    session.record("auth_check", method="krb5", ok=ok, initiator=initiator, target=target)
    if not ok:
        session.fatal("28000", 'Kerberos 5 authentication failed for user "%s"' % session.user,
                      "krb5 failed")
