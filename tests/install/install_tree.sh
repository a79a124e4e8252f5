#!/usr/bin/env bash
# Installs the build into PREFIX (afresh) as `make install PREFIX=...` does, stages a second
# install with DESTDIR, and checks what was installed: the soname chain, the headers, the
# pkg-config and CMake packages naming the right prefix and version, and that no installed
# file carries a run path or a path into the build or source tree.
# Usage: install_tree.sh CMAKE BUILD_DIR SOURCE_DIR PREFIX VERSION
set -euo pipefail
cmake=$1 build=$2 source=$3 prefix=$4 version=$5
. "$source/tests/install/server.sh"
major=${version%%.*}

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" > "$scratch/install.out" ||
    { cat "$scratch/install.out"; fail "cmake --install"; }

expected=(
    include/zembra/zembra_client.h
    include/zembra/bulkload/Bulkload.h include/zembra/bulkload/ByteBuffer.h
    include/zembra/bulkload/Exceptions.h include/zembra/bulkload/LoadSource.h
    include/zembra/bulkload/Messages.h
    lib/libzembra_client.a lib/libzembra_client.so lib/libzembra_client.so.$major
    lib/libzembra_client.so.$version
    lib/pkgconfig/zembra_client.pc
    lib/cmake/ZembraClient/ZembraClientConfig.cmake
    lib/cmake/ZembraClient/ZembraClientConfigVersion.cmake
)
got=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[ "$got" = "$want" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"

[ "$(readlink "$prefix/lib/libzembra_client.so")" = "libzembra_client.so.$major" ] ||
    fail "development link"
[ "$(readlink "$prefix/lib/libzembra_client.so.$major")" = "libzembra_client.so.$version" ] ||
    fail "soname link"
soname=$(readelf -d "$prefix/lib/libzembra_client.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libzembra_client.so.$major" ] || fail "soname is '$soname'"

# Binaries: no run path, and nothing the loader reads names a build or source folder (the
# debug information may: it says where the sources were compiled). The test prefix itself
# lies inside the build tree, so its own name does not count.
for f in $(find "$prefix" -type f); do
    if readelf -h "$f" > /dev/null 2>&1; then
        if grep -qE 'RPATH|RUNPATH' <<< "$(readelf -d "$f" 2>/dev/null)"; then
            fail "$f carries a run path: $(readelf -d "$f" | grep -E 'RPATH|RUNPATH')"
        fi
        if grep -qF -e "$build" -e "$source" <<< "$(readelf -p .dynstr "$f" 2>/dev/null | sed "s|$prefix||g")"; then
            fail "$f names the build or source tree in its dynamic strings"
        fi
    elif [[ "$f" != *.a ]] && grep -qF -e "$build" -e "$source" <<< "$(sed "s|$prefix||g" "$f")"; then
        fail "$f names the build or source tree"
    fi
done

pc() { PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config "$@" zembra_client; }
[ "$(pc --modversion)" = "$version" ] || fail "pkg-config version $(pc --modversion)"
[ "$(pc --variable=prefix)" = "$prefix" ] || fail "pkg-config prefix $(pc --variable=prefix)"
[ "$(pc --variable=includedir)" = "$prefix/include/zembra" ] || fail "pkg-config includedir"
grep -q "PACKAGE_VERSION \"$version\"" "$prefix/lib/cmake/ZembraClient/ZembraClientConfigVersion.cmake" ||
    fail "CMake package version"

# DESTDIR stages the same tree under itself; the files still name the real prefix.
stage=$scratch/stage
DESTDIR=$stage "$cmake" --install "$build" --prefix /opt/zembra-client > "$scratch/stage.out" ||
    { cat "$scratch/stage.out"; fail "cmake --install with DESTDIR"; }
[ ! -e /opt/zembra-client ] || fail "DESTDIR install wrote outside DESTDIR"
staged=$(cd "$stage/opt/zembra-client" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
[ "$staged" = "$want" ] || fail "staged files differ from the prefix install"
grep -qx 'prefix=/opt/zembra-client' "$stage/opt/zembra-client/lib/pkgconfig/zembra_client.pc" ||
    fail "staged zembra_client.pc does not name /opt/zembra-client"
echo "install_tree: $prefix holds the library $version"
