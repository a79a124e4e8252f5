#!/usr/bin/env bash
# Fails unless the shared object's dynamic symbol table holds exactly the calls and data that
# the public header declares with PQ_EXPORT.
set -euo pipefail
so=$1 header=$2
exported=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' | sort -u)
declared=$(grep -E 'PQ_EXPORT' "$header" -A3 | tr '\n' ' ' | grep -oE '\b(PQ[A-Za-z0-9_]+|simple_prompt|checkPasswordComplexity|prompt_state)\b[[:space:]]*[(;\[]' | grep -oE '^[A-Za-z0-9_]+' | sort -u)
extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
missing=$(comm -13 <(echo "$exported") <(echo "$declared"))
status=0
if [ -n "$extra" ]; then echo "exported but not public:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "declared but not exported:"; echo "$missing"; status=1; fi
exit $status
