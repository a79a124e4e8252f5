#!/usr/bin/python3
"""Client comparison: every driver reads the same prepared answer of row_sender (1,000,000 rows
of bigint, double, varchar(20), date, timestamp), each measurement in a process of its own, and
one table shows rows/s, client CPU seconds and peak RSS with the target ratios. A second table
compares writes against the same server, which answers them at no cost of its own:
executemany of N rows of (bigint, double, varchar(20)), COPY FROM STDIN of a file of about
100 MB, and COPY LOCAL of a file of about 1 GB.

    compare.py --build BUILD_DIR --python2 PYTHON2 [--rows N] [--runs K]
               [--write-rows N] [--write-runs K] [--copy-mb M] [--local-mb M]

Each row is the median run (by elapsed time) of K processes. A report, not a test: it exits 0
whatever the targets say, and non-zero only when it cannot run at all.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LINE = re.compile(r"rows=(-?\d+) seconds=([\d.]+) cpu=([\d.]+) maxrss_kb=(\d+)(?: bytes=(\d+))?")


def start_sender(build, rows):
    sender = subprocess.Popen([os.path.join(build, "bench", "row_sender"), "--rows", str(rows)],
                              stdout=subprocess.PIPE, text=True)
    line = sender.stdout.readline()
    match = re.match(r"port (\d+)", line)
    if not match:
        sender.kill()
        sys.exit("row_sender did not report its port: %r" % line)
    info = sender.stdout.readline().strip()
    return sender, int(match.group(1)), info


def run_once(command, env):
    try:
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, str(error)
    match = LINE.search(done.stdout)
    if done.returncode != 0 or not match:
        return None, (done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1]
    rows, seconds, cpu, rss, size = match.groups()
    return {"rows": int(rows), "seconds": float(seconds), "cpu": float(cpu),
            "rss_kb": int(rss), "bytes": int(size) if size is not None else 0}, None


def measure(command, env, runs):
    results = []
    for _ in range(runs):
        result, error = run_once(command, env)
        if result is None:
            return None, error
        results.append(result)
    results.sort(key=lambda r: r["seconds"])
    median = dict(results[len(results) // 2])
    median["rows_per_s"] = median["rows"] / median["seconds"]
    median["mb_per_s"] = median["bytes"] / float(1 << 20) / median["seconds"]
    median["spread"] = (results[-1]["seconds"] - results[0]["seconds"]) / statistics.median(
        r["seconds"] for r in results)
    return median, None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--python2", required=True)
    parser.add_argument("--python3", default="/usr/bin/python3")
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--write-rows", type=int, default=1000000)
    parser.add_argument("--write-runs", type=int, default=3)
    parser.add_argument("--copy-mb", type=int, default=100)
    parser.add_argument("--local-mb", type=int, default=1024)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    sender, port, info = start_sender(build, args.rows)
    dsn = "host=127.0.0.1 port=%d user=bench dbname=bench sslmode=disable" % port
    pg_dsn = dsn + " gssencmode=disable"
    env = dict(os.environ)
    env.pop("PGSERVICE", None)
    py2_env = dict(env, PYTHONPATH=os.path.join(build, "python"), PYTHONDONTWRITEBYTECODE="1")
    floor_env = dict(env, PYTHONPATH=os.path.join(build, "bench"), PYTHONDONTWRITEBYTECODE="1")
    py3_env = dict(env, PYTHONPATH=os.path.join(build, "python3"), PYTHONDONTWRITEBYTECODE="1")
    rows = str(args.rows)
    drivers = [
        ("libpq", "libpq PQexec",
         [os.path.join(build, "bench", "libpq_driver"), pg_dsn, rows], env),
        ("zembra", "this library PQexec",
         [os.path.join(build, "bench", "zembra_driver"), dsn, rows], env),
        ("psycopg2", "psycopg2 execute+fetchall (py3)",
         [args.python3, os.path.join(HERE, "psycopg2_fetch.py"), pg_dsn, rows], env),
        ("zembra3", "zembra execute+fetchall (py3)",
         [args.python3, os.path.join(HERE, "zembra3_fetch.py"), "fetchall", dsn, rows], py3_env),
        ("zembra3iter", "zembra execute+iterate in batches (py3)",
         [args.python3, os.path.join(HERE, "zembra3_fetch.py"), "iterate", dsn, rows], py3_env),
        ("fetchall", "this module execute+fetchall (py2)",
         [args.python2, os.path.join(HERE, "zembra_fetch.py"), "fetchall", dsn, rows], py2_env),
        ("fetchone", "this module execute+fetchone loop (py2)",
         [args.python2, os.path.join(HERE, "zembra_fetch.py"), "fetchone", dsn, rows], py2_env),
        ("floor", "floor: py2 tuples from memory",
         [args.python2, os.path.join(HERE, "tuple_floor.py"), rows], floor_env),
    ]
    measured = {}
    try:
        print("Client comparison: %s, %d runs per row, median shown" % (info, args.runs))
        print()
        print("%-40s %14s %12s %14s %8s" % ("client", "rows/s", "client CPU s", "peak RSS MB",
                                           "spread"))
        print("-" * 92)
        for key, label, command, driver_env in drivers:
            result, error = measure(command, driver_env, args.runs)
            if result is None:
                print("%-40s %14s   (%s)" % (label, "n/a", error))
                continue
            measured[key] = result
            print("%-40s %14.0f %12.3f %14.1f %7.0f%%" % (
                label, result["rows_per_s"], result["cpu"], result["rss_kb"] / 1024.0,
                100 * result["spread"]))
        print()
        written = write_comparison(args, build, dsn, pg_dsn, env, py2_env)
    finally:
        sender.send_signal(signal.SIGTERM)
        sender.wait()

    print()
    print("Targets (ratios within this run):")

    def target(text, keys, check):
        if not all(k in measured for k in keys):
            print("  %-64s n/a  (missing %s)" % (
                text, ", ".join(k for k in keys if k not in measured)))
            return
        value, ok = check(*(measured[k] for k in keys))
        print("  %-64s %-22s %s" % (text, value, "PASS" if ok else "FAIL"))

    target("this library PQexec >= 1.2x libpq rows/s", ("zembra", "libpq"),
           lambda z, l: ("%.2fx" % (z["rows_per_s"] / l["rows_per_s"]),
                         z["rows_per_s"] >= 1.2 * l["rows_per_s"]))
    target("this library PQexec peak RSS <= libpq's", ("zembra", "libpq"),
           lambda z, l: ("%.1f MB vs %.1f MB" % (z["rss_kb"] / 1024.0, l["rss_kb"] / 1024.0),
                         z["rss_kb"] <= l["rss_kb"]))
    target("zembra execute+fetchall >= 2.5x psycopg2 rows/s", ("zembra3", "psycopg2"),
           lambda z, p: ("%.2fx" % (z["rows_per_s"] / p["rows_per_s"]),
                         z["rows_per_s"] >= 2.5 * p["rows_per_s"]))
    target("zembra execute+fetchall peak RSS <= psycopg2's", ("zembra3", "psycopg2"),
           lambda z, p: ("%.1f MB vs %.1f MB" % (z["rss_kb"] / 1024.0, p["rss_kb"] / 1024.0),
                         z["rss_kb"] <= p["rss_kb"]))
    target("zembra batch iteration peak RSS <= 60 MB", ("zembra3iter",),
           lambda z: ("%.1f MB" % (z["rss_kb"] / 1024.0), z["rss_kb"] <= 60 * 1024))
    target("this module execute+fetchall >= 1.5x psycopg2 rows/s", ("fetchall", "psycopg2"),
           lambda f, p: ("%.2fx" % (f["rows_per_s"] / p["rows_per_s"]),
                         f["rows_per_s"] >= 1.5 * p["rows_per_s"]))
    target("this module execute+fetchall within 2x of the floor", ("fetchall", "floor"),
           lambda f, fl: ("%.2fx the floor's time" % (fl["rows_per_s"] / f["rows_per_s"]),
                          f["rows_per_s"] * 2 >= fl["rows_per_s"]))
    target("this module execute+fetchall peak RSS <= psycopg2's", ("fetchall", "psycopg2"),
           lambda f, p: ("%.1f MB vs %.1f MB" % (f["rss_kb"] / 1024.0, p["rss_kb"] / 1024.0),
                         f["rss_kb"] <= p["rss_kb"]))
    print()
    print("Write targets (ratios within this run):")
    write_targets(written)
    return 0


def make_files(directory, copy_mb, local_mb):
    """A COPY file of about copy_mb MB of rows "id<TAB>price<TAB>label", and a COPY LOCAL file
    of about local_mb MB made of copies of it."""
    block = "".join("%d\t%d.5\tlabel-%014d\n" % (i, i % 1000003, i)
                    for i in range(100000)).encode()
    copy_path = os.path.join(directory, "copy.txt")
    local_path = os.path.join(directory, "local.txt")
    for path, megabytes in ((copy_path, copy_mb), (local_path, local_mb)):
        with open(path, "wb") as out:
            for _ in range(max(1, (megabytes << 20) // len(block))):
                out.write(block)
    del block
    return copy_path, local_path


def write_comparison(args, build, dsn, pg_dsn, env, py2_env):
    bench = os.path.join(build, "bench")
    directory = tempfile.mkdtemp(prefix="zembra-write-bench-")
    try:
        copy_path, local_path = make_files(directory, args.copy_mb, args.local_mb)
        rows = str(args.write_rows)
        zembra = os.path.join(bench, "zembra_write_driver")
        libpq = os.path.join(bench, "libpq_write_driver")
        py2 = [args.python2, os.path.join(HERE, "zembra_write.py")]
        py3 = [args.python3, os.path.join(HERE, "psycopg2_write.py")]
        # key, label, command (None: a row still to come), environment, unit. The clients
        # that make one round trip per row take a minute for a million rows and run once.
        sections = [
            ("executemany of %d rows of (bigint, double, varchar(20))" % args.write_rows, [
                ("zembra_many", "zembra executemany, pipelined (py3)",
                 [args.python3, os.path.join(HERE, "zembra3_write.py"), "executemany", dsn, rows],
                 dict(env, PYTHONPATH=os.path.join(build, "python3"),
                      PYTHONDONTWRITEBYTECODE="1"), "rows"),
                ("legacy_many", "this module executemany (py2)",
                 py2 + ["executemany", dsn, rows], py2_env, "rows"),
                ("libpq_row", "libpq PQexecPrepared per row",
                 [libpq, "per-row", pg_dsn, rows], env, "rows"),
                ("libpq_pipe", "libpq pipeline mode",
                 [libpq, "pipeline", pg_dsn, rows], env, "rows"),
                ("psycopg2_many", "psycopg2 executemany (py3)",
                 py3 + ["executemany", pg_dsn, rows], env, "rows"),
                ("c_pipe", "this library pipeline mode (C)",
                 [zembra, "pipeline", dsn, rows], env, "rows"),
            ]),
            ("COPY FROM STDIN of %.0f MB" % (os.path.getsize(copy_path) / float(1 << 20)), [
                ("zembra_copy", "zembra cursor.copy_expert (py3)",
                 [args.python3, os.path.join(HERE, "zembra3_write.py"), "copy", dsn, copy_path],
                 dict(env, PYTHONPATH=os.path.join(build, "python3"),
                      PYTHONDONTWRITEBYTECODE="1"), "MB"),
                ("legacy_copy", "this module COPY FROM STDIN (py2)",
                 py2 + ["copy", dsn, copy_path], py2_env, "MB"),
                ("c_chunks", "this library PQsendCopyData 64 KiB chunks",
                 [zembra, "copy-chunks", dsn, copy_path], env, "MB"),
                ("c_lines", "this library PQsendCopyData per line",
                 [zembra, "copy-lines", dsn, copy_path], env, "MB"),
                ("libpq_lines", "libpq PQputCopyData per line",
                 [libpq, "copy-lines", pg_dsn, copy_path], env, "MB"),
                ("psycopg2_copy", "psycopg2 copy_expert (py3)",
                 py3 + ["copy", pg_dsn, copy_path], env, "MB"),
            ]),
            ("COPY LOCAL of %.0f MB" % (os.path.getsize(local_path) / float(1 << 20)), [
                ("c_local", "this library bulk-load driver (C)",
                 [zembra, "copy-local", dsn, local_path], env, "MB"),
            ]),
        ]
        measured = {}
        print("Write comparison against the same server, %d run(s) per row (one for the "
              "round trip per row clients), median shown" % args.write_runs)
        for title, drivers in sections:
            print()
            print(title)
            print("%-44s %14s %12s %14s %8s" % ("client", "rows/s or MB/s", "client CPU s",
                                               "peak RSS MB", "spread"))
            print("-" * 96)
            for key, label, command, driver_env, unit in drivers:
                if command is None:
                    print("%-44s %14s   (measured once that client exists)" % (label, "n/a"))
                    continue
                if command[0] == libpq and not os.path.exists(libpq):
                    print("%-44s %14s   (libpq not found)" % (label, "n/a"))
                    continue
                runs = 1 if key in ("legacy_many", "libpq_row", "psycopg2_many") else args.write_runs
                result, error = measure(command, driver_env, runs)
                if result is None:
                    print("%-44s %14s   (%s)" % (label, "n/a", error))
                    continue
                measured[key] = result
                rate = result["rows_per_s"] if unit == "rows" else result["mb_per_s"]
                print("%-44s %11.0f %-2s %12.3f %14.1f %7.0f%%" % (
                    label, rate, "r/s" if unit == "rows" else "MB/s", result["cpu"],
                    result["rss_kb"] / 1024.0, 100 * result["spread"]))
        return measured
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def write_targets(measured):
    def target(text, keys, check):
        if not all(k in measured for k in keys):
            print("  %-64s n/a  (missing %s)" % (
                text, ", ".join(k for k in keys if k not in measured)))
            return
        value, ok = check(*(measured[k] for k in keys))
        print("  %-64s %-22s %s" % (text, value, "PASS" if ok else "FAIL"))

    def ratio(a, b, field, wanted):
        return ("%.2fx" % (a[field] / b[field]), a[field] >= wanted * b[field])

    target("zembra executemany >= 0.5x libpq pipeline mode rows/s", ("zembra_many", "libpq_pipe"),
           lambda z, l: ratio(z, l, "rows_per_s", 0.5))
    target("zembra executemany >= 50x psycopg2 executemany rows/s",
           ("zembra_many", "psycopg2_many"), lambda z, p: ratio(z, p, "rows_per_s", 50))
    target("zembra cursor.copy >= 1 GB/s", ("zembra_copy",),
           lambda z: ("%.0f MB/s" % z["mb_per_s"], z["mb_per_s"] >= 1024))
    target("this module COPY FROM STDIN >= psycopg2 copy_expert MB/s",
           ("legacy_copy", "psycopg2_copy"), lambda m, p: ratio(m, p, "mb_per_s", 1))
    target("this library per-line COPY >= libpq per-line COPY MB/s", ("c_lines", "libpq_lines"),
           lambda z, l: ratio(z, l, "mb_per_s", 1))
    target("COPY LOCAL >= 1 GB/s", ("c_local",),
           lambda c: ("%.0f MB/s" % c["mb_per_s"], c["mb_per_s"] >= 1024))
    target("COPY LOCAL client peak RSS <= 32 MB", ("c_local",),
           lambda c: ("%.1f MB" % (c["rss_kb"] / 1024.0), c["rss_kb"] <= 32 * 1024))


if __name__ == "__main__":
    sys.exit(main())
