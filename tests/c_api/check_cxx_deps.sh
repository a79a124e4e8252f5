#!/usr/bin/env bash
# Fails when the shared object refers to a C++ runtime symbol that no library in its NEEDED
# list versions: every undefined C++ name (mangled, __cxa_, __gxx_, _Unwind_) must carry a
# GLIBCXX_/CXXABI_ version (libstdc++) or a GCC_ version (libgcc_s), and those libraries
# must be NEEDED.
set -euo pipefail
so=$1
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
undefined=$(nm -D --undefined-only "$so" | awk '{print $NF}')
status=0
cxx=$(echo "$undefined" | grep -E '^(_Z|__cxa_|__gxx_|_Unwind_)' || true)
while IFS= read -r sym; do
    [ -z "$sym" ] && continue
    case $sym in
        __cxa_finalize@GLIBC_*) ;;
        *@GLIBCXX_* | *@CXXABI_* | *@GCC_*) ;;
        *) echo "undefined C++ symbol without a runtime version: $sym"; status=1 ;;
    esac
done <<< "$cxx"
if echo "$cxx" | grep -qE '@(GLIBCXX|CXXABI)_' && ! grep -qx 'libstdc++.so.6' <<< "$needed"; then
    echo "libstdc++.so.6 is not NEEDED"; status=1
fi
if echo "$cxx" | grep -qE '@GCC_' && ! grep -qx 'libgcc_s.so.1' <<< "$needed"; then
    echo "libgcc_s.so.1 is not NEEDED"; status=1
fi
exit $status
