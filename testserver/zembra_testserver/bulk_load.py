"""The server side of COPY ... LOCAL, the bulk load the client drives from its own files.

The server names the files it wants ('F' VerifyLoadFiles: patterns, exceptions file,
rejected-data file) and the client answers with the expanded names and their sizes ('F').
Then, per file, the server asks for it ('H' LoadNewFile), the client sends its bytes as 'd'
messages and ends the batch with 'j'; the server may send blocks for the client to append to
its exceptions or rejected-data file ('O' WriteFile) and ends the batch with 'J'. After the
last file the server sends 'c' (EndOfLoad) and the statement's answer. For LOCAL STDIN a
batch starts with 'G' instead of 'H', and the client itself ends the load with 'c'.

The scripted action {"bulk_load": {...}} runs this exchange; a Python backend can pass a sink
of its own (for example one that stores the rows in a database)."""

import hashlib
import struct

from . import codec
from .codec import ProtocolViolation

UNKNOWN_SIZE = 1 << 63        # the size the client announces for a named pipe

OPTIONS = {"patterns", "exceptions", "rejected_data", "mode", "files", "write_files",
           "after_verify", "error_after_batch", "then", "stdin_batches", "verify_body"}


def check_options(value, where, check_actions):
    """Validates the options of a bulk_load action; returns them with reply lists checked."""
    from .script import ScenarioError
    if not isinstance(value, dict):
        raise ScenarioError("%s: bulk_load takes an object" % where)
    unknown = set(value) - OPTIONS
    if unknown:
        raise ScenarioError("%s: unknown bulk_load keys %s" % (where, ", ".join(sorted(unknown))))
    if value.get("mode", "files") not in ("files", "stdin"):
        raise ScenarioError("%s: bulk_load mode is files or stdin" % where)
    out = dict(value)
    for key in ("after_verify", "then"):
        if key in out:
            out[key] = check_actions(out[key], "%s.%s" % (where, key))
    return out


# -- Messages ---------------------------------------------------------------------------

def verify_request(patterns, exceptions, rejected):
    w = codec.MessageWriter("F").int16(len(patterns))
    for p in patterns:
        w.cstring(p)
    return w.cstring(exceptions).cstring(rejected).finish()


def load_new_file(name):
    return codec.MessageWriter("H").cstring(name).finish()


def write_file(name, data):
    return codec.MessageWriter("O").cstring(name).int32(len(data)).raw(data).finish()


def initiate_stdin_load():
    return codec.MessageWriter("G").byte(0).int16(0).finish()


def parse_verify_answer(body):
    """The client's answer: int16 count, then per file its name and int64 size."""
    r = codec.BodyReader(body)
    count = r.int16() & 0xFFFF
    files = []
    while not r.at_end():
        name = codec.text(r.cstring())
        size = struct.unpack("!Q", r.take(8))[0]
        files.append([name, size])
    return {"count": count, "files": files}


def block_bytes(spec):
    """Data of a scripted WriteFile block: "hex", "text", or "size" bytes of 'x'."""
    if "hex" in spec:
        return bytes.fromhex(spec["hex"])
    if "size" in spec:
        return b"x" * spec["size"]
    return codec.to_bytes(spec.get("text", ""))


# -- Sinks ------------------------------------------------------------------------------

class FileTally:
    """What arrived for one file: messages, bytes, newlines, SHA-256, the first bytes."""

    HEAD = 64

    def __init__(self, name):
        self.name = name
        self.messages = 0
        self.bytes = 0
        self.lines = 0
        self.digest = hashlib.sha256()
        self.head = bytearray()

    def add(self, buf, start, end):
        self.messages += 1
        self.bytes += end - start
        self.lines += buf.count(b"\n", start, end)
        with memoryview(buf) as view:
            self.digest.update(view[start:end])
        if len(self.head) < self.HEAD:
            self.head += buf[start:min(end, start + self.HEAD - len(self.head))]


class ScriptedSink:
    """Counts the data and sends the scripted WriteFile blocks ("write_files": a list of
    {"batch": n, "file": name, "text": ... or "hex": ...}; batch counts from 0 and is 0 when
    left out). The answer is "COPY <lines>" unless the scenario gives "then"."""

    def __init__(self, options):
        self.options = options
        self.lines = 0

    def begin_batch(self, name):
        pass

    def data(self, buf, start, end):
        self.lines += buf.count(b"\n", start, end)

    def end_batch(self, index):
        return [(w.get("file", ""), block_bytes(w))
                for w in self.options.get("write_files", [])
                if w.get("batch", 0) == index]

    def finish(self):
        return self.options.get("then") or [{"command_complete": "COPY %d" % self.lines}]


# -- The exchange -----------------------------------------------------------------------

class BulkLoad:
    def __init__(self, session, options, sink=None):
        self.session = session
        self.options = options
        self.sink = sink or ScriptedSink(options)
        self.stdin = options.get("mode", "files") == "stdin"

    def run(self):
        """Returns True when the load ended in an error report."""
        s = self.session
        if "verify_body" in self.options:
            s.send(codec.message("F", bytes.fromhex(self.options["verify_body"])))
        else:
            s.send(verify_request(self.options.get("patterns", []),
                                  self.options.get("exceptions", ""),
                                  self.options.get("rejected_data", "")))
        s.flush()
        answer = self.expect("F", parse_verify_answer)
        if "after_verify" in self.options:
            return s.perform(self.options["after_verify"])
        if self.stdin:
            for index in range(self.options.get("stdin_batches", 1)):
                s.send(initiate_stdin_load())
                if self.batch(index, "<stdin>"):
                    return True
            self.expect("c")
        else:
            names = self.options.get("files")
            if names is None:
                names = [name for name, _ in answer["files"]]
            for index, name in enumerate(names):
                s.send(load_new_file(name))
                if self.batch(index, name):
                    return True
            s.send(codec.empty_message("c"))
        return s.perform(self.sink.finish())

    def batch(self, index, name):
        """One file (or one standard-input batch): data up to the client's 'j', then the
        WriteFile blocks and 'J'. True when the scenario ends the load with an error here."""
        s = self.session
        s.flush()
        self.sink.begin_batch(name)
        tally = FileTally(name)

        def take(buf, start, end):
            tally.add(buf, start, end)
            self.sink.data(buf, start, end)

        def record(outcome):
            s.record("bulk_file", name=name, messages=tally.messages, bytes=tally.bytes,
                     lines=tally.lines, sha256=tally.digest.hexdigest(),
                     head=bytes(tally.head).hex(), outcome=outcome)

        while True:
            try:
                if s.inbuf.drain_copy_data(take):
                    continue
                msg = s.inbuf.typed_message()
                if msg is None:
                    s.fill()
                    continue
            except Exception:   # the client went away (or the server stops) mid-file
                record("interrupted")
                raise
            type_char, length, body = msg
            if type_char == "d":
                take(body, 0, len(body))
                continue
            record("done" if type_char == "j" else "interrupted")
            s.record_message(type_char, length, body, during="bulk_load")
            if type_char != "j":
                s.fatal("08P01", "unexpected message type 0x%02X during COPY LOCAL"
                        % ord(type_char), "protocol violation")
            break
        error = self.options.get("error_after_batch")
        if error is not None and error.get("batch", 0) == index:
            return s.perform([{"error": error.get("error", "bulk load failed")}])
        for target, data in self.sink.end_batch(index):
            s.send(write_file(target, data))
        s.send(codec.empty_message("J"))
        s.flush()
        return False

    def expect(self, wanted, parse=None):
        """Reads and records the client's next message, which must be of type wanted."""
        s = self.session
        type_char, length, body = s.next_message()
        decoded = None
        if type_char == wanted and parse is not None:
            try:
                decoded = parse(body)
            except ProtocolViolation as e:
                s.record("message", type=type_char, length=length, body=body.hex(),
                         during="bulk_load", invalid=str(e))
                raise
            s.record("message", type=type_char, length=length, body=body.hex(),
                     decoded=decoded, during="bulk_load")
        else:
            s.record_message(type_char, length, body, during="bulk_load")
        if type_char != wanted:
            s.fatal("08P01", "unexpected message type 0x%02X during COPY LOCAL"
                    % ord(type_char), "protocol violation")
        return decoded


def serve(session, options, sink=None):
    return BulkLoad(session, options, sink).run()
