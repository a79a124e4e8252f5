"""Scenario loading: reads a JSON file or a Python module, checks its keys and fills in the
defaults, and converts the small JSON notations (columns, values, report fields) into what
the codec takes. The format is described in README.md."""

import json
import os
import re
import runpy

from . import codec
from . import tls

DEFAULT_SALT = bytes.fromhex("5a3c9e01")
DEFAULT_USER_SALT = b"usersalt"
DEFAULT_CRYPT_SALT = "ab"

TOP_LEVEL_KEYS = {
    "description", "auth", "tls", "load_balance", "protocol_version",
    "report_protocol_version", "parameters", "backend_key", "after_auth", "faults",
    "statements", "default", "info", "functions", "type_table", "record_copy",
    "transaction_status",
}

FAULT_POINTS = {"accept", "tls_request", "load_balance_request", "startup", "auth_ok",
                "ready"}

# Reply actions: each is a one-key object {op: value}; a bare string means {op: true}.
ACTION_OPS = {
    "row_description", "data_row", "rows", "command_complete", "error", "notice",
    "empty_query", "copy_in", "parameter_description", "command_description", "no_data",
    "parse_complete", "bind_complete", "close_complete", "portal_suspended",
    "parameter_status", "backend_key", "ready", "notification", "info", "function_result",
    "message", "raw", "sleep", "stall", "wait_for_cancel", "close", "truncated",
    "oversized", "bulk_load",
}

AUTH_METHODS = {"trust", "password", "crypt", "md5", "sha512", "expired", "changed",
                "grace", "ok", "code", "gss", "krb5"}

RULE_KEYS = {"match", "regex", "columns", "rows", "tag", "params", "describe_tag",
             "describe_flag", "describe_text", "reply", "execute_reply", "error",
             "error_at", "status", "times", "bind_params", "comment"}

FIELD_NAMES = {"severity": "S", "code": "C", "vcode": "V", "message": "M", "detail": "D",
               "hint": "H", "position": "P", "context": "W", "file": "F", "line": "L",
               "routine": "R"}


class ScenarioError(Exception):
    """The scenario does not follow the format."""


def load(path):
    """Returns (scenario dict, backend class or None)."""
    backend_class = None
    if path.endswith(".py"):
        namespace = runpy.run_path(path)
        if "SCENARIO" not in namespace:
            raise ScenarioError("%s defines no SCENARIO" % path)
        raw = namespace["SCENARIO"]
        backend_class = namespace.get("BACKEND")
    else:
        with open(path, encoding="utf-8") as f:
            try:
                raw = json.load(f)
            except ValueError as e:
                raise ScenarioError("%s: %s" % (path, e))
    scenario = normalize(raw)
    scenario["path"] = os.path.abspath(path)
    return scenario, backend_class


def normalize(raw):
    if not isinstance(raw, dict):
        raise ScenarioError("a scenario is an object")
    unknown = set(raw) - TOP_LEVEL_KEYS
    if unknown:
        raise ScenarioError("unknown scenario keys: %s" % ", ".join(sorted(unknown)))
    s = dict(raw)
    s["auth"] = normalize_auth(raw.get("auth", "trust"))
    s["tls"] = normalize_tls(raw.get("tls", "N"))
    s["tls_server"] = tls.check_options(raw.get("tls", "N"), normalize_auth, _scenario_error)
    s["load_balance"] = raw.get("load_balance", "N")
    lb = s["load_balance"]
    if not (lb == "N" or (isinstance(lb, dict) and "host" in lb)):
        raise ScenarioError('load_balance is "N" or {"host": ..., "port": ...}')
    version = raw.get("protocol_version")
    if isinstance(version, str):
        version = parse_version_text(version)
    s["protocol_version"] = version
    s["report_protocol_version"] = bool(raw.get("report_protocol_version", True))
    s["parameters"] = [tuple(p) for p in raw.get("parameters",
                                                 [["server_version", "v8.1.0"],
                                                  ["client_encoding", "UTF8"]])]
    key = dict({"pid": 4242, "key": 271828, "per_connection": False},
               **raw.get("backend_key", {}))
    s["backend_key"] = key
    s["after_auth"] = check_actions(raw["after_auth"], "after_auth") \
        if "after_auth" in raw else None
    faults = raw.get("faults", {})
    unknown = set(faults) - FAULT_POINTS
    if unknown:
        raise ScenarioError("unknown fault points: %s" % ", ".join(sorted(unknown)))
    s["faults"] = {k: check_actions(v, "faults." + k) for k, v in faults.items()}
    s["statements"] = [normalize_rule(r, "statements[%d]" % i)
                       for i, r in enumerate(raw.get("statements", []))]
    s["default"] = normalize_rule(raw["default"], "default", needs_match=False) \
        if raw.get("default") is not None else None
    s["info"] = [dict(r, reply=check_actions(r.get("reply", []), "info[%d]" % i))
                 for i, r in enumerate(raw.get("info", []))]
    s["functions"] = [dict(r, reply=check_actions(r.get("reply", []), "functions[%d]" % i))
                      for i, r in enumerate(raw.get("functions", []))]
    if raw.get("type_table", "indexed") not in ("indexed", "direct"):
        raise ScenarioError('type_table is "indexed" or "direct"')
    s["type_table"] = raw.get("type_table", "indexed")
    if raw.get("record_copy", "summary") not in ("summary", "full"):
        raise ScenarioError('record_copy is "summary" or "full"')
    s["record_copy"] = raw.get("record_copy", "summary")
    s["transaction_status"] = raw.get("transaction_status", "I")
    return s


def parse_version_text(value):
    m = re.fullmatch(r"(\d+)\.(\d+)", value)
    if not m:
        raise ScenarioError("protocol_version is a number or \"3.N\"")
    return (int(m.group(1)) << 16) | int(m.group(2))


def normalize_tls(value):
    """The answer byte to a TLS request; with "S" the options are checked by tls."""
    answer = value.get("answer") if isinstance(value, dict) else value
    if not isinstance(answer, str) or len(answer) != 1:
        raise ScenarioError("tls answer is one character")
    return answer


def _scenario_error(text):
    raise ScenarioError(text)


def normalize_auth(value):
    if isinstance(value, str):
        value = [{"method": value}]
    elif isinstance(value, dict):
        value = [value]
    steps = []
    for i, step in enumerate(value):
        where = "auth[%d]" % i
        if isinstance(step, str):
            step = {"method": step} if step in AUTH_METHODS else step
        if isinstance(step, dict) and "method" in step:
            if step["method"] not in AUTH_METHODS:
                raise ScenarioError("%s: unknown method %r" % (where, step["method"]))
            step = dict(step)
            for hook in ("before", "after_request", "after_response"):
                step[hook] = check_actions(step.get(hook, []), where + "." + hook)
            steps.append(step)
        else:
            steps.extend(check_actions([step], where))
    return steps


def check_actions(actions, where):
    """Validates a reply list and returns it with bare strings expanded."""
    if not isinstance(actions, list):
        raise ScenarioError("%s: a reply is a list of actions" % where)
    out = []
    for i, action in enumerate(actions):
        here = "%s[%d]" % (where, i)
        if isinstance(action, str):
            action = {action: True}
        if not isinstance(action, dict) or len(action) != 1:
            raise ScenarioError("%s: an action is an object with exactly one key" % here)
        (op, value), = action.items()
        if op not in ACTION_OPS:
            raise ScenarioError("%s: unknown action %r" % (here, op))
        if op == "copy_in" and isinstance(value, dict):
            value = dict(value)
            for nested in ("then", "on_fail"):
                if nested in value:
                    value[nested] = check_actions(value[nested], here + "." + nested)
        if op == "bulk_load":
            from . import bulk_load
            value = bulk_load.check_options(value, here, check_actions)
        if op == "truncated" and isinstance(value, dict) and "action" in value:
            value = dict(value, action=check_actions([value["action"]], here)[0])
        out.append({op: value})
    return out


def normalize_rule(rule, where, needs_match=True):
    if not isinstance(rule, dict):
        raise ScenarioError("%s: a statement rule is an object" % where)
    unknown = set(rule) - RULE_KEYS
    if unknown:
        raise ScenarioError("%s: unknown keys %s" % (where, ", ".join(sorted(unknown))))
    if needs_match and ("match" in rule) == ("regex" in rule):
        raise ScenarioError("%s: give exactly one of match and regex" % where)
    r = dict(rule)
    if "regex" in r:
        r["compiled"] = re.compile(r["regex"], re.DOTALL)
    for key in ("reply", "execute_reply"):
        if key in r:
            r[key] = check_actions(r[key], where + "." + key)
    if r.get("error_at", "execute") not in ("parse", "bind", "describe", "execute"):
        raise ScenarioError("%s: error_at is parse, bind, describe or execute" % where)
    return r


# ---------------------------------------------------------------------------------------
# Notations used inside actions

def column(item, index=0):
    """A column: "name", ["name", type id], or an object with name, type and the optional
    fields type_name, table_id, table_texts, column_number, size, nullable, flag, modifier,
    format and type_index."""
    if isinstance(item, str):
        return codec.Column(item, 9, column_number=index + 1)
    if isinstance(item, (list, tuple)):
        return codec.Column(item[0], item[1], column_number=index + 1)
    return codec.Column(item["name"], item.get("type", 9), item.get("type_name"),
                        item.get("table_id", 0), item.get("table_texts", ("", "")),
                        item.get("column_number", index + 1), item.get("size", -1),
                        item.get("nullable", True), item.get("flag", False),
                        item.get("modifier", -1), item.get("format", 0),
                        item.get("type_index"))


def columns(entries):
    return [column(c, i) for i, c in enumerate(entries or [])]


def param(item):
    """A parameter: a type id, or an object with type and optional type_name, attr, flag,
    type_index."""
    if isinstance(item, int):
        return codec.Param(item)
    return codec.Param(item.get("type", 9), item.get("type_name"), item.get("attr", 0),
                       item.get("flag", 0), item.get("type_index"))


def value(v):
    """A data row value: string, number, boolean, null, {"hex": ...} for raw bytes, or
    {"length": n} for a bare length word without bytes."""
    if v is None:
        return None
    if isinstance(v, bool):
        return b"t" if v else b"f"
    if isinstance(v, (int, float)):
        return str(v).encode()
    if isinstance(v, str):
        return v.encode("utf-8")
    if isinstance(v, dict) and "hex" in v:
        return bytes.fromhex(v["hex"])
    if isinstance(v, dict) and "length" in v:
        return int(v["length"])
    raise ScenarioError("bad data row value %r" % (v,))


def report_fields(item, default_severity):
    """Report fields: a string (the message), an object {code or name: text} (severity
    added when missing), or a list of [code, text] pairs sent exactly as given."""
    if isinstance(item, str):
        return [("S", default_severity), ("C", "XX000"), ("M", item)]
    if isinstance(item, list):
        return [(FIELD_NAMES.get(code, code), str(text)) for code, text in item]
    fields = [(FIELD_NAMES.get(code, code), str(text)) for code, text in item.items()]
    if not any(code == "S" for code, _ in fields):
        fields.insert(0, ("S", default_severity))
    return fields


def hex_or_text(value, default):
    """Salts and other byte strings: {"hex": ...}, {"text": ...}, a hex string, or None."""
    if value is None:
        return default
    if isinstance(value, dict):
        return bytes.fromhex(value["hex"]) if "hex" in value else value["text"].encode()
    return bytes.fromhex(value)
