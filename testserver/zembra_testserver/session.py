"""One client connection: negotiation packets, start-up packet, authentication, then the
simple and extended query exchanges and COPY, answering from the backend and carrying out
the scenario's reply actions. Every client message is recorded before it is answered."""

import select
import socket
import struct
import sys
import time
import traceback

from . import auth
from . import bulk_load
from . import codec
from . import script
from . import tls
from .codec import ProtocolViolation
from .tally import DataTally

CANCELED_MESSAGE = "canceling statement due to user request"
POLL_INTERVAL = 0.1
SEND_THRESHOLD = 256 * 1024
CLOSE_GRACE = 2.0


class SessionEnded(Exception):
    """The session is over; the reason goes into the record."""


class Portal:
    def __init__(self, statement, values, formats):
        self.statement = statement
        self.values = values
        self.formats = formats


class Session:
    def __init__(self, server, sock, conn_id, peer):
        self.server = server
        self.scenario = server.scenario
        self.backend = server.backend
        self.recorder = server.recorder
        self.sock = sock
        self.conn_id = conn_id
        self.peer = peer
        self.inbuf = codec.InputBuffer()
        self.out = bytearray()
        self.capturing = False
        self.suppress_ready = False
        self.got_startup = False
        self.tls_active = False   # the socket is a TLS session
        self.started = False      # the backend's session_started was called
        self.startup_version = 0
        self.startup_params = {}
        self.user = ""
        self.protocol_version = codec.NEWEST_PROTOCOL
        self.transaction_status = self.scenario["transaction_status"]
        self.statements = {}
        self.portals = {}
        self.skip_till_sync = False
        self.cancel_requested = server.new_cancel_flag()
        key = self.scenario["backend_key"]
        step = conn_id - 1 if key["per_connection"] else 0
        self.pid = key["pid"] + step
        self.key = key["key"] + step

    # -- I/O -----------------------------------------------------------------------------

    def record(self, event, **fields):
        self.recorder.write(self.conn_id, event, **fields)

    def send(self, data):
        self.out += data
        if len(self.out) >= SEND_THRESHOLD and not self.capturing:
            self.flush()

    def flush(self):
        view = memoryview(self.out)
        sent = 0
        try:
            while sent < len(view):
                if not self._wait(select.POLLOUT, POLL_INTERVAL):
                    if self.server.stopping.is_set():
                        raise SessionEnded("server stopping")
                    continue
                sent += self.sock.send(view[sent:])
        finally:
            view.release()
            del self.out[:sent]

    def _wait(self, events, timeout):
        """True when the socket is ready for events (or has failed) within timeout. poll,
        not select, so that descriptors above 1023 work with many connections."""
        if events & select.POLLIN and tls.pending(self.sock):
            return True
        poller = select.poll()
        poller.register(self.sock, events)
        return bool(poller.poll(timeout * 1000))

    def _receive(self, timeout):
        """Reads what the socket has within timeout; False when the client closed."""
        if not self._wait(select.POLLIN, timeout):
            return True
        data = self.sock.recv(1 << 20)
        if not data:
            return False
        self.inbuf.feed(data)
        return True

    def fill(self):
        """Waits for more input; ends the session on end of file or server stop."""
        self.flush()
        while True:
            before = self.inbuf.buffered()
            if not self._receive(POLL_INTERVAL):
                raise SessionEnded("client closed the connection")
            if self.inbuf.buffered() > before:
                return
            if self.server.stopping.is_set():
                raise SessionEnded("server stopping")

    def next_packet(self):
        while True:
            packet = self.inbuf.untyped_packet()
            if packet is not None:
                return packet
            self.fill()

    def next_message(self):
        while True:
            msg = self.inbuf.typed_message()
            if msg is not None:
                return msg
            self.fill()

    def read_recorded_message(self, **extra):
        """Next typed message, recorded with its decoded fields."""
        type_char, length, body = self.next_message()
        return (type_char, length, body,
                self.record_message(type_char, length, body, **extra))

    def record_message(self, type_char, length, body, **extra):
        """Records a client message; returns its decoded fields (None for an unknown
        type), or raises ProtocolViolation after recording a malformed one."""
        try:
            decoded = codec.parse_client_message(type_char, body)
            problem = None
        except ProtocolViolation as e:
            decoded, problem = None, str(e)
        fields = {"decoded": decoded} if decoded else {}
        if problem:
            fields["invalid"] = problem
        fields.update(extra)
        self.record("message", type=type_char, length=length, body=body.hex(), **fields)
        if problem:
            raise ProtocolViolation(problem)
        return decoded

    def pause(self, seconds):
        self.flush()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.server.stopping.is_set():
                raise SessionEnded("server stopping")
            time.sleep(min(POLL_INTERVAL, max(0.0, deadline - time.monotonic())))

    def stall(self):
        """Never answers again; keeps recording what the client sends until it closes."""
        self.flush()
        self.record("stall")
        while True:
            self.read_recorded_message(during="stall")

    def fatal(self, code, text, reason):
        self.fail([("S", "FATAL"), ("C", code), ("M", text)], reason)

    def fail(self, fields, reason):
        """Sends an error report and ends the session."""
        self.send(codec.report("E", fields))
        self.flush()
        raise SessionEnded(reason)

    # -- Reply actions ------------------------------------------------------------------

    def hook(self, point):
        actions = self.scenario["faults"].get(point)
        if actions:
            self.record("fault", point=point)
            self.perform(actions)

    def perform(self, actions):
        """Carries out reply actions in order. Returns True when an error report was sent
        (the rest of the list is then skipped)."""
        for action in actions:
            (op, value), = action.items()
            if getattr(self, "_do_" + op)(value):
                return True
        return False

    def encode(self, action):
        """Bytes of a message-producing action (used for truncated messages)."""
        saved, self.out, self.capturing = self.out, bytearray(), True
        try:
            self.perform([action])
            return bytes(self.out)
        finally:
            self.out, self.capturing = saved, False

    def _do_row_description(self, value):
        self.send(codec.row_description(script.columns(value), self.protocol_version,
                                        self.scenario["type_table"]))

    def _do_data_row(self, value):
        self.send(codec.data_row([script.value(v) for v in value]))

    def _do_rows(self, value):
        for row in value:
            self._do_data_row(row)

    def _do_command_complete(self, value):
        self.send(codec.command_complete(value))

    def _do_error(self, value):
        self.send(codec.report("E", script.report_fields(value, "ERROR")))
        return True

    def _do_notice(self, value):
        self.send(codec.report("N", script.report_fields(value, "NOTICE")))

    def _do_empty_query(self, value):
        self.send(codec.empty_message("I"))

    def _do_no_data(self, value):
        self.send(codec.empty_message("n"))

    def _do_parse_complete(self, value):
        self.send(codec.empty_message("1"))

    def _do_bind_complete(self, value):
        self.send(codec.empty_message("2"))

    def _do_close_complete(self, value):
        self.send(codec.empty_message("3"))

    def _do_portal_suspended(self, value):
        self.send(codec.empty_message("s"))

    def _do_parameter_description(self, value):
        self.send(codec.parameter_description([script.param(p) for p in value],
                                              self.protocol_version,
                                              self.scenario["type_table"]))

    def _do_command_description(self, value):
        if isinstance(value, str):
            value = {"tag": value}
        self.send(codec.command_description(value.get("tag", ""), value.get("flag", 0),
                                            value.get("text", "")))

    def _do_parameter_status(self, value):
        self.send(codec.parameter_status(value[0], value[1]))

    def _do_backend_key(self, value):
        pid, key = (self.pid, self.key) if value is True else value
        self.send(codec.backend_key_data(pid, key))

    def _do_ready(self, value):
        if value is False:
            # The answer ends without the automatic ready-for-query.
            self.suppress_ready = True
            return
        self.send_ready(self.transaction_status if value is True else value)

    def _do_notification(self, value):
        self.send(codec.notification(value.get("pid", self.pid), value.get("channel", ""),
                                     value.get("payload", "")))

    def _do_info(self, value):
        self.send(codec.info_message(value[0], value[1], value[2]))

    def _do_function_result(self, value):
        self.send(codec.function_result(None if value is None else
                                        script.hex_or_text(value, b"")))

    def _do_message(self, value):
        if "text" in value:
            body = value["text"].encode("utf-8") + (b"\0" if value.get("nul", True) else b"")
        else:
            body = bytes.fromhex(value.get("body", ""))
        self.send(codec.message(value["type"], body, value.get("length")))

    def _do_raw(self, value):
        self.send(bytes.fromhex(value))

    def _do_sleep(self, value):
        self.pause(float(value))

    def _do_stall(self, value):
        self.stall()

    def _do_close(self, value):
        """Closes with a FIN after everything sent so far ("reset": with a RST). Input the
        client still sends is read and dropped for a moment, since closing a socket with
        unread input would reset the connection and could lose the bytes in flight."""
        self.flush()
        if value == "reset":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            raise SessionEnded("reset by script")
        try:
            tls.close_notify(self)
            self.sock.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + CLOSE_GRACE
            while time.monotonic() < deadline and not self.server.stopping.is_set():
                if self._wait(select.POLLIN, POLL_INTERVAL) and not self.sock.recv(1 << 16):
                    break
        except OSError:
            pass
        raise SessionEnded("closed by script")

    def _do_truncated(self, value):
        """Sends the first "keep" bytes of one message, then closes."""
        if "hex" in value:
            data = bytes.fromhex(value["hex"])
        else:
            data = self.encode(value["action"])
        keep = value.get("keep", max(1, len(data) // 2))
        self.send(data[:keep])
        self._do_close(True)

    def _do_oversized(self, value):
        """A header whose length word is larger than the server ever sends; "fill" bytes of
        body follow (by default as many as the length word claims)."""
        length = value.get("length", 0x7FFFFFF0)
        fill = value.get("fill", max(0, length - 4) if length <= (1 << 24) else 0)
        self.send(codec.to_bytes(value.get("type", "C"))[:1] + struct.pack("!I", length))
        self.send(b"x" * fill)

    def _do_wait_for_cancel(self, value):
        """Waits for a cancel request naming this session's key; then fails the statement
        with SQL state 57014. Without a cancel the wait ends after "timeout" seconds (if
        given) and the reply goes on."""
        timeout = value.get("timeout") if isinstance(value, dict) else None
        self.flush()
        self.record("waiting_for_cancel")
        deadline = None if timeout is None else time.monotonic() + float(timeout)
        while not self.cancel_requested.is_set():
            if deadline is not None and time.monotonic() >= deadline:
                return False
            if not self._receive(0.02):
                raise SessionEnded("client closed the connection")
            if self.server.stopping.is_set():
                raise SessionEnded("server stopping")
        self.cancel_requested.clear()
        return self._do_error([("S", "ERROR"), ("C", "57014"), ("M", CANCELED_MESSAGE)])

    def _do_copy_in(self, value):
        return self.copy_in(value if isinstance(value, dict) else {})

    def _do_bulk_load(self, value):
        return bulk_load.serve(self, value)

    def _do_call(self, value):
        """Python backends only: value(session) does the work itself (for example relaying a
        COPY) and returns True when it sent an error report."""
        return bool(value(self))

    def send_ready(self, status=None):
        self.send(codec.ready_for_query(status or self.transaction_status))
        self.cancel_requested.clear()

    def finish_answer(self):
        """The ready-for-query that ends a query, sync or function call."""
        if self.suppress_ready:
            self.suppress_ready = False
        else:
            self.send_ready()

    # -- COPY from the client -----------------------------------------------------------

    def copy_in(self, options):
        """Sends the COPY response, then takes copy data until CopyDone or CopyFail.
        Options: format, columns (format codes), then, on_fail, error_after_bytes with
        error, close_after_bytes, record ("summary" or "full"). Returns True when the COPY
        ended in an error report."""
        self.send(codec.copy_in_response(options.get("format", 0), options.get("columns", [0])))
        self.flush()
        full = options.get("record", self.scenario["record_copy"]) == "full"
        tally = DataTally()
        error_after = options.get("error_after_bytes")
        close_after = options.get("close_after_bytes")
        reset_after = options.get("reset_after_bytes")
        failed = False
        try:
            while True:
                if not full and self.inbuf.drain_copy_data(tally.add):
                    pass
                else:
                    msg = self.inbuf.typed_message()
                    if msg is None:
                        self.fill()
                        continue
                    type_char, length, body = msg
                    if type_char == "d" and not full:
                        tally.add(body, 0, len(body))
                    else:
                        if type_char in "cf":
                            self.record_copy(tally, "done" if type_char == "c" else "failed")
                        decoded = self.record_message(type_char, length, body, during="copy")
                        if type_char == "d":
                            tally.add(body, 0, len(body))
                        elif type_char == "c":
                            if failed:
                                return True
                            return self.perform(options.get("then") or [
                                {"command_complete": "COPY %d" % tally.lines}])
                        elif type_char == "f":
                            if failed:
                                return True
                            return self.perform(options.get("on_fail") or [{"error": {
                                "S": "ERROR", "C": "57014",
                                "M": "COPY from stdin failed: %s" % decoded["reason"]}}]) \
                                or True
                        elif type_char not in "HS":
                            self.fatal("08P01", "unexpected message type 0x%02X during COPY "
                                       "from stdin" % ord(type_char), "protocol violation")
                if close_after is not None and tally.bytes >= close_after:
                    self.record_copy(tally, "closed")
                    self._do_close(True)
                if reset_after is not None and tally.bytes >= reset_after:
                    self.record_copy(tally, "reset")
                    self._do_close("reset")
                if error_after is not None and not failed and tally.bytes >= error_after:
                    failed = True
                    self._do_error(options.get("error", {"C": "22P04", "M": "bad copy data"}))
                    self.flush()
        except SessionEnded as e:
            if str(e) not in ("closed by script", "reset by script"):
                self.record_copy(tally, "interrupted")
            raise

    def record_copy(self, tally, outcome):
        self.record("copy_data", messages=tally.messages, bytes=tally.bytes,
                    lines=tally.lines, sha256=tally.digest.hexdigest(),
                    head=bytes(tally.head).hex(), outcome=outcome)

    # -- Connection start ---------------------------------------------------------------

    def run(self):
        reason = "ended"
        try:
            local = self.sock.getsockname()
            self.record("connect", peer=self.peer, local="%s:%d" % (local[0], local[1]))
            self.hook("accept")
            self.negotiate_and_start()
            auth.authenticate(self, tls.auth_steps(self))
            self.hook("auth_ok")
            self.started = True
            self.backend.session_started(self)
            self.server.register_cancel_key(self)
            self.report_startup()
            self.serve_queries()
        except SessionEnded as e:
            reason = str(e)
        except ProtocolViolation as e:
            reason = "protocol violation: %s" % e
            try:
                self.send(codec.report("E", [("S", "FATAL"), ("C", "08P01"),
                                             ("M", "invalid message format: %s" % e)]))
                self.flush()
            except (OSError, SessionEnded):
                pass
        except OSError as e:
            reason = "socket error: %s" % e
        except Exception as e:   # a bad scenario value or a server bug: report, keep serving
            reason = "server error: %r" % (e,)
            traceback.print_exc(file=sys.stderr)
        finally:
            self.server.unregister_cancel_key(self)
            if self.started:
                try:
                    self.backend.session_ended(self)
                except Exception:
                    traceback.print_exc(file=sys.stderr)
            try:
                self.sock.close()
            except OSError:
                pass
            self.record("disconnect", reason=reason)

    def negotiate_and_start(self):
        """Answers TLS and load-balance requests and serves a cancel request; returns once
        the start-up packet has been read."""
        while True:
            length, body = self.next_packet()
            code = struct.unpack_from("!I", body)[0] if len(body) >= 4 else None
            packet = struct.pack("!I", length) + body
            if length == 8 and code == codec.TLS_REQUEST_CODE:
                self.record("tls_request", length=length, hex=packet.hex(),
                            answer=self.scenario["tls"])
                self.hook("tls_request")
                answer = self.scenario["tls"]
                self.send(codec.tls_answer(answer))
                self.flush()
                if answer == "E":
                    raise SessionEnded("refused TLS with E")
                if answer == "S":
                    try:
                        tls.start(self)
                    except tls.HandshakeFailed as e:
                        raise SessionEnded(str(e))
                elif answer != "N":
                    self.stall()
            elif length == 8 and code == codec.LOAD_BALANCE_REQUEST_CODE:
                target = self.scenario["load_balance"]
                self.record("load_balance_request", length=length, hex=packet.hex(),
                            answer=target)
                self.hook("load_balance_request")
                if target == "N":
                    self.send(b"N")
                    self.flush()
                else:
                    self.send(codec.load_balance_answer(target["host"], target.get("port", 0)))
                    self.stall()
            elif length == 16 and code == codec.CANCEL_REQUEST_CODE:
                pid, key = struct.unpack_from("!ii", body, 4)
                matched = self.server.cancel(pid, key)
                self.record("cancel_request", length=length, hex=packet.hex(), pid=pid,
                            key=key, matched=matched)
                raise SessionEnded("cancel request served")
            else:
                self.read_startup(length, body, packet)
                return

    def read_startup(self, length, body, packet):
        try:
            version, params = codec.parse_startup(body)
        except ProtocolViolation as e:
            self.record("startup", length=length, hex=packet.hex(), invalid=str(e))
            self.fatal("08P01", "invalid startup packet layout: %s" % e,
                       "invalid start-up packet")
        self.got_startup = True
        self.startup_version = version
        self.startup_params = dict(params)
        self.record("startup", length=length, hex=packet.hex(), version=version,
                    params=dict(params))
        if version >> 16 != 3:
            self.fatal("0A000", "unsupported frontend protocol %d.%d: server supports 3.0 "
                       "to 3.6" % (version >> 16, version & 0xFFFF), "unsupported protocol")
        self.user = self.startup_params.get("user", "")
        chosen = self.scenario["protocol_version"]
        if chosen is None:
            chosen = self.startup_params.get("protocol_version", version)
        self.protocol_version = chosen
        self.hook("startup")

    def report_startup(self):
        """Parameter reports, backend key and ready-for-query, or the scenario's own
        after_auth list instead."""
        if self.scenario["after_auth"] is not None:
            self.perform(self.scenario["after_auth"])
            self.flush()
            return
        names = set()
        for name, value in self.scenario["parameters"]:
            names.add(name)
            self.send(codec.parameter_status(name, value))
        if self.scenario["report_protocol_version"] and "protocol_version" not in names:
            self.send(codec.parameter_status("protocol_version", str(self.protocol_version)))
        self.send(codec.backend_key_data(self.pid, self.key))
        self.hook("ready")
        self.send_ready()
        self.flush()

    # -- Queries ------------------------------------------------------------------------

    def serve_queries(self):
        handlers = {"Q": self.on_query, "P": self.on_parse, "B": self.on_bind,
                    "D": self.on_describe, "E": self.on_execute, "S": self.on_sync,
                    "H": self.on_flush, "C": self.on_close, "F": self.on_function_call,
                    "_": self.on_info_request}
        while True:
            type_char, length, body, decoded = self.read_recorded_message()
            if decoded is None:
                self.fatal("08P01", "invalid frontend message type %d" % ord(type_char),
                           "unknown message type")
            if type_char == "X":
                raise SessionEnded("terminate message")
            if type_char in "pn":
                self.fatal("08P01", "unexpected password message", "protocol violation")
            if type_char not in handlers:
                continue  # COPY messages outside a COPY, bulk-load end of batch: ignored
            if self.skip_till_sync and type_char != "S":
                continue
            handlers[type_char](decoded)

    def on_query(self, m):
        text = m["query"]
        pieces = self.backend.split_simple_query(text)
        if not pieces:
            self.send(codec.empty_message("I"))
        for piece in pieces:
            statement = self.backend.prepare_simple(self, piece)
            if self.perform(self.backend.run(self, statement, None, "simple")):
                break
        self.finish_answer()

    def _extended_error(self, actions):
        self.perform(actions)
        self.skip_till_sync = True

    def _fail(self, code, text):
        self._extended_error([{"error": [("S", "ERROR"), ("C", code), ("M", text)]}])

    def on_parse(self, m):
        statement = self.backend.prepare(self, m["query"], m["param_types"])
        error = statement.error_for("parse")
        if error:
            # A statement that keeps its failure answers a later describe, bind or execute
            # with the same error (instead of "does not exist").
            if statement.keeps_failure:
                self.statements[m["statement"]] = statement
            self._extended_error(error)
            return
        self.statements[m["statement"]] = statement
        self.send(codec.empty_message("1"))

    def on_bind(self, m):
        statement = self.statements.get(m["statement"])
        if statement is None:
            self._fail("26000", 'prepared statement "%s" does not exist' % m["statement"])
            return
        error = statement.error_for("bind")
        if error:
            self._extended_error(error)
            return
        self.portals[m["portal"]] = Portal(statement, m["values"], m["param_formats"])
        self.send(codec.empty_message("2"))

    def on_describe(self, m):
        """A statement is described by its parameters 't', its columns 'T' only when it
        returns rows, and the command description 'm'; a portal by 'T', or 'n' when it
        returns no rows."""
        if m["kind"] == "S":
            statement = self.statements.get(m["name"])
            if statement is None:
                self._fail("26000", 'prepared statement "%s" does not exist' % m["name"])
                return
        else:
            portal = self.portals.get(m["name"])
            if portal is None:
                self._fail("34000", 'portal "%s" does not exist' % m["name"])
                return
            statement = portal.statement
        error = statement.error_for("describe")
        if error:
            self._extended_error(error)
            return
        version, mode = self.protocol_version, self.scenario["type_table"]
        if m["kind"] == "S":
            self.send(codec.parameter_description(statement.params, version, mode))
            if statement.columns:
                self.send(codec.row_description(statement.columns, version, mode))
            self.send(codec.command_description(statement.describe_tag,
                                                statement.describe_flag,
                                                statement.describe_text))
        elif statement.columns:
            self.send(codec.row_description(statement.columns, version, mode))
        else:
            self.send(codec.empty_message("n"))

    def on_execute(self, m):
        portal = self.portals.get(m["portal"])
        if portal is None:
            self._fail("34000", 'portal "%s" does not exist' % m["portal"])
            return
        self.portal_formats = portal.formats    # the parameter formats, for backends
        if self.perform(self.backend.run(self, portal.statement, portal.values, "execute")):
            self.skip_till_sync = True

    def on_sync(self, m):
        self.skip_till_sync = False
        self.finish_answer()
        self.flush()

    def on_flush(self, m):
        self.flush()

    def on_close(self, m):
        (self.statements if m["kind"] == "S" else self.portals).pop(m["name"], None)
        self.send(codec.empty_message("3"))

    def on_function_call(self, m):
        self.perform(self.backend.function_call(self, m["function_id"], m["args"]))
        self.finish_answer()

    def on_info_request(self, m):
        # The answer '_' ends the exchange on the client side; no ready-for-query follows
        # unless the reply asks for one.
        self.perform(self.backend.info_request(self, m["first"], m["second"], m["value"]))
        self.flush()
