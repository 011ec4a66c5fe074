#!/usr/bin/env bash
# The UDP path's cost while a crowd of idle clients sits on the API port (bench/flood.py).
#
# Usage: bench/flood.sh [flood.py options...]
#   e.g. bench/flood.sh --rates 25k,50k,flat --reps 3
#        bench/flood.sh --mode churn --churn 1000
#
# Builds the shared harness's gen and sink in a scratch folder, as relay-bench.sh does.
# Variables: WEXA_BENCH_HARNESS, WEXA_PROXY (default build/release/src/wexa-proxy).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
harness=${WEXA_BENCH_HARNESS:-$repo/../shared/bench}
proxy=${WEXA_PROXY:-$repo/build/release/src/wexa-proxy}
if [ ! -x "$proxy" ]; then
    echo "flood: no proxy at $proxy; build it first (cmake --preset release && cmake --build build/release)" >&2
    exit 1
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/flood-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp -R "$harness"/. "$scratch"/
chmod -R u+w "$scratch"
make -s -C "$scratch" gen sink
python3 "$repo/bench/flood.py" --proxy "$proxy" --harness "$scratch" "$@"
