# Write comparison driver (Python 2.7): this module against row_sender: cursor.executemany of
# N rows of (bigint, double, varchar(20)) (one round trip per row), or COPY FROM STDIN of a
# file set as the cursor's stdin. One measurement per process; prints
# "rows=R seconds=S cpu=C maxrss_kb=K" (and " bytes=B" for the COPY).
#
#   python2.7 zembra_write.py executemany "host=127.0.0.1 port=P ..." rows
#   python2.7 zembra_write.py copy "host=127.0.0.1 port=P ..." file
import os
import sys
import time

import quor_zembra_client
from bench_report import cpu_seconds, report


def main():
    mode, dsn, arg = sys.argv[1], sys.argv[2], sys.argv[3]
    conn = quor_zembra_client.v_connect(dsn)
    cur = conn.cursor()
    if mode == "executemany":
        count = int(arg)
        rows = [(i, (i % 1000003) + 0.5, "label-%014d" % i) for i in xrange(count)]
        cpu0, t0 = cpu_seconds(), time.time()
        cur.executemany("insert into bench values (?, ?, ?)", rows)
        report(count, time.time() - t0, cpu_seconds() - cpu0)
    else:
        size = os.path.getsize(arg)
        source = open(arg, "rb")
        cur.stdin = source
        cpu0, t0 = cpu_seconds(), time.time()
        cur.execute("COPY bench FROM STDIN")
        seconds, cpu = time.time() - t0, cpu_seconds() - cpu0
        source.close()
        report(cur.rowcount, seconds, cpu, size)
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
