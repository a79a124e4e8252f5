#!/usr/bin/env bash
# Fails when the shared object refers to a C++ runtime symbol that none of its NEEDED
# libraries provides, so that a C program links and loads it with the C compiler driver
# alone. A versioned name (GLIBCXX_, CXXABI_: libstdc++; GCC_: libgcc_s) needs its library in
# the NEEDED list; an unversioned one (operator new and __cxa_throw are interposed by
# libasan in a sanitizer build) must be defined by one of the NEEDED libraries.
set -euo pipefail
so=$1
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
# Paths of the NEEDED libraries as the loader finds them.
paths=$(ldd "$so" | awk -v names="$(echo $needed)" '
    BEGIN { n = split(names, list, " "); for (i = 1; i <= n; i++) want[list[i]] = 1 }
    $1 in want && $3 ~ /^\// { print $3 }')
provided=$(for lib in $paths; do
    nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//'
done | sort -u)
cxx=$(nm -D --undefined-only "$so" | awk '{print $NF}' |
      grep -E '^(_Z|__cxa_|__gxx_|_Unwind_)' || true)
status=0
while IFS= read -r sym; do
    [ -z "$sym" ] && continue
    case $sym in
        *@GLIBC_*) ;;  # __cxa_finalize, __cxa_atexit: the C library
        *@GLIBCXX_* | *@CXXABI_*)
            grep -qx 'libstdc++.so.6' <<< "$needed" ||
                { echo "$sym: libstdc++.so.6 is not NEEDED"; status=1; } ;;
        *@GCC_*)
            grep -qx 'libgcc_s.so.1' <<< "$needed" ||
                { echo "$sym: libgcc_s.so.1 is not NEEDED"; status=1; } ;;
        *@*) echo "$sym: a C++ symbol of an unexpected version"; status=1 ;;
        *)
            grep -qxF "$sym" <<< "$provided" ||
                { echo "$sym: no NEEDED library defines it"; status=1; } ;;
    esac
done <<< "$cxx"
exit $status
