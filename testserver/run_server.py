#!/usr/bin/python3
"""Starts the test server for one scenario: prints "PORT <n>" as the first line on standard
output, serves until SIGTERM (or, with --once, until the first client session ends)."""

import argparse
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zembra_testserver import backend as backends  # noqa: E402
from zembra_testserver import record, script, server  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--script", required=True, help="scenario, .json or .py")
    parser.add_argument("--host", action="append",
                        help="address to listen on (repeatable; default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port (default: ephemeral)")
    parser.add_argument("--port-file", help="also write the port number to this file")
    parser.add_argument("--record", help="append the record of client messages here")
    parser.add_argument("--once", action="store_true",
                        help="exit after the first client that sent a start-up packet")
    parser.add_argument("--check", action="store_true",
                        help="only check the scenario and exit (0 when it is valid)")
    args = parser.parse_args(argv)

    try:
        scenario, backend_class = script.load(args.script)
    except (OSError, script.ScenarioError) as e:
        print("run_server: %s" % e, file=sys.stderr)
        return 2
    if args.check:
        return 0
    try:
        backend = (backend_class or backends.ScriptBackend)(scenario)
    except Exception as e:   # for example a database the backend could not start
        print("run_server: the backend did not start: %s" % e, file=sys.stderr)
        return 2
    try:
        return serve(args, scenario, backend)
    finally:
        backend.close()


def serve(args, scenario, backend):
    srv = server.Server(scenario, backend, record.Recorder(args.record),
                        args.host or ["127.0.0.1"], args.port, args.once)
    try:
        port = srv.bind()
    except OSError as e:
        print("run_server: cannot listen: %s" % e, file=sys.stderr)
        return 2

    signal.signal(signal.SIGTERM, lambda *_: srv.stop())
    signal.signal(signal.SIGINT, lambda *_: srv.stop())
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    srv.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
