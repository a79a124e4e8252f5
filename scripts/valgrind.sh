#!/usr/bin/env bash
# valgrind memcheck over the C tests of the normal build: every GoogleTest program and the
# plain C API client (through its test script, against the protocol test server). Each
# program runs under memcheck with its own log in build/valgrind/; any error or definitely
# lost block fails it. Suppressions (tests/valgrind.supp) cover third-party libraries only.
# Usage: valgrind.sh BUILD_DIR [JOBS]
set -uo pipefail
build=$(cd "$1" && pwd)
jobs=${2:-4}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
logs=$build/valgrind
rm -rf "$logs"
mkdir -p "$logs"

export VALGRIND_OPTS="--tool=memcheck --error-exitcode=99 --leak-check=full
  --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=40
  --suppressions=$source_dir/tests/valgrind.supp --gen-suppressions=all"
export ZEMBRA_SOURCE_DIR=$source_dir ZEMBRA_BINARY_DIR=$build
# Sanitizer-only and slow-path switches stay off; the tests see the normal build.
unset ZEMBRA_TORTURE_FULL

run_one() {
    local program=$1 name
    name=$(basename "$program")
    if [ "$name" = c_client ]; then
        # The C client runs inside its test script: a wrapper puts memcheck in front of it.
        local wrapper=$logs/c_client.sh
        printf '#!/bin/sh\nexec valgrind --log-file=%s "%s" "$@"\n' "$logs/$name.log" "$program" \
            > "$wrapper"
        chmod +x "$wrapper"
        "$source_dir/tests/c_api/run_c_client.sh" /usr/bin/python3 \
            "$source_dir/testserver/run_server.py" "$source_dir/tests/c_api/c_client_scenario.json" \
            "$wrapper" > "$logs/$name.out" 2>&1
    else
        (cd "$build" && valgrind --log-file="$logs/$name.log" "$program") > "$logs/$name.out" 2>&1
    fi
    local status=$?
    # A forked child reports into the same log and may not change the exit status.
    if [ $status -eq 0 ] && grep -q 'ERROR SUMMARY: [1-9]' "$logs/$name.log"; then
        status=99
    fi
    if [ $status -eq 0 ]; then
        echo "ok      $name"
    else
        echo "FAILED  $name (status $status; see $logs/$name.log and $logs/$name.out)"
    fi
    return $status
}
export -f run_one
export logs build source_dir

programs=("$build"/*_test "$build/tests/c_api/c_client")
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} \
    | tee "$logs/summary.txt"
failed=$(grep -c '^FAILED' "$logs/summary.txt")
errors=$(cat "$logs"/*.log | grep -h 'ERROR SUMMARY' | awk '{s += $4} END {print s + 0}')
definite=$(cat "$logs"/*.log | grep -h 'definitely lost:' | awk '{gsub(",", "", $4); s += $4} END {print s + 0}')
echo "valgrind: ${#programs[@]} programs, $failed failed, $errors errors, $definite bytes definitely lost"
[ "$failed" -eq 0 ]
