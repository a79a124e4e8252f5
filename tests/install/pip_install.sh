#!/usr/bin/env bash
# pip-installs a Python face of the client from a clean copy of the source tree (what a
# checkout holds, without build folders), offline, into a scratch target; checks the
# extension (no run path, only its own entry points exported); then imports it from there in
# a fresh interpreter started outside the source tree and runs a query against the test server.
#   pip_install.sh legacy SOURCE_DIR PYTHON2 [EXPECTED]  quor_zembra_client, Python 2.7's own pip
#   pip_install.sh zembra SOURCE_DIR PYTHON3 [EXPECTED]  zembra, directly and through a wheel
# EXPECTED is the file holding what the query prints (default tests/install/query_MODE.expected).
set -euo pipefail
mode=$1 source=$2 python=$3 expected=${4:-$2/tests/install/query_$1.expected}
. "$source/tests/install/server.sh"
start_server "$source"

src=$scratch/src
mkdir -p "$src"
tar -C "$source" --exclude='./build' --exclude='./build-*' --exclude='./.git' \
    --exclude='*.egg-info' --exclude='__pycache__' -cf - . | tar -C "$src" -xf -
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
pip() { (cd "$src" && "$python" -m pip "$@") > "$scratch/pip.out" 2>&1 ||
            { cat "$scratch/pip.out"; fail "pip $*"; }; }

check_extension() {
    local so=$1
    local dynamic
    dynamic=$(readelf -d "$so")
    grep -qE 'RPATH|RUNPATH' <<< "$dynamic" && fail "$so carries a run path"
    grep -q 'libzembra_client' <<< "$dynamic" && fail "$so needs the shared library"
    local exported
    exported=$(nm -D --defined-only "$so" | awk '$2 ~ /^[A-Za-z]$/ {print $3}' | sort -u)
    for name in $exported; do
        case $name in
        PyInit_*|initquor_zembra_client|quorclient_create_exceptions|extract_property|\
        simple_prompt|checkPasswordComplexity|prompt_state) ;;
        *) fail "$so exports $name" ;;
        esac
    done
}

run_query() {
    local target=$1 got
    got=$(cd "$scratch" && PYTHONPATH=$target "$python" "$source/tests/install/query_$mode.py" "$target") ||
        fail "the query from $target failed"
    [ "$got" = "$(cat "$expected")" ] ||
        fail "the query from $target printed:"$'\n'"$got"
    echo "$mode from $target: ok"
}

case $mode in
legacy)
    pip install --no-build-isolation --target "$scratch/target" .
    check_extension "$scratch/target/quor_zembra_client.so"
    run_query "$scratch/target"
    ;;
zembra)
    pip install --no-build-isolation --no-deps --target "$scratch/target" .
    so=$(ls "$scratch"/target/zembra/*.so)
    check_extension "$so"
    run_query "$scratch/target"
    # A wheel built the same way installs and works on its own.
    pip wheel --no-build-isolation --no-deps --wheel-dir "$scratch/wheels" .
    wheel=$(ls "$scratch"/wheels/zembra-*.whl)
    (cd "$scratch" && "$python" -m pip install --no-deps --target "$scratch/from-wheel" "$wheel") \
        > "$scratch/pip.out" 2>&1 || { cat "$scratch/pip.out"; fail "pip install $wheel"; }
    check_extension "$(ls "$scratch"/from-wheel/zembra/*.so)"
    run_query "$scratch/from-wheel"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
