# Write comparison driver (Python 3): Debian's psycopg2 against row_sender (protocol 3.0), as a
# baseline only: cursor.executemany of N rows of (bigint, double, varchar(20)), or
# copy_expert of a file. One measurement per process; prints
# "rows=R seconds=S cpu=C maxrss_kb=K" (and " bytes=B" for the COPY).
#
#   python3 psycopg2_write.py executemany "host=127.0.0.1 port=P ..." rows
#   python3 psycopg2_write.py copy "host=127.0.0.1 port=P ..." file
import os
import sys
import time

import psycopg2
from bench_report import cpu_seconds, report


def main():
    mode, dsn, arg = sys.argv[1], sys.argv[2], sys.argv[3]
    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    cur = conn.cursor()
    if mode == "executemany":
        count = int(arg)
        rows = [(i, (i % 1000003) + 0.5, "label-%014d" % i) for i in range(count)]
        cpu0, t0 = cpu_seconds(), time.monotonic()
        cur.executemany("insert into bench values (%s, %s, %s)", rows)
        report(count, time.monotonic() - t0, cpu_seconds() - cpu0)
    else:
        size = os.path.getsize(arg)
        with open(arg, "rb") as source:
            cpu0, t0 = cpu_seconds(), time.monotonic()
            cur.copy_expert("COPY bench FROM STDIN", source)
            seconds, cpu = time.monotonic() - t0, cpu_seconds() - cpu0
        report(cur.rowcount, seconds, cpu, size)
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
