#!/usr/bin/env bash
# Builds the consumer program outside the source tree against the installed library, once
# through pkg-config (shared, and static with --static) and once through CMake's find_package
# (shared, static, and the bulk-load headers), and runs each against the test server. The
# programs find the shared library through LD_LIBRARY_PATH: nothing carries a run path.
# Usage: consumers.sh pkgconfig|cmake CMAKE SOURCE_DIR PREFIX VERSION [SANITIZER_FLAGS]
set -euo pipefail
mode=$1 cmake=$2 source=$3 prefix=$4 version=$5 sanitize=${6:-}
. "$source/tests/install/server.sh"
consumer=$source/tests/install/consumer
start_server "$source"
export LD_LIBRARY_PATH=$prefix/lib

want=$(printf 'library %s\n1 apple\n2 pear\n3 NULL' "$version")
run() {
    local program=$1
    grep -qE 'RPATH|RUNPATH' <<< "$(readelf -d "$program")" && fail "$program carries a run path"
    local got
    got=$("$program" "$version") || fail "$program exited with $?"
    [ "$got" = "$want" ] || fail "$program printed:"$'\n'"$got"
    echo "$program: ok"
}

case $mode in
pkgconfig)
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    # shellcheck disable=SC2046,SC2086
    cc -std=c11 -Wall -Wextra -Werror $sanitize "$consumer/consumer.c" \
        $(pkg-config --cflags --libs zembra_client) -o "$scratch/consumer_shared"
    run "$scratch/consumer_shared"
    grep -q "libzembra_client.so.${version%%.*} => $prefix/lib/" <<< "$(ldd "$scratch/consumer_shared")" ||
        fail "the shared consumer does not load the installed library"
    # shellcheck disable=SC2046,SC2086
    # The archive named directly, so that the linker does not pick the shared library.
    # shellcheck disable=SC2046,SC2086
    cc -std=c11 -Wall -Wextra -Werror $sanitize $(pkg-config --cflags zembra_client) \
        "$consumer/consumer.c" "$(pkg-config --variable=libdir zembra_client)/libzembra_client.a" \
        $(pkg-config --static --libs zembra_client | sed 's/ -lzembra_client / /') \
        -o "$scratch/consumer_static"
    grep -q libzembra_client <<< "$(ldd "$scratch/consumer_static")" &&
        fail "the static consumer loads the shared library"
    run "$scratch/consumer_static"
    ;;
cmake)
    "$cmake" -S "$consumer" -B "$scratch/build" -DCMAKE_PREFIX_PATH="$prefix" \
        -DEXPECTED_VERSION="$version" -DCMAKE_BUILD_TYPE=Release -DCMAKE_SKIP_BUILD_RPATH=ON \
        -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
        > "$scratch/configure.out" 2>&1 || { cat "$scratch/configure.out"; fail "configure"; }
    grep -q "ZembraClient $version" "$scratch/configure.out" || fail "package version not reported"
    "$cmake" --build "$scratch/build" > "$scratch/build.out" 2>&1 ||
        { cat "$scratch/build.out"; fail "build"; }
    run "$scratch/build/consumer_shared"
    run "$scratch/build/consumer_static"
    "$scratch/build/bulkload_headers" || fail "bulkload_headers"
    # A version the package does not offer is refused.
    if "$cmake" -S "$consumer" -B "$scratch/build2" -DCMAKE_PREFIX_PATH="$prefix" \
        -DEXPECTED_VERSION="$((${version%%.*} + 1)).0.0" > "$scratch/configure2.out" 2>&1; then
        fail "find_package accepted another major version"
    fi
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
