# Sourced by the shell tests that run against the protocol test server: a scratch folder
# (under /tmp, named from scratch_prefix when the script sets it) with a clean client
# environment, so that no option, service or password file of the user running the tests
# leaks in, and the server; both end with the script.
# start_test_server PYTHON RUN_SERVER_PY SCENARIO [RUN_SERVER_OPTION...] starts the server on
# an ephemeral loopback port and sets server_port.
scratch=$(mktemp -d "/tmp/${scratch_prefix:-zembra-test}.XXXXXX")
server=
server_port=
stop_server() {
    if [ -n "$server" ]; then
        kill -TERM "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
        server=
    fi
}
cleanup() {
    stop_server
    rm -rf "$scratch"
}
trap cleanup EXIT

while IFS= read -r name; do
    unset "$name"
done < <(env | sed -n 's/^\(ZEMSH_[A-Za-z0-9_]*\|PG[A-Za-z0-9_]*\)=.*/\1/p')
export ZEMSH_HOME=$scratch PGSYSCONFDIR=$scratch HOME=$scratch

start_test_server() {
    local python=$1 run_server=$2 scenario=$3
    shift 3
    "$python" "$run_server" --script "$scenario" "$@" \
        --port-file "$scratch/port" > "$scratch/server.out" &
    server=$!
    while [ ! -s "$scratch/port" ]; do
        if ! kill -0 "$server" 2>/dev/null; then
            echo "$(basename "$0"): the test server did not start" >&2
            exit 1
        fi
        sleep 0.05
    done
    server_port=$(cat "$scratch/port")
}
