# Comparison driver (Python 2.7): this module's cursor.execute plus fetchall, or plus a
# fetchone loop, over the prepared answer from row_sender. One measurement per process;
# prints "rows=R seconds=S cpu=C maxrss_kb=K".
#
#   python2.7 zembra_fetch.py fetchall|fetchone "host=127.0.0.1 port=P ..." expected_rows
import os
import sys
import time

import quor_zembra_client
from bench_report import cpu_seconds, report


def main():
    mode, dsn, expected = sys.argv[1], sys.argv[2], int(sys.argv[3])
    conn = quor_zembra_client.v_connect(dsn)
    cur = conn.cursor()
    cpu0, t0 = cpu_seconds(), time.time()
    cur.execute("select * from bench")
    if mode == "fetchall":
        rows = cur.fetchall()
        count = len(rows)
        last = rows[-1]
    else:
        count = 0
        last = None
        fetchone = cur.fetchone
        row = fetchone()
        while row is not None:
            count += 1
            last = row
            row = fetchone()
    seconds, cpu = time.time() - t0, cpu_seconds() - cpu0
    if count != expected or last[2] != "label-%014d" % (expected - 1):
        sys.stderr.write("unexpected result: %d rows, last %r\n" % (count, last))
        return 1
    report(count, seconds, cpu)
    os._exit(0)  # the measurement is taken; tearing a million tuples down is not part of it


if __name__ == "__main__":
    sys.exit(main())
