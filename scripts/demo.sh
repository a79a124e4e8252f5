#!/usr/bin/env bash
# make demo: starts the protocol test server with its PostgreSQL backend (a throwaway
# database it creates and removes itself), runs examples/demo.py against it under Python 2.7
# and examples/zembra_demo.py under Python 3,
# and stops the server again, also when the demo fails or is interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
python2=${1:-/root/.pyenv/versions/2.7.18/bin/python2.7}
build=${ZEMBRA_BUILD_DIR:-build}

if [ ! -f "$build/python/quor_zembra_client.so" ]; then
  make build PYTHON2="$python2"
  build=build
fi

work=$(mktemp -d)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    echo
    echo "== Stopping the test server (it removes its database)"
    kill -TERM "$server_pid"
    wait "$server_pid" || true
  fi
  server_pid=""
  rm -rf "$work"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

echo "== Starting the test server with a throwaway PostgreSQL 15 database"
/usr/bin/python3 testserver/run_server.py --script testserver/scenarios/postgres.py \
  >"$work/stdout" 2>"$work/stderr" &
server_pid=$!
port=""
for _ in $(seq 600); do
  if read -r word value <"$work/stdout" 2>/dev/null && [ "$word" = PORT ]; then
    port=$value
    break
  fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the test server did not start:" >&2
  cat "$work/stderr" >&2
  exit 1
fi
echo "   listening on 127.0.0.1:$port"

PYTHONPATH=$build/python "$python2" examples/demo.py \
  "host=127.0.0.1 port=$port user=demo dbname=demo sslmode=disable"

if [ -f "$build/python3/zembra/__init__.py" ]; then
  PYTHONPATH=$build/python3 /usr/bin/python3 examples/zembra_demo.py \
    "host=127.0.0.1 port=$port user=demo dbname=demo sslmode=disable"
fi
