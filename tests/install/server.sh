# Sourced by the install tests: the scratch folder, clean client environment and protocol
# test server of tests/support/test_server.sh, with this folder's scenario. After
# start_server, ZEMSH_HOST and ZEMSH_PORT name the server.
scratch_prefix=zembra-install
. "$(dirname "${BASH_SOURCE[0]}")/../support/test_server.sh"

# start_server SOURCE_DIR
start_server() {
    local source_dir=$1
    start_test_server /usr/bin/python3 "$source_dir/testserver/run_server.py" \
        "$source_dir/tests/install/scenario.json"
    export ZEMSH_HOST=127.0.0.1 ZEMSH_PORT=$server_port
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
