"""Reading SQL text the way the PostgreSQL lexer does, far enough for the PostgreSQL backend:
splitting a query text into statements at top-level semicolons, finding the "?" placeholders
outside literals, identifiers and comments, rewriting them for execution and for description,
and the top-level words that tell what kind of statement a text is."""

import re

_WORD = re.compile(r"[A-Za-z_\x80-\U0010FFFF][A-Za-z_0-9$\x80-\U0010FFFF]*")
_DOLLAR_TAG = re.compile(r"\$([A-Za-z_\x80-\U0010FFFF][A-Za-z_0-9\x80-\U0010FFFF]*)?\$")


def _scan(text):
    """Yields (kind, start, end) for the pieces of text: "space", "comment", "string",
    "ident", "dollar", "word", "qmark", "semicolon", "open", "close" and "other". An
    unterminated literal or comment runs to the end of the text (the server reports it)."""
    pos, n = 0, len(text)
    while pos < n:
        ch = text[pos]
        start = pos
        if ch.isspace():
            while pos < n and text[pos].isspace():
                pos += 1
            yield "space", start, pos
        elif text.startswith("--", pos):
            end = text.find("\n", pos)
            pos = n if end < 0 else end + 1
            yield "comment", start, pos
        elif text.startswith("/*", pos):
            depth, pos = 1, pos + 2
            while pos < n and depth:
                if text.startswith("/*", pos):
                    depth, pos = depth + 1, pos + 2
                elif text.startswith("*/", pos):
                    depth, pos = depth - 1, pos + 2
                else:
                    pos += 1
            yield "comment", start, pos
        elif ch == "'":
            pos = _quoted_end(text, pos, "'", backslash=_escape_prefix(text, pos))
            yield "string", start, pos
        elif ch == '"':
            pos = _quoted_end(text, pos, '"', backslash=False)
            yield "ident", start, pos
        elif ch == "$" and not (pos > 0 and (text[pos - 1].isalnum() or text[pos - 1] in "_$")):
            m = _DOLLAR_TAG.match(text, pos)
            if m:
                end = text.find(m.group(0), m.end())
                pos = n if end < 0 else end + len(m.group(0))
                yield "dollar", start, pos
            else:
                pos += 1
                while pos < n and text[pos].isdigit():
                    pos += 1
                yield "other", start, pos
        elif ch == "?":
            yield "qmark", start, pos + 1
            pos += 1
        elif ch == ";":
            yield "semicolon", start, pos + 1
            pos += 1
        elif ch == "(" or ch == "[":
            yield "open", start, pos + 1
            pos += 1
        elif ch == ")" or ch == "]":
            yield "close", start, pos + 1
            pos += 1
        else:
            m = _WORD.match(text, pos)
            if m:
                pos = m.end()
                yield "word", start, pos
            else:
                yield "other", start, pos + 1
                pos += 1


def _escape_prefix(text, quote_pos):
    """True when the literal starting at quote_pos is an E'...' literal (backslash escapes)."""
    if quote_pos == 0 or text[quote_pos - 1] not in "eE":
        return False
    return quote_pos == 1 or not (text[quote_pos - 2].isalnum() or text[quote_pos - 2] in "_$")


def _quoted_end(text, pos, quote, backslash):
    """End of a quoted piece starting at pos; a doubled quote stays inside."""
    pos += 1
    n = len(text)
    while pos < n:
        ch = text[pos]
        if backslash and ch == "\\":
            pos += 2
            continue
        if ch == quote:
            if pos + 1 < n and text[pos + 1] == quote:
                pos += 2
                continue
            return pos + 1
        pos += 1
    return n


def split_statements(text):
    """The statements of a query text as (offset, statement) pairs, split at semicolons outside
    literals, identifiers, comments and brackets. Pieces holding nothing but blanks and
    comments are dropped. The offset is where the statement's text starts in text."""
    pieces = []
    begin, depth, meaningful = 0, 0, False
    for kind, start, end in _scan(text):
        if kind == "semicolon" and depth == 0:
            if meaningful:
                pieces.append((begin, text[begin:start]))
            begin, meaningful = end, False
            continue
        if kind == "open":
            depth += 1
        elif kind == "close" and depth:
            depth -= 1
        if kind not in ("space", "comment"):
            if not meaningful:
                begin = start
            meaningful = True
    if meaningful:
        pieces.append((begin, text[begin:]))
    return [(offset, piece.rstrip()) for offset, piece in pieces]


def is_blank(text):
    """True when text holds nothing but blanks and comments."""
    return all(kind in ("space", "comment") for kind, _, _ in _scan(text))


def placeholder_offsets(text):
    """Offsets of the "?" placeholders outside literals, identifiers and comments."""
    return [start for kind, start, _ in _scan(text) if kind == "qmark"]


def numbered(text, offsets):
    """The text with the placeholders at offsets written $1, $2, ... for the server's parser."""
    out, last = [], 0
    for i, offset in enumerate(offsets):
        out.append(text[last:offset])
        out.append("$%d" % (i + 1))
        last = offset + 1
    out.append(text[last:])
    return "".join(out)


def format_template(text, offsets):
    """The text as a %-format template for psycopg2: every "%" doubled (also inside literals,
    since psycopg2 formats the whole text) and each placeholder written %s."""
    out, last = [], 0
    for offset in offsets:
        out.append(text[last:offset].replace("%", "%%"))
        out.append("%s")
        last = offset + 1
    out.append(text[last:].replace("%", "%%"))
    return "".join(out)


def top_level_words(text, limit=None):
    """The upper-cased words outside brackets, literals and comments, in order; "(" stands for
    a bracket that opens at the top level."""
    words, depth = [], 0
    for kind, start, end in _scan(text):
        if kind == "open":
            if depth == 0:
                words.append("(")
            depth += 1
        elif kind == "close":
            depth = max(0, depth - 1)
        elif kind == "word" and depth == 0:
            words.append(text[start:end].upper())
        if limit is not None and len(words) >= limit:
            break
    return words


_QUERY_WORDS = {"SELECT", "VALUES", "TABLE", "("}
_DML_WORDS = {"SELECT", "INSERT", "UPDATE", "DELETE", "MERGE", "VALUES", "TABLE"}


def statement_kind(text):
    """The word that names the kind of statement, as the server's command tags begin: SELECT
    for queries (also VALUES, TABLE and a bracketed query), the main statement of a WITH, else
    the first word in capitals."""
    words = top_level_words(text)
    if not words:
        return ""
    first = words[0]
    if first == "WITH":
        for word in words[1:]:
            if word in _DML_WORDS:
                return "SELECT" if word in _QUERY_WORDS else word
        return "SELECT"
    return "SELECT" if first in _QUERY_WORDS else first


def copy_direction(text):
    """"in" for COPY ... FROM STDIN, "out" for COPY ... TO STDOUT, None for anything else
    (including COPY with a server-side file)."""
    words = top_level_words(text)
    if not words or words[0] != "COPY":
        return None
    for before, after in zip(words, words[1:]):
        if before == "FROM" and after == "STDIN":
            return "in"
        if before == "TO" and after == "STDOUT":
            return "out"
    return None
