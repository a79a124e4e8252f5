"""Wire codec of the test server: builds every server message and parses every client
message and negotiation packet. Nothing here touches a socket; the session feeds bytes in
and sends the bytes that come out."""

import struct

# Version words: major in the high 16 bits, minor in the low 16 bits.
PROTOCOL_3_0 = 0x30000
PROTOCOL_3_1 = 0x30001
PROTOCOL_3_2 = 0x30002
PROTOCOL_3_3 = 0x30003
PROTOCOL_3_4 = 0x30004
PROTOCOL_3_6 = 0x30006
NEWEST_PROTOCOL = PROTOCOL_3_6

# Codes of the packets that come without a type byte ahead of (or instead of) the start-up
# packet.
TLS_REQUEST_CODE = 80877103           # 1234 << 16 | 5679
LOAD_BALANCE_REQUEST_CODE = 80936960  # 1235 << 16
CANCEL_REQUEST_CODE = 80877102        # 1234 << 16 | 5678

# Authentication request codes.
AUTH_OK = 0
AUTH_KERBEROS5 = 2
AUTH_CLEARTEXT = 3
AUTH_CRYPT = 4
AUTH_MD5 = 5
AUTH_SCM_CREDENTIALS = 6
AUTH_GSS = 7
AUTH_GSS_CONTINUE = 8
AUTH_PASSWORD_EXPIRED = 9
AUTH_PASSWORD_CHANGED = 10
AUTH_PASSWORD_GRACE = 11
AUTH_SHA512 = 0x10000
AUTH_MD5_ALT = 0x10005
AUTH_SHA512_ALT = 0x10200

# Largest client message this server accepts (a COPY data chunk can be big).
MAX_CLIENT_MESSAGE = 1 << 30


class ProtocolViolation(Exception):
    """A client message or packet that does not follow the layout."""


class BodyReader:
    """Sequential reader over one message body; every read checks the remaining length."""

    def __init__(self, body):
        self.data = bytes(body)
        self.pos = 0

    def remaining(self):
        return len(self.data) - self.pos

    def at_end(self):
        return self.pos == len(self.data)

    def take(self, count):
        if count < 0 or self.pos + count > len(self.data):
            raise ProtocolViolation("message ends early (wanted %d more bytes, have %d)"
                                    % (count, self.remaining()))
        piece = self.data[self.pos:self.pos + count]
        self.pos += count
        return piece

    def byte(self):
        return self.take(1)[0]

    def int16(self):
        return struct.unpack("!h", self.take(2))[0]

    def int32(self):
        return struct.unpack("!i", self.take(4))[0]

    def uint32(self):
        return struct.unpack("!I", self.take(4))[0]

    def int64(self):
        return struct.unpack("!q", self.take(8))[0]

    def cstring(self):
        end = self.data.find(b"\0", self.pos)
        if end < 0:
            raise ProtocolViolation("string without terminating NUL")
        piece = self.data[self.pos:end]
        self.pos = end + 1
        return piece

    def rest(self):
        return self.take(self.remaining())

    def expect_end(self, what):
        if not self.at_end():
            raise ProtocolViolation("%d bytes left over at the end of %s"
                                    % (self.remaining(), what))


def text(raw):
    """Decodes client text for display and matching; undecodable bytes survive as escapes."""
    return raw.decode("utf-8", "surrogateescape")


def to_bytes(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return str(value).encode("utf-8", "surrogateescape")


# ---------------------------------------------------------------------------------------
# Server messages

class MessageWriter:
    """Builds one typed message: type byte, int32 length counting itself and the body, body."""

    def __init__(self, type_byte):
        self.type_byte = to_bytes(type_byte)
        if len(self.type_byte) != 1:
            raise ValueError("message type must be one byte")
        self.parts = []

    def raw(self, data):
        self.parts.append(bytes(data))
        return self

    def byte(self, value):
        self.parts.append(struct.pack("!B", value & 0xFF))
        return self

    def int16(self, value):
        self.parts.append(struct.pack("!H", value & 0xFFFF))
        return self

    def int32(self, value):
        self.parts.append(struct.pack("!I", value & 0xFFFFFFFF))
        return self

    def int64(self, value):
        self.parts.append(struct.pack("!Q", value & 0xFFFFFFFFFFFFFFFF))
        return self

    def cstring(self, value):
        self.parts.append(to_bytes(value) + b"\0")
        return self

    def finish(self, length=None):
        body = b"".join(self.parts)
        if length is None:
            length = len(body) + 4
        return self.type_byte + struct.pack("!I", length & 0xFFFFFFFF) + body


def message(type_byte, body=b"", length=None):
    return MessageWriter(type_byte).raw(body).finish(length)


def auth_request(code, payload=b""):
    return MessageWriter("R").int32(code).raw(payload).finish()


def salted_auth_payload(salt, user_salt):
    """Payload of the MD5 and SHA-512 requests: 4 salt bytes, int32 user salt length, user salt."""
    return bytes(salt) + struct.pack("!I", len(user_salt) & 0xFFFFFFFF) + bytes(user_salt)


def parameter_status(name, value):
    return MessageWriter("S").cstring(name).cstring(value).finish()


def backend_key_data(pid, key):
    return MessageWriter("K").int32(pid).int32(key).finish()


def ready_for_query(status="I"):
    return MessageWriter("Z").raw(to_bytes(status)[:1]).finish()


def command_complete(tag):
    return MessageWriter("C").cstring(tag).finish()


def empty_message(type_byte):
    return MessageWriter(type_byte).finish()


def report(type_byte, fields):
    """'E' or 'N': (code, text) pairs, then a zero byte."""
    w = MessageWriter(type_byte)
    for code, value in fields:
        w.raw(to_bytes(code)[:1]).cstring(value)
    w.byte(0)
    return w.finish()


def copy_in_response(overall_format, column_formats):
    w = MessageWriter("G").byte(overall_format).int16(len(column_formats))
    for fmt in column_formats:
        w.int16(fmt)
    return w.finish()


def data_row(values):
    """values: None (NULL), bytes, or an int meaning a bare length word with no bytes."""
    w = MessageWriter("D").int16(len(values))
    for value in values:
        if value is None:
            w.int32(-1)
        elif isinstance(value, int):
            w.int32(value)
        else:
            w.int32(len(value)).raw(value)
    return w.finish()


def notification(pid, channel, payload):
    return MessageWriter("A").int32(pid).cstring(channel).cstring(payload).finish()


def command_description(tag, flag, description):
    return MessageWriter("m").cstring(tag).int16(flag).cstring(description).finish()


def info_message(first, second, value):
    return MessageWriter("_").int32(first).int32(second).int64(value).finish()


def function_result(value):
    w = MessageWriter("V")
    if value is None:
        w.int32(-1)
    else:
        w.int32(len(value)).raw(value)
    return w.finish()


class Column:
    """One column of a row description."""

    def __init__(self, name, type_id, type_name=None, table_id=0, table_texts=("", ""),
                 column_number=0, type_size=-1, nullable=True, flag=False, modifier=-1,
                 format_code=0, type_index=None):
        self.name = name
        self.type_id = type_id
        self.type_name = type_name if type_name is not None else default_type_name(type_id)
        self.table_id = table_id
        self.table_texts = tuple(table_texts)
        self.column_number = column_number
        self.type_size = type_size
        self.nullable = nullable
        self.flag = flag
        self.modifier = modifier
        self.format_code = format_code
        # Forces a type-table reference with this raw index (may point outside the table).
        self.type_index = type_index


class Param:
    """One parameter of a parameter description."""

    def __init__(self, type_id, type_name=None, attr=0, flag=0, type_index=None):
        self.type_id = type_id
        self.type_name = type_name if type_name is not None else default_type_name(type_id)
        self.attr = attr
        self.flag = flag
        self.type_index = type_index


TYPE_NAMES = {5: "boolean", 6: "integer", 7: "float", 8: "char", 9: "varchar", 10: "date",
              11: "time", 12: "timestamp", 16: "numeric", 17: "varbinary",
              116: "long varbinary", 117: "long varchar"}


def default_type_name(type_id):
    return TYPE_NAMES.get(type_id, "type%d" % type_id)


class TypeRefs:
    """Type references of one description. From 3.4 on a type table (int32 N, N x (int32 id,
    string name)) precedes the entries and each reference is a flag byte plus int32: flag 0
    carries the id itself, flag 1 an index into the table. Mode "indexed" puts every distinct
    type in the table and refers by index; "direct" sends an empty table and the ids."""

    def __init__(self, entries, version, mode):
        self.version = version
        self.mode = mode
        self.table = []
        self.index_of = {}
        if version >= PROTOCOL_3_4 and mode == "indexed":
            for entry in entries:
                if entry.type_index is None and entry.type_id not in self.index_of:
                    self.index_of[entry.type_id] = len(self.table)
                    self.table.append((entry.type_id, entry.type_name))

    def write_table(self, w):
        if self.version < PROTOCOL_3_4:
            return
        w.int32(len(self.table))
        for type_id, name in self.table:
            w.int32(type_id).cstring(name)

    def write_ref(self, w, entry):
        if self.version < PROTOCOL_3_4:
            w.int32(entry.type_id)
        elif entry.type_index is not None:
            w.byte(1).int32(entry.type_index)
        elif self.mode == "indexed":
            w.byte(1).int32(self.index_of[entry.type_id])
        else:
            w.byte(0).int32(entry.type_id)


def row_description(columns, version, type_mode="indexed"):
    """'T' in the layout of the given protocol version. The type table is present only when
    there is at least one column, since the reader looks for it only then."""
    w = MessageWriter("T").int16(len(columns))
    if not columns:
        return w.finish()
    refs = TypeRefs(columns, version, type_mode)
    refs.write_table(w)
    for col in columns:
        w.cstring(col.name)
        if version > PROTOCOL_3_0:
            w.int64(col.table_id)
            if col.table_id != 0:
                w.cstring(col.table_texts[0]).cstring(col.table_texts[1])
            w.int16(col.column_number)
            refs.write_ref(w, col)
            w.int16(col.type_size)
            w.int16(1 if col.nullable else 0)
            if version > PROTOCOL_3_1:
                w.int16(1 if col.flag else 0)
            w.int32(col.modifier)
            w.int16(col.format_code)
        else:
            w.int32(col.table_id)
            w.int16(col.column_number)
            w.int32(col.type_id)
            w.int16(col.type_size)
            w.int32(col.modifier)
            w.int16(col.format_code)
    return w.finish()


def parameter_description(params, version, type_mode="indexed"):
    """'t': int16 count, the type table (3.4 on, only when count > 0), then per parameter a
    type reference and, from 3.2 on, int32 attribute and int16 flag."""
    w = MessageWriter("t").int16(len(params))
    if not params:
        return w.finish()
    refs = TypeRefs(params, version, type_mode)
    refs.write_table(w)
    for param in params:
        refs.write_ref(w, param)
        if version > PROTOCOL_3_1:
            w.int32(param.attr).int16(param.flag)
    return w.finish()


def tls_answer(answer):
    return to_bytes(answer)


def load_balance_answer(host, port):
    """'Y', int32 length counting itself, the port and the host bytes, int32 port, host NUL."""
    host_bytes = to_bytes(host) + b"\0"
    return b"Y" + struct.pack("!II", 8 + len(host_bytes), port) + host_bytes


# ---------------------------------------------------------------------------------------
# Client packets and messages

def parse_startup(body):
    """Start-up body (after the length word): int32 version, then name/value pairs ended by
    an empty name. The value of "protocol_version" is a raw big-endian int32 and a NUL."""
    r = BodyReader(body)
    version = r.uint32()
    params = []
    while True:
        name = r.cstring()
        if name == b"":
            break
        if name == b"protocol_version":
            value = r.uint32()
            if r.byte() != 0:
                raise ProtocolViolation("protocol_version value not followed by NUL")
        else:
            value = text(r.cstring())
        params.append((text(name), value))
    r.expect_end("start-up packet")
    return version, params


def _parse_query(r):
    return {"query": text(r.cstring())}


def _parse_parse(r):
    name = text(r.cstring())
    query = text(r.cstring())
    count = r.int16()
    types = [r.uint32() for _ in range(count)]
    return {"statement": name, "query": query, "param_types": types}


def _bind_tail(r, count, with_types):
    types = [r.uint32() for _ in range(count)] if with_types else []
    values = []
    for _ in range(count):
        length = r.int32()
        values.append(None if length == -1 else r.take(max(length, 0)))
    result_format_count = r.int16()
    result_formats = [r.int16() for _ in range(result_format_count)]
    r.expect_end("bind message")
    return types, values, result_formats


def _parse_bind(r):
    """Bind carries the parameter type ids again after the parameter count, but only when
    the client has them; which layout was sent shows from which one fills the body exactly
    (the one with type ids is tried first)."""
    portal = text(r.cstring())
    statement = text(r.cstring())
    format_count = r.int16()
    formats = [r.int16() for _ in range(format_count)]
    count = r.int16()
    start = r.pos
    try:
        types, values, result_formats = _bind_tail(r, count, count > 0)
        with_types = count > 0
    except ProtocolViolation:
        if count == 0:
            raise
        r.pos = start
        types, values, result_formats = _bind_tail(r, count, False)
        with_types = False
    return {"portal": portal, "statement": statement, "param_formats": formats,
            "param_types": types, "has_param_types": with_types, "values": values,
            "result_formats": result_formats}


def _parse_describe_or_close(r):
    kind = chr(r.byte())
    name = text(r.cstring())
    if kind not in "SP":
        raise ProtocolViolation("invalid kind %r" % kind)
    return {"kind": kind, "name": name}


def _parse_execute(r):
    return {"portal": text(r.cstring()), "max_rows": r.int32()}


def _parse_function_call(r):
    function_id = r.int32()
    format_count = r.int16()
    formats = [r.int16() for _ in range(format_count)]
    argc = r.int16()
    args = []
    for _ in range(argc):
        length = r.int32()
        args.append(None if length == -1 else r.take(max(length, 0)))
    result_format = r.int16()
    return {"function_id": function_id, "arg_formats": formats, "args": args,
            "result_format": result_format}


def _parse_info(r):
    return {"first": r.int32(), "second": r.int32(), "value": r.int64()}


def _parse_text_with_nul(key):
    def parse(r):
        return {key: text(r.cstring())}
    return parse


def _parse_empty(r):
    return {}


CLIENT_PARSERS = {
    "Q": _parse_query,
    "P": _parse_parse,
    "B": _parse_bind,
    "D": _parse_describe_or_close,
    "C": _parse_describe_or_close,
    "E": _parse_execute,
    "S": _parse_empty,
    "H": _parse_empty,
    "X": _parse_empty,
    "c": _parse_empty,
    "j": _parse_empty,
    "f": _parse_text_with_nul("reason"),
    "p": None,   # depends on the request it answers; kept raw
    "n": _parse_text_with_nul("password"),
    "F": _parse_function_call,
    "_": _parse_info,
    "d": None,
}


def parse_client_message(type_char, body):
    """Decoded fields of a client message, or raises ProtocolViolation. Types without a
    decoder ('d', 'p') give an empty dict; unknown types give None."""
    if type_char not in CLIENT_PARSERS:
        return None
    parser = CLIENT_PARSERS[type_char]
    if parser is None:
        return {}
    r = BodyReader(body)
    fields = parser(r)
    if type_char not in "BF":
        r.expect_end("message '%s'" % type_char)
    elif type_char == "F":
        r.expect_end("function call")
    return fields


class InputBuffer:
    """Bytes received from one client, consumed message by message."""

    def __init__(self):
        self.buf = bytearray()
        self.pos = 0

    def feed(self, data):
        if self.pos and self.pos >= len(self.buf) // 2:
            del self.buf[:self.pos]
            self.pos = 0
        self.buf += data

    def buffered(self):
        return len(self.buf) - self.pos

    def take(self, count):
        """count bytes, or None when not all of them are buffered."""
        if self.buffered() < count:
            return None
        piece = bytes(self.buf[self.pos:self.pos + count])
        self.pos += count
        return piece

    def untyped_packet(self):
        """(length word, body) of a packet without a type byte, or None when incomplete."""
        if self.buffered() < 4:
            return None
        (length,) = struct.unpack_from("!I", self.buf, self.pos)
        if length < 8 or length > 10000:
            raise ProtocolViolation("invalid length %d of start-up packet" % length)
        if self.buffered() < length:
            return None
        body = bytes(self.buf[self.pos + 4:self.pos + length])
        self.pos += length
        return length, body

    def typed_message(self):
        """(type char, length word, body) or None when incomplete."""
        if self.buffered() < 5:
            return None
        type_byte = self.buf[self.pos]
        (length,) = struct.unpack_from("!I", self.buf, self.pos + 1)
        if length < 4 or length > MAX_CLIENT_MESSAGE:
            raise ProtocolViolation("invalid length %d in message type 0x%02x"
                                    % (length, type_byte))
        if self.buffered() < 1 + length:
            return None
        body = bytes(self.buf[self.pos + 5:self.pos + 1 + length])
        self.pos += 1 + length
        return chr(type_byte), length, body

    def drain_copy_data(self, sink):
        """Hands the bodies of all complete 'd' messages at the front to sink(buffer, start,
        end) without copying them; stops at anything else. Returns the number handed over."""
        count = 0
        buf = self.buf
        end = len(buf)
        pos = self.pos
        while end - pos >= 5 and buf[pos] == 0x64:
            (length,) = struct.unpack_from("!I", buf, pos + 1)
            if length < 4 or length > MAX_CLIENT_MESSAGE or end - pos < 1 + length:
                break
            sink(buf, pos + 5, pos + 1 + length)
            pos += 1 + length
            count += 1
        self.pos = pos
        return count
