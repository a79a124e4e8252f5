#!/usr/bin/python3
"""Client comparison: every driver reads the same prepared answer of row_sender (1,000,000 rows
of bigint, double, varchar(20), date, timestamp), each measurement in a process of its own, and
one table shows rows/s, client CPU seconds and peak RSS with the target ratios.

    compare.py --build BUILD_DIR --python2 PYTHON2 [--rows N] [--runs K]

Each row is the median run (by elapsed time) of K processes. A report, not a test: it exits 0
whatever the targets say, and non-zero only when it cannot run at all.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LINE = re.compile(r"rows=(\d+) seconds=([\d.]+) cpu=([\d.]+) maxrss_kb=(\d+)")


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
    rows, seconds, cpu, rss = match.groups()
    return {"rows": int(rows), "seconds": float(seconds), "cpu": float(cpu),
            "rss_kb": int(rss)}, None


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
    return 0


if __name__ == "__main__":
    sys.exit(main())
