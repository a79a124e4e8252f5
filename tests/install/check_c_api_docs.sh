#!/usr/bin/env bash
# Fails unless docs/c-api.md describes every public name of the header (each PQ_EXPORT call
# and variable appears in it as `name` or `name(...)`), and names no call the header does not declare.
set -euo pipefail
header=$1 doc=$2
declared=$(grep -E 'PQ_EXPORT' "$header" -A3 | tr '\n' ' ' |
           grep -oE '\b(PQ[A-Za-z0-9_]+|simple_prompt|checkPasswordComplexity|prompt_state)\b[[:space:]]*[(;\[]' |
           grep -oE '^[A-Za-z0-9_]+' | sort -u)
documented=$(grep -oE '`(PQ[A-Za-z0-9_]+|simple_prompt|checkPasswordComplexity|prompt_state)[`(]' "$doc" |
             tr -d '`(' | sort -u)
# Type names of the header (PQnoticeReceiver and the like) may be mentioned too.
types=$(grep -oE 'typedef [^;]*\(\*(PQ[A-Za-z0-9_]+)\)' "$header" | grep -oE 'PQ[A-Za-z0-9_]+' | sort -u)
missing=$(comm -23 <(echo "$declared") <(echo "$documented"))
stale=$(comm -13 <(echo "$declared") <(echo "$documented") | comm -23 - <(echo "$types"))
status=0
if [ -n "$missing" ]; then echo "public names missing from $doc:"; echo "$missing"; status=1; fi
if [ -n "$stale" ]; then echo "$doc names calls the header does not declare:"; echo "$stale"; status=1; fi
[ $status -eq 0 ] && echo "$(echo "$declared" | wc -l) public names documented"
exit $status
