#!/usr/bin/env bash
# `make bench`: the Google Benchmarks of the build, then the client comparison table
# (bench/compare.py). A report, not a test: it exits 0 whatever the figures say.
#
#   scripts/bench.sh [PYTHON2]    (BUILD_DIR=build, BENCH_ROWS=1000000, BENCH_RUNS=5,
#                                  BENCH_WRITE_ROWS=1000000, BENCH_WRITE_RUNS=3)
set -uo pipefail
cd "$(dirname "$0")/.."
python2=${1:-/root/.pyenv/versions/2.7.18/bin/python2.7}
build=${BUILD_DIR:-build}

if [ ! -d "$build/bench" ]; then
  echo "bench: $build/bench is missing (the benchmarks are built only without sanitizers)"
  exit 0
fi

# Google Benchmark executables are told apart from the plain programs by the library they use.
for exe in "$build"/bench/*; do
  [ -f "$exe" ] && [ -x "$exe" ] && [[ "$exe" != *.so ]] || continue
  ldd "$exe" 2>/dev/null | grep -q libbenchmark || continue
  echo "== $(basename "$exe")"
  "$exe" || echo "bench: $(basename "$exe") failed"
  echo
done

echo "== client comparison"
/usr/bin/python3 bench/compare.py --build "$build" --python2 "$python2" \
  --rows "${BENCH_ROWS:-1000000}" --runs "${BENCH_RUNS:-5}" \
  --write-rows "${BENCH_WRITE_ROWS:-1000000}" --write-runs "${BENCH_WRITE_RUNS:-3}" \
  || echo "bench: the comparison could not run"
exit 0
