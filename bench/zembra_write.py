# Write comparison driver (Python 2.7): this module against row_sender: cursor.executemany of
# N rows of (bigint, double, varchar(20)) (one round trip per row), or COPY FROM STDIN of a
# file set as the cursor's stdin. One measurement per process; prints
# "rows=R seconds=S cpu=C maxrss_kb=K" (and " bytes=B" for the COPY).
#
#   python2.7 zembra_write.py executemany "host=127.0.0.1 port=P ..." rows
#   python2.7 zembra_write.py copy "host=127.0.0.1 port=P ..." file
import os
import resource
import sys
import time

import quor_zembra_client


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
