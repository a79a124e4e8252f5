# Comparison driver (Python 3): Debian's psycopg2 cursor.execute plus fetchall over the
# prepared answer from row_sender (protocol 3.0). One measurement per process; prints
# "rows=R seconds=S cpu=C maxrss_kb=K".
#
#   python3 psycopg2_fetch.py "host=127.0.0.1 port=P ..." expected_rows
import os
import sys
import time

import psycopg2
from bench_report import cpu_seconds, report


def main():
    dsn, expected = sys.argv[1], int(sys.argv[2])
    conn = psycopg2.connect(dsn)
    conn.autocommit = True  # no BEGIN in front of the measured statement
    cur = conn.cursor()
    cpu0, t0 = cpu_seconds(), time.monotonic()
    cur.execute("select * from bench")
    rows = cur.fetchall()
    seconds, cpu = time.monotonic() - t0, cpu_seconds() - cpu0
    if len(rows) != expected or rows[-1][2] != "label-%014d" % (expected - 1):
        sys.stderr.write("unexpected result: %d rows, last %r\n" % (len(rows), rows[-1:]))
        return 1
    report(len(rows), seconds, cpu)
    os._exit(0)  # the measurement is taken; tearing a million tuples down is not part of it


if __name__ == "__main__":
    sys.exit(main())
