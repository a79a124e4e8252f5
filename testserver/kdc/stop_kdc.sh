#!/bin/sh
# Stops the KDC that start_kdc.sh started for DIR and removes DIR.
#   stop_kdc.sh DIR
set -u
dir=$1
if [ -f "$dir/kdc.pid" ]; then
    pid=$(cat "$dir/kdc.pid")
    kill "$pid" 2>/dev/null
    # Wait for it to go so that the directory can be removed.
    n=0
    while kill -0 "$pid" 2>/dev/null && [ $n -lt 100 ]; do sleep 0.05; n=$((n + 1)); done
fi
rm -rf "$dir"
