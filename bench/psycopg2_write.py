# Write comparison driver (Python 3): Debian's psycopg2 against row_sender (protocol 3.0), as a
# baseline only: cursor.executemany of N rows of (bigint, double, varchar(20)), or
# copy_expert of a file. One measurement per process; prints
# "rows=R seconds=S cpu=C maxrss_kb=K" (and " bytes=B" for the COPY).
#
#   python3 psycopg2_write.py executemany "host=127.0.0.1 port=P ..." rows
#   python3 psycopg2_write.py copy "host=127.0.0.1 port=P ..." file
import os
import resource
import sys
import time

import psycopg2


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def peak_resident_kb():
    """The process's own peak resident size (VmHWM); ru_maxrss would also count the parent's
    size at the fork that started this interpreter, which Linux carries across exec."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def report(rows, seconds, cpu, size=None):
    maxrss = peak_resident_kb()
    line = "rows=%d seconds=%.6f cpu=%.6f maxrss_kb=%d" % (rows, seconds, cpu, maxrss)
    if size is not None:
        line += " bytes=%d" % size
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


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
