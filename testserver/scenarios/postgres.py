"""Every statement runs in a throwaway PostgreSQL 15 cluster that the server starts for
itself (and removes when it stops); see zembra_testserver/pg_backend.py."""

from zembra_testserver.pg_backend import PostgresBackend

SCENARIO = {"description": "Statements run in a private PostgreSQL cluster."}

BACKEND = PostgresBackend
