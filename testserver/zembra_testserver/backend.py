"""Backends answer statements. The session handles the protocol; a backend says what a
statement looks like (parameters, columns, command tag) and what executing it sends, as a
list of reply actions (README.md). ScriptBackend answers from the scenario's rules; another
backend can be plugged in through a Python scenario's BACKEND class."""

import re
import threading

from . import script


class Statement:
    """What a backend knows about one statement text."""

    def __init__(self, text, params=(), columns=None, describe_tag="", describe_flag=0,
                 describe_text="", errors=None):
        self.text = text
        self.params = list(params)           # codec.Param list, for 't'
        self.columns = columns or []         # codec.Column list; empty: returns no rows
        self.describe_tag = describe_tag     # tag of the command description 'm'
        self.describe_flag = describe_flag
        self.describe_text = describe_text
        self.errors = errors or {}           # phase -> reply actions that fail it
        self.keeps_failure = False           # a failed parse still names the statement

    def error_for(self, phase):
        return self.errors.get(phase)


class Backend:
    """Base class: every statement fails. Subclasses override prepare and run."""

    def __init__(self, scenario):
        self.scenario = scenario

    def session_started(self, session):
        """Called after authentication, before the parameter reports."""

    def session_ended(self, session):
        """Called when a session that was started ends, however it ends."""

    def cancel_session(self, session):
        """Called on the cancelling connection's thread for each session a cancel request
        names, after its cancel flag was set."""

    def server_stopping(self):
        """Called once the server stops accepting, before it waits for the sessions."""

    def close(self):
        """Called when the server has stopped; releases what the backend holds."""

    def split_simple_query(self, text):
        return split_statements(text)

    def prepare(self, session, text, param_types):
        return Statement(text)

    def prepare_simple(self, session, text):
        """What one statement of a query message looks like (no parameters)."""
        return self.prepare(session, text, [])

    def run(self, session, statement, values, phase):
        """Reply actions for executing a statement; phase is "simple" (inside a query
        message, where a row description is part of the answer) or "execute"."""
        return [{"error": {"S": "ERROR", "C": "0A000",
                           "M": "statement not supported: %s" % statement.text}}]

    def info_request(self, session, first, second, value):
        return [{"info": [first, 0, value]}]

    def function_call(self, session, function_id, args):
        return [{"error": {"S": "ERROR", "C": "42883",
                           "M": "function %d does not exist" % function_id}}]


def split_statements(text):
    """Splits a query text at semicolons outside quotes; blank pieces are dropped."""
    pieces, current, quote = [], [], None
    for ch in text:
        if quote:
            current.append(ch)
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
            current.append(ch)
        elif ch == ";":
            pieces.append("".join(current))
            current = []
        else:
            current.append(ch)
    pieces.append("".join(current))
    return [p.strip() for p in pieces if p.strip()]


def count_placeholders(text):
    return len(re.findall(r"\?", re.sub(r"'[^']*'|\"[^\"]*\"", "", text)))


def first_word(text):
    words = text.split()
    return words[0].upper() if words else ""


NO_ANSWER_CODE = "42601"


class ScriptBackend(Backend):
    """Answers from the scenario's "statements" rules (first match wins)."""

    def __init__(self, scenario):
        super().__init__(scenario)
        self.rules = scenario["statements"]
        self.uses = [0] * len(self.rules)
        self.lock = threading.Lock()

    @staticmethod
    def _text_matches(rule, text):
        if "match" in rule:
            return rule["match"] == text
        return rule["compiled"].search(text) is not None

    def _rule_for_text(self, text):
        for rule in self.rules:
            if self._text_matches(rule, text):
                return rule
        return self.scenario["default"]

    def _rule_for_run(self, text, values):
        """First rule matching the text and, when it names them, the bound values, that has
        uses left; counts the use."""
        with self.lock:
            for i, rule in enumerate(self.rules):
                if not self._text_matches(rule, text):
                    continue
                if "bind_params" in rule and (values is None or [
                        script.value(v) for v in rule["bind_params"]] != list(values)):
                    continue
                if "times" in rule and self.uses[i] >= rule["times"]:
                    continue
                self.uses[i] += 1
                return rule
        return self.scenario["default"]

    def split_simple_query(self, text):
        if any(self._text_matches(rule, text) for rule in self.rules):
            return [text] if text.strip() else []
        return split_statements(text)

    def prepare(self, session, text, param_types):
        rule = self._rule_for_text(text)
        if rule is None:
            return Statement(text, [script.param(t) for t in param_types] or
                             [script.param(9)] * count_placeholders(text),
                             describe_tag=first_word(text),
                             errors={"parse": self._no_answer(text)})
        if "params" in rule:
            params = [script.param(p) for p in rule["params"]]
        elif param_types:
            params = [script.param(t) for t in param_types]
        else:
            params = [script.param(9)] * count_placeholders(text)
        columns = script.columns(rule.get("columns"))
        tag = self._tag(rule, text)
        describe_tag = rule.get("describe_tag", first_word(tag) or first_word(text))
        errors = {}
        if "error" in rule:
            errors[rule.get("error_at", "execute")] = [{"error": rule["error"]}]
        return Statement(text, params, columns, describe_tag, rule.get("describe_flag", 0),
                         rule.get("describe_text", ""), errors)

    @staticmethod
    def _tag(rule, text):
        if "tag" in rule:
            return rule["tag"]
        if rule.get("columns"):
            return "SELECT %d" % len(rule.get("rows", []))
        return first_word(text)

    @staticmethod
    def _no_answer(text):
        return [{"error": {"S": "ERROR", "C": NO_ANSWER_CODE,
                           "M": "no scripted answer for statement: %s" % text}}]

    def run(self, session, statement, values, phase):
        rule = self._rule_for_run(statement.text, values)
        if rule is None:
            return self._no_answer(statement.text)
        if "status" in rule:
            session.transaction_status = rule["status"]
        if "error" in rule and (phase == "simple" or
                                rule.get("error_at", "execute") == "execute"):
            return [{"error": rule["error"]}]
        if phase == "execute" and "execute_reply" in rule:
            return rule["execute_reply"]
        if "reply" in rule:
            if phase == "simple":
                return rule["reply"]
            return [a for a in rule["reply"] if "row_description" not in a]
        reply = []
        if rule.get("columns") and phase == "simple":
            reply.append({"row_description": rule["columns"]})
        if rule.get("rows"):
            reply.append({"rows": rule["rows"]})
        reply.append({"command_complete": self._tag(rule, statement.text)})
        return reply

    def info_request(self, session, first, second, value):
        for rule in self.scenario["info"]:
            match = rule.get("match")
            if match is None or all(m is None or m == got
                                    for m, got in zip(match, (first, second, value))):
                return rule["reply"]
        return super().info_request(session, first, second, value)

    def function_call(self, session, function_id, args):
        for rule in self.scenario["functions"]:
            if rule.get("id") in (None, function_id):
                return rule["reply"]
        return super().function_call(session, function_id, args)
