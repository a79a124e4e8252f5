"""The server side of COPY ... LOCAL, the bulk load the client drives from its own files.

The server names the files it wants ('F' VerifyLoadFiles: patterns, exceptions file,
rejected-data file) and the client answers with the expanded names and their sizes ('F').
Then, per file, the server asks for it ('H' LoadNewFile), the client sends its bytes as 'd'
messages and ends the batch with 'j'; the server may send blocks for the client to append to
its exceptions or rejected-data file ('O' WriteFile) and ends the batch with 'J'. After the
last file the server sends 'c' (EndOfLoad) and the statement's answer. For LOCAL STDIN a
batch starts with 'G' instead of 'H', and the client itself ends the load with 'c'.

The scripted action {"bulk_load": {...}} runs this exchange with a sink that counts the data
and sends scripted blocks; the PostgreSQL backend runs it with PostgresSink, which stores the
rows in the database and sends the rows it rejected back in WriteFile blocks."""

import re
import struct
import tempfile

from . import codec
from .codec import ProtocolViolation
from .tally import DataTally

UNKNOWN_SIZE = 1 << 63        # the size the client announces for a named pipe
READ_SIZE = 1 << 20           # what one read of a batch returns at most (roughly)
BLOCK_SIZE = 1 << 20          # WriteFile blocks are cut at this size (the client takes 32 MiB)

class ClientRefusal(Exception):
    """The client refused the load with CopyFail; the argument is its reason."""


def refusal_error(reason):
    return {"S": "ERROR", "C": "57014", "M": "COPY LOCAL failed: %s" % reason}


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


def block_bytes(block):
    """Data of a scripted WriteFile block: "hex", "text", or "size" bytes of 'x'."""
    if "hex" in block:
        return bytes.fromhex(block["hex"])
    if "size" in block:
        return b"x" * block["size"]
    return codec.to_bytes(block.get("text", ""))


# -- The statement ----------------------------------------------------------------------

_LITERAL = r"'(?:[^']|'')*'"
_COPY_LOCAL = re.compile(
    r"^\s*COPY\s+(?P<target>.+?)\s+FROM\s+LOCAL\s+"
    r"(?P<sources>STDIN\b|%s(?:\s*,\s*%s)*)(?P<rest>.*?)\s*;?\s*$" % (_LITERAL, _LITERAL),
    re.IGNORECASE | re.DOTALL)
_FILE_CLAUSE = re.compile(r"\b(EXCEPTIONS|REJECTED\s+DATA)\s+(%s)" % _LITERAL, re.IGNORECASE)


def _unquote(literal):
    return literal[1:-1].replace("''", "'")


def parse_copy_local(text):
    """COPY target FROM LOCAL 'pattern'[, ...] | STDIN [options] [EXCEPTIONS 'file']
    [REJECTED DATA 'file'] as a dict (target, patterns, stdin, exceptions, rejected_data,
    options: the rest for PostgreSQL's COPY ... FROM STDIN), or None for another text."""
    m = _COPY_LOCAL.match(text)
    if m is None:
        return None
    sources = m.group("sources")
    stdin = sources.upper() == "STDIN"
    out = {"target": m.group("target"), "stdin": stdin, "exceptions": "", "rejected_data": "",
           "patterns": [] if stdin else [_unquote(p) for p in re.findall(_LITERAL, sources)]}

    def take(clause):
        key = "exceptions" if clause.group(1).upper() == "EXCEPTIONS" else "rejected_data"
        out[key] = _unquote(clause.group(2))
        return ""

    out["options"] = _FILE_CLAUSE.sub(take, m.group("rest")).strip()
    return out


# -- Reading one batch ------------------------------------------------------------------

class BatchReader:
    """A file object over the client's data for one batch: read() returns what has arrived
    (up to about READ_SIZE bytes, at least one message) and b"" once the client's 'j' came.
    What arrived is recorded as a bulk_file event when the batch ends, however it ends."""

    def __init__(self, session, name):
        self.session = session
        self.name = name
        self.tally = DataTally()
        self.pending = []
        self.pending_bytes = 0
        self.ended = False

    def _take(self, buf, start, end):
        self.tally.add(buf, start, end)
        self.pending.append(bytes(buf[start:end]))
        self.pending_bytes += end - start

    def _record(self, outcome):
        t = self.tally
        self.session.record("bulk_file", name=self.name, messages=t.messages, bytes=t.bytes,
                            lines=t.lines, sha256=t.digest.hexdigest(), head=bytes(t.head).hex(),
                            outcome=outcome)

    def _give(self):
        data = b"".join(self.pending)
        self.pending, self.pending_bytes = [], 0
        return data

    def read(self, size=-1):
        s = self.session
        while not self.ended:
            try:
                s.inbuf.drain_copy_data(self._take)
                if self.pending_bytes >= READ_SIZE:
                    return self._give()
                msg = s.inbuf.typed_message()
                if msg is None:
                    if self.pending:
                        return self._give()
                    s.fill()
                    continue
            except Exception:   # the client went away (or the server stops) mid-batch
                self.ended = True
                self._record("interrupted")
                raise
            type_char, length, body = msg
            if type_char == "d":
                self._take(body, 0, len(body))
                continue
            self.ended = True
            self._record({"j": "done", "f": "failed"}.get(type_char, "interrupted"))
            decoded = s.record_message(type_char, length, body, during="bulk_load")
            if type_char == "f":
                raise ClientRefusal(decoded["reason"])
            if type_char != "j":
                s.fatal("08P01", "unexpected message type 0x%02X during COPY LOCAL"
                        % ord(type_char), "protocol violation")
        return self._give()

    def drain(self):
        while self.read():
            pass


# -- Sinks ------------------------------------------------------------------------------

class ScriptedSink:
    """Counts the data and sends the scripted WriteFile blocks ("write_files": a list of
    {"batch": n, "file": name, "text": ... or "hex": ... or "size": n}; batch counts from 0
    and is 0 when left out). The answer is "COPY <lines>" unless the scenario gives "then"."""

    def __init__(self, options):
        self.options = options
        self.lines = 0

    def batch(self, reader, index):
        """Takes one batch; returns (blocks to send, error fields or None)."""
        while True:
            data = reader.read()
            if not data:
                break
            self.lines += data.count(b"\n")
        error = self.options.get("error_after_batch")
        if error is not None and error.get("batch", 0) == index:
            return [], error.get("error", "bulk load failed")
        return [(w.get("file", ""), block_bytes(w))
                for w in self.options.get("write_files", [])
                if w.get("batch", 0) == index], None

    def finish(self):
        return self.options.get("then") or [{"command_complete": "COPY %d" % self.lines}]

    def abort(self):
        pass


class _Tee:
    """Reads from a batch and keeps a copy of everything read in a spool file."""

    def __init__(self, reader, spool):
        self.reader = reader
        self.spool = spool

    def read(self, size=-1):
        data = self.reader.read(size)
        self.spool.write(data)
        return data


class _Filtered:
    """The spooled batch without the lines (numbered from 1) in skip."""

    def __init__(self, spool, skip):
        self.spool = spool
        self.skip = skip
        self.line = 0
        spool.seek(0)

    def read(self, size=-1):
        out = []
        total = 0
        for raw in self.spool:
            self.line += 1
            if self.line not in self.skip:
                out.append(raw)
                total += len(raw)
            if total >= READ_SIZE:
                break
        return b"".join(out)


class PostgresSink:
    """Stores each batch in PostgreSQL with COPY ... FROM STDIN, all batches of the statement
    in one transaction. When the statement names an exceptions or rejected-data file, a row
    the database refuses is taken out and the batch loaded again without it (up to
    MAX_REJECTED rows); the refused rows go back to the rejected-data file and one line per
    row ("line N: message") to the exceptions file. Without those files a refused row fails
    the statement."""

    MAX_REJECTED = 1000

    def __init__(self, conn, statement):
        self.conn = conn
        self.statement = statement
        self.copy_sql = "COPY %s FROM STDIN %s" % (statement["target"], statement["options"])
        self.keep_rejects = bool(statement["exceptions"] or statement["rejected_data"])
        self.rows = 0
        cur = conn.cursor()
        self.own_transaction = conn.get_transaction_status() == 0   # idle: no block open
        if self.own_transaction:
            cur.execute("BEGIN")
        cur.close()

    def _copy(self, stream):
        cur = self.conn.cursor()
        try:
            cur.execute("SAVEPOINT zembra_bulk_load")
            try:
                cur.copy_expert(self.copy_sql, stream, size=READ_SIZE)
            except Exception:
                cur.execute("ROLLBACK TO SAVEPOINT zembra_bulk_load")
                raise
            rows = max(cur.rowcount, 0)
            cur.execute("RELEASE SAVEPOINT zembra_bulk_load")
            return rows
        finally:
            cur.close()

    def batch(self, reader, index):
        import psycopg2
        from .pg_backend import error_fields
        if not self.keep_rejects:
            try:
                self.rows += self._copy(reader)
                return [], None
            except psycopg2.Error as e:
                reader.drain()
                return [], error_fields(e)
        with tempfile.TemporaryFile() as spool:
            try:
                self.rows += self._copy(_Tee(reader, spool))
                return [], None
            except psycopg2.Error as e:
                failure = e
            while True:
                data = reader.read()
                if not data:
                    break
                spool.write(data)
            spool.flush()
            rejected = {}
            while True:
                line = _error_line(failure)
                if line is None or len(rejected) >= self.MAX_REJECTED:
                    return [], error_fields(failure)
                for skipped in sorted(rejected):   # the line in the spool, from 1
                    if skipped <= line:
                        line += 1
                rejected[line] = failure.diag.message_primary or str(failure).strip()
                try:
                    self.rows += self._copy(_Filtered(spool, rejected))
                    break
                except psycopg2.Error as e:
                    failure = e
            return self._reject_blocks(spool, rejected), None

    def _reject_blocks(self, spool, rejected):
        rows, notes = [], []
        spool.seek(0)
        for number, raw in enumerate(spool, 1):
            if number in rejected:
                rows.append(raw)
                notes.append(b"line %d: %s\n" % (number, rejected[number].encode("utf-8")))
        blocks = []
        for name, data in ((self.statement["rejected_data"], b"".join(rows)),
                           (self.statement["exceptions"], b"".join(notes))):
            if name:
                blocks += [(name, data[i:i + BLOCK_SIZE])
                           for i in range(0, len(data), BLOCK_SIZE)]
        return blocks

    def finish(self):
        if self.own_transaction:
            cur = self.conn.cursor()
            cur.execute("COMMIT")
            cur.close()
        return [{"command_complete": "COPY %d" % self.rows}]

    def abort(self):
        if self.own_transaction:
            try:
                cur = self.conn.cursor()
                cur.execute("ROLLBACK")
                cur.close()
            except Exception:
                pass


def _error_line(error):
    """The line of the batch a COPY error names ("COPY t, line 3, column b: ..."), or None."""
    diag = getattr(error, "diag", None)
    context = getattr(diag, "context", None) or ""
    m = re.search(r"\bline (\d+)", context)
    return int(m.group(1)) if m else None


# -- The exchange -----------------------------------------------------------------------

class BulkLoad:
    def __init__(self, session, options, sink=None):
        self.session = session
        self.options = options
        self.sink = sink or ScriptedSink(options)
        self.stdin = options.get("mode", "files") == "stdin"

    def run(self):
        """Returns True when the load ended in an error report. A CopyFail from the client,
        wherever the server reads, ends the load with ERROR 57014."""
        try:
            failed = self._run()
        except ClientRefusal as e:
            self.sink.abort()
            return self.session.perform([{"error": refusal_error(e.args[0])}])
        except BaseException:
            self.sink.abort()
            raise
        if failed:
            self.sink.abort()
        return failed

    def _run(self):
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
        """One file (or one standard-input batch): the data up to the client's 'j', then the
        WriteFile blocks and 'J'. True when the load ended with an error here."""
        s = self.session
        s.flush()
        reader = BatchReader(s, name)
        blocks, error = self.sink.batch(reader, index)
        reader.drain()
        if error is not None:
            return s.perform([{"error": error}])
        for target, data in blocks:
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
            decoded = s.record_message(type_char, length, body, during="bulk_load")
            if type_char == "f":
                raise ClientRefusal(decoded["reason"])
        if type_char != wanted:
            s.fatal("08P01", "unexpected message type 0x%02X during COPY LOCAL"
                    % ord(type_char), "protocol violation")
        return decoded


def serve(session, options, sink=None):
    return BulkLoad(session, options, sink).run()


def serve_postgres(session, conn, statement):
    """A COPY ... LOCAL statement (parse_copy_local) run against a psycopg2 connection."""
    options = {"patterns": statement["patterns"], "exceptions": statement["exceptions"],
               "rejected_data": statement["rejected_data"],
               "mode": "stdin" if statement["stdin"] else "files"}
    return BulkLoad(session, options, PostgresSink(conn, statement)).run()
