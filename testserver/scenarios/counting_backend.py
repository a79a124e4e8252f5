"""A scenario with its own backend: every "count" statement returns how many statements
the server has run so far."""

import itertools

from zembra_testserver.backend import Backend, Statement
from zembra_testserver.codec import Column

SCENARIO = {"description": "Counting backend in Python."}


class CountingBackend(Backend):
    def __init__(self, scenario):
        super().__init__(scenario)
        self.counter = itertools.count(1)

    def prepare(self, session, text, param_types):
        return Statement(text, columns=[Column("n", 6)], describe_tag="SELECT")

    def run(self, session, statement, values, phase):
        reply = [{"row_description": [["n", 6]]}] if phase == "simple" else []
        return reply + [{"data_row": [next(self.counter)]}, {"command_complete": "SELECT 1"}]


BACKEND = CountingBackend
