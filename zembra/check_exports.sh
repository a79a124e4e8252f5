#!/usr/bin/env bash
# Fails unless the extension's dynamic symbol table defines exactly its entry point, and
# every library call is resolved inside it (the library is linked in statically).
set -euo pipefail
so=$1
exported=$(nm -D --defined-only "$so" | awk '$2 ~ /^[A-Za-z]$/ {print $3}' | sed 's/@.*//' | sort -u)
if [ "$exported" != "PyInit__zembra" ]; then
  echo "exported symbols differ from PyInit__zembra:"; echo "$exported"; exit 1
fi
undefined=$(nm -D --undefined-only "$so" | awk '{print $2}' | grep -E '^(PQ|pq)' || true)
if [ -n "$undefined" ]; then
  echo "library calls left undefined in the extension:"; echo "$undefined"; exit 1
fi
echo "exports ok"
