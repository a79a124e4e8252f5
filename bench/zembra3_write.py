# Write comparison driver (Python 3): zembra against row_sender: cursor.executemany of N rows
# of (bigint, double, varchar(20)) built from Python tuples (pipelined), or copy_expert of a
# file. One measurement per process; prints "rows=R seconds=S cpu=C maxrss_kb=K" (and
# " bytes=B" for the COPY).
#
#   python3 zembra3_write.py executemany "host=127.0.0.1 port=P ..." rows
#   python3 zembra3_write.py copy "host=127.0.0.1 port=P ..." file
import os
import sys
import time

import zembra
from bench_report import cpu_seconds, report


def main():
    mode, dsn, arg = sys.argv[1], sys.argv[2], sys.argv[3]
    conn = zembra.connect(dsn, autocommit=True)  # no BEGIN in front of the measured rows
    cur = conn.cursor()
    if mode == "copy":
        size = os.path.getsize(arg)
        with open(arg, "rb") as source:
            cpu0, t0 = cpu_seconds(), time.monotonic()
            cur.copy_expert("COPY bench FROM STDIN", source, size=1 << 20)
            seconds, cpu = time.monotonic() - t0, cpu_seconds() - cpu0
        report(cur.rowcount, seconds, cpu, size)
        os._exit(0)
    if mode != "executemany":
        sys.exit("unknown mode %r" % mode)
    count = int(arg)
    rows = [(i, (i % 1000003) + 0.5, "label-%014d" % i) for i in range(count)]
    cpu0, t0 = cpu_seconds(), time.monotonic()
    cur.executemany("insert into bench values (?, ?, ?)", rows)
    seconds, cpu = time.monotonic() - t0, cpu_seconds() - cpu0
    report(count, seconds, cpu)
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
