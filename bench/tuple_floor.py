# The floor of the Python comparison (Python 2.7): the list of row tuples built from texts in
# memory by the _bench_floor extension, timed like the drivers. One measurement per process;
# prints "rows=R seconds=S cpu=C maxrss_kb=K".
#
#   python2.7 tuple_floor.py expected_rows
import os
import sys
import time

import _bench_floor
from bench_report import cpu_seconds, report


def main():
    expected = int(sys.argv[1])
    texts = _bench_floor.texts(expected)
    cpu0, t0 = cpu_seconds(), time.time()
    rows = _bench_floor.tuples(texts)
    seconds, cpu = time.time() - t0, cpu_seconds() - cpu0
    if len(rows) != expected or rows[-1][2] != "label-%014d" % (expected - 1):
        sys.stderr.write("unexpected result: %d rows, last %r\n" % (len(rows), rows[-1:]))
        return 1
    report(len(rows), seconds, cpu)
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
