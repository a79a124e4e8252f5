# Sourced by the install tests: a scratch folder with a clean client environment (no option,
# service or password file of the user running the tests leaks in), and the protocol test
# server on an ephemeral loopback port with this folder's scenario; both end with the script.
# After start_server, ZEMSH_HOST and ZEMSH_PORT name the server.
scratch=$(mktemp -d /tmp/zembra-install.XXXXXX)
server=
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

# start_server SOURCE_DIR
start_server() {
    local source_dir=$1
    /usr/bin/python3 "$source_dir/testserver/run_server.py" \
        --script "$source_dir/tests/install/scenario.json" \
        --port-file "$scratch/port" > "$scratch/server.out" &
    server=$!
    while [ ! -s "$scratch/port" ]; do
        if ! kill -0 "$server" 2>/dev/null; then
            echo "the test server did not start" >&2
            exit 1
        fi
        sleep 0.05
    done
    export ZEMSH_HOST=127.0.0.1 ZEMSH_PORT
    ZEMSH_PORT=$(cat "$scratch/port")
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
