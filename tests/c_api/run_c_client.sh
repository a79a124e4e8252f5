#!/usr/bin/env bash
# Runs the plain C client program against the protocol test server: starts the server with
# the program's scenario, passes it the port, always stops the server, then checks from the
# server's record that the COPY data and the cancel request arrived as sent.
# Usage: run_c_client.sh PYTHON RUN_SERVER_PY SCENARIO PROGRAM
set -euo pipefail
python=$1 run_server=$2 scenario=$3 program=$4

scratch_prefix=zembra-c-api
. "$(dirname "$0")/../support/test_server.sh"
start_test_server "$python" "$run_server" "$scenario" --record "$scratch/record.jsonl"
port=$server_port

status=0
"$program" "$port" || status=$?
stop_server
if [ "$status" -ne 0 ]; then
    exit "$status"
fi

"$python" - "$scratch/record.jsonl" <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1])]
failed = []
def expect(what, got, want):
    if got != want:
        failed.append("%s: got %r, want %r" % (what, got, want))
copies = [r for r in records if r["event"] == "copy_data"]
expect("COPY streams", len(copies), 3)
if len(copies) == 3:
    accepted, rejected, abandoned = copies
    expect("accepted COPY outcome", accepted["outcome"], "done")
    expect("accepted COPY messages", accepted["messages"], 3)
    expect("accepted COPY bytes", accepted["bytes"], len("1\tone\n2\t\\N\n3\tit's\n"))
    expect("accepted COPY head", bytes.fromhex(accepted["head"]), b"1\tone\n2\t\\N\n3\tit's\n")
    expect("abandoned COPY outcome", abandoned["outcome"], "failed")
fails = [r for r in records if r["event"] == "message" and r["type"] == "f"]
expect("CopyFail bodies", [bytes.fromhex(r["body"]) for r in fails],
       [b"COPY terminated by new PQexec\0"])
cancels = [r for r in records if r["event"] == "cancel_request"]
expect("cancel requests", [(r["pid"], r["key"], r["matched"]) for r in cancels],
       [(4242, 271828, True)])
terminates = [r for r in records if r["event"] == "message" and r["type"] == "X"]
expect("terminate messages", len(terminates), 1)
for line in failed:
    print("run_c_client.sh: record: " + line, file=sys.stderr)
sys.exit(1 if failed else 0)
PY
echo "run_c_client.sh: record checks passed"
