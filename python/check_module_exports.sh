#!/usr/bin/env bash
# Fails unless the extension module's dynamic symbol table defines exactly the C names that
# callers of the module may use: its entry point, two helpers and the password-expiry calls.
set -euo pipefail
so=$1
expected="checkPasswordComplexity
extract_property
initquor_zembra_client
prompt_state
quorclient_create_exceptions
simple_prompt"
exported=$(nm -D --defined-only "$so" | awk '$2 ~ /^[A-Za-z]$/ {print $3}' | sed 's/@.*//' | sort -u)
if [ "$exported" != "$expected" ]; then
  echo "exported symbols differ from the expected set"
  diff <(echo "$expected") <(echo "$exported") || true
  exit 1
fi
undefined=$(nm -D --undefined-only "$so" | awk '{print $2}' | grep -E '^(PQ|pq)' || true)
if [ -n "$undefined" ]; then
  echo "library calls left undefined in the module:"; echo "$undefined"; exit 1
fi
echo "exports ok"
