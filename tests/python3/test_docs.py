"""Runs every Python example of docs/python.md against the PostgreSQL-backed test server, so
that none goes stale."""

import os
import re

from zembra_support import SOURCE_DIR, PostgresTestCase

PRELUDE = "import datetime, decimal, io, select, threading, zembra\n"


def examples():
    with open(os.path.join(SOURCE_DIR, "docs", "python.md")) as f:
        return re.findall(r"```python runnable postgres\n(.*?)```", f.read(), re.S)


class DocsTest(PostgresTestCase):

    def test_every_example_runs(self):
        blocks = examples()
        self.assertGreater(len(blocks), 5)
        for number, block in enumerate(blocks):
            with self.subTest(example=number, first_line=block.splitlines()[0]):
                exec(compile(PRELUDE + block, "docs/python.md example %d" % number, "exec"),
                     {"DSN": self.server.dsn()})
