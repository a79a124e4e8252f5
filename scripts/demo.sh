#!/usr/bin/env bash
# Runs the demonstration session against a local server.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f examples/demo.py ]; then
  echo "The demo arrives with the Python module; until then run 'make test'."
  exit 0
fi
exec "$1" examples/demo.py
