"""The few calls of PostgreSQL's C library that psycopg2 does not offer itself, made through
ctypes on the connection and result pointers psycopg2 exposes (connection.pgconn_ptr,
cursor.pgresult_ptr): describing a statement without running it, the exact metadata and text
values of a result, and the structured fields of notices."""

import ctypes
import ctypes.util

_lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")

PGRES_EMPTY_QUERY = 0
PGRES_COMMAND_OK = 1
PGRES_TUPLES_OK = 2
PGRES_COPY_OUT = 3
PGRES_COPY_IN = 4
PGRES_BAD_RESPONSE = 5
PGRES_NONFATAL_ERROR = 6
PGRES_FATAL_ERROR = 7

_P = ctypes.c_void_p
_S = ctypes.c_char_p
_I = ctypes.c_int
_OID = ctypes.c_uint


def _fn(name, restype, *argtypes):
    f = getattr(_lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


PQprepare = _fn("PQprepare", _P, _P, _S, _S, _I, _P)
PQdescribePrepared = _fn("PQdescribePrepared", _P, _P, _S)
PQresultStatus = _fn("PQresultStatus", _I, _P)
PQresultErrorField = _fn("PQresultErrorField", _S, _P, _I)
PQerrorMessage = _fn("PQerrorMessage", _S, _P)
PQclear = _fn("PQclear", None, _P)
PQnparams = _fn("PQnparams", _I, _P)
PQparamtype = _fn("PQparamtype", _OID, _P, _I)
PQnfields = _fn("PQnfields", _I, _P)
PQntuples = _fn("PQntuples", _I, _P)
PQfname = _fn("PQfname", _S, _P, _I)
PQftype = _fn("PQftype", _OID, _P, _I)
PQfmod = _fn("PQfmod", _I, _P, _I)
PQfsize = _fn("PQfsize", _I, _P, _I)
PQftable = _fn("PQftable", _OID, _P, _I)
PQftablecol = _fn("PQftablecol", _I, _P, _I)
PQgetvalue = _fn("PQgetvalue", _P, _P, _I, _I)
PQgetlength = _fn("PQgetlength", _I, _P, _I, _I)
PQgetisnull = _fn("PQgetisnull", _I, _P, _I, _I)
PQcmdStatus = _fn("PQcmdStatus", _S, _P)
PQbinaryTuples = _fn("PQbinaryTuples", _I, _P)
PQfformat = _fn("PQfformat", _I, _P, _I)

NOTICE_RECEIVER = ctypes.CFUNCTYPE(None, _P, _P)
PQsetNoticeReceiver = _fn("PQsetNoticeReceiver", _P, _P, NOTICE_RECEIVER, _P)

# Report field codes relayed from the database (the byte of each field in an error or notice
# message). Its "V" (the severity again) is left out: in this protocol "V" is a code of its own.
REPORT_FIELD_CODES = "SCMDHPpqWstcdnFLR"


def report_fields(result):
    """(code, text) pairs of an error or notice result, in the order of REPORT_FIELD_CODES."""
    fields = []
    for code in REPORT_FIELD_CODES:
        value = PQresultErrorField(result, ord(code))
        if value is not None:
            fields.append((code, value.decode("utf-8", "replace")))
    return fields


class Result:
    """An owned result pointer, cleared when the block ends."""

    def __init__(self, pointer):
        self.ptr = pointer

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.ptr:
            PQclear(self.ptr)
            self.ptr = None
        return False

    def status(self):
        return PQresultStatus(self.ptr) if self.ptr else PGRES_FATAL_ERROR


def describe(pgconn, query, param_oids=()):
    """Parses query (bytes, $n placeholders) as the unnamed statement, with the given
    parameter type oids (0: left to the server), and describes it. Returns (parameter oids,
    [(name, type oid, size, modifier, table oid, table column)]) or raises DescribeError
    with the server's report fields."""
    oids = (_OID * len(param_oids))(*param_oids) if param_oids else None
    with Result(PQprepare(pgconn, b"", query, len(param_oids), oids)) as prepared:
        if prepared.status() != PGRES_COMMAND_OK:
            raise DescribeError(_failure_fields(pgconn, prepared.ptr))
    with Result(PQdescribePrepared(pgconn, b"")) as described:
        if described.status() != PGRES_COMMAND_OK:
            raise DescribeError(_failure_fields(pgconn, described.ptr))
        res = described.ptr
        params = [PQparamtype(res, i) for i in range(PQnparams(res))]
        return params, columns_of(res)


def columns_of(res):
    return [(PQfname(res, i).decode("utf-8", "replace"), PQftype(res, i), PQfsize(res, i),
             PQfmod(res, i), PQftable(res, i), PQftablecol(res, i))
            for i in range(PQnfields(res))]


def rows_of(res):
    """Every row of a result as a list of values: bytes as the server sent them, or None."""
    ntuples, nfields = PQntuples(res), PQnfields(res)
    string_at, getvalue, getlength, getisnull = (ctypes.string_at, PQgetvalue, PQgetlength,
                                                 PQgetisnull)
    rows = []
    for r in range(ntuples):
        row = []
        for c in range(nfields):
            if getisnull(res, r, c):
                row.append(None)
            else:
                row.append(string_at(getvalue(res, r, c), getlength(res, r, c)))
        rows.append(row)
    return rows


def _failure_fields(pgconn, res):
    fields = report_fields(res) if res else []
    if not any(code == "C" for code, _ in fields):
        # No report from the server: the connection itself failed.
        text = (PQerrorMessage(pgconn) or b"").decode("utf-8", "replace").strip()
        fields = [("S", "ERROR"), ("C", "08006"), ("M", text or "connection failure")]
    return fields


class DescribeError(Exception):
    def __init__(self, fields):
        super().__init__(dict(fields).get("M", ""))
        self.fields = fields
