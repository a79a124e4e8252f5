# What every comparison driver measures and prints, under Python 2.7 and 3 alike: the CPU
# time, the process's own peak resident size, and the one line compare.py reads,
# "rows=R seconds=S cpu=C maxrss_kb=K" (and " bytes=B" for a COPY).
import resource
import sys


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
    line = "rows=%d seconds=%.6f cpu=%.6f maxrss_kb=%d" % (rows, seconds, cpu,
                                                           peak_resident_kb())
    if size is not None:
        line += " bytes=%d" % size
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
