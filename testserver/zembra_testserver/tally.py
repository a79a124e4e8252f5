"""Counting the data a client streams (COPY data, the files of a bulk load) without keeping
it, so that a test can check a transfer of any size against its source."""

import hashlib


class DataTally:
    """What arrived: messages, bytes, newline count, a SHA-256 over the whole stream and its
    first bytes."""

    HEAD = 64

    def __init__(self):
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
