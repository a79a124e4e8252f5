# Comparison driver (Python 3): zembra's cursor.execute plus fetchall, or iterating the
# cursor (rows read in batches), over the prepared answer from row_sender. One measurement
# per process; prints "rows=R seconds=S cpu=C maxrss_kb=K".
#
#   python3 zembra3_fetch.py fetchall|iterate "host=127.0.0.1 port=P ..." expected_rows
import os
import sys
import time

import zembra
from bench_report import cpu_seconds, report


def main():
    mode, dsn, expected = sys.argv[1], sys.argv[2], int(sys.argv[3])
    conn = zembra.connect(dsn, autocommit=True)  # no BEGIN in front of the measured statement
    cur = conn.cursor()
    cpu0, t0 = cpu_seconds(), time.monotonic()
    cur.execute("select * from bench")
    if mode == "fetchall":
        rows = cur.fetchall()
        count = len(rows)
        last = rows[-1]
    else:
        count = 0
        last = None
        for last in cur:
            count += 1
    seconds, cpu = time.monotonic() - t0, cpu_seconds() - cpu0
    if count != expected or last[2] != "label-%014d" % (expected - 1):
        sys.stderr.write("unexpected result: %d rows, last %r\n" % (count, last))
        return 1
    report(count, seconds, cpu)
    os._exit(0)  # the measurement is taken; tearing a million tuples down is not part of it


if __name__ == "__main__":
    sys.exit(main())
