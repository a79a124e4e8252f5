"""Record of everything the clients sent: one JSON object per line, appended and flushed as
each message is handled, so a test can read exact bytes once the answer has reached it."""

import json
import threading


def _jsonable(value):
    if isinstance(value, (bytes, bytearray)):
        return {"hex": bytes(value).hex()}
    if isinstance(value, dict):
        return {k: _jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    return value


class Recorder:
    def __init__(self, path=None):
        self.lock = threading.Lock()
        self.seq = 0
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, conn_id, event, **fields):
        with self.lock:
            self.seq += 1
            if self.file is None:
                return
            entry = {"seq": self.seq, "conn": conn_id, "event": event}
            entry.update(_jsonable(fields))
            self.file.write(json.dumps(entry) + "\n")
            self.file.flush()

    def message(self, conn_id, type_char, length, body, decoded=None):
        fields = {"type": type_char, "length": length, "body": body.hex()}
        if decoded:
            fields["decoded"] = decoded
        self.write(conn_id, "message", **fields)

    def close(self):
        with self.lock:
            if self.file is not None:
                self.file.close()
                self.file = None
