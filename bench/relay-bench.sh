#!/usr/bin/env bash
# Measures the built proxy against the two reference relays with the shared relay harness.
#
# Usage: bench/relay-bench.sh [drive.py options...]
#   e.g. bench/relay-bench.sh --mirror --size 1400
#        bench/relay-bench.sh --proto tcp --rates 2k,5k,10k,flat --out runs.jsonl
#
# The harness is copied to a scratch folder and built there with make, so its read-only
# source stays untouched; drive.py then runs from the current folder, so relative paths in
# --out/--log land here. Defaults for --size, --ntargets, --rates and --reps apply unless the
# options give their own.
#
# Variables:
#   WEXA_BENCH_HARNESS  the harness folder (default: ../shared/bench from the repository root)
#   WEXA_PROXY          the proxy binary (default: build/release/src/wexa-proxy)
#   KEEP_SCRATCH=1      keep the scratch folder and print where it is
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
harness=${WEXA_BENCH_HARNESS:-$repo/../shared/bench}
proxy=${WEXA_PROXY:-$repo/build/release/src/wexa-proxy}

if [ ! -f "$harness/drive.py" ]; then
    echo "relay-bench: no harness at $harness (set WEXA_BENCH_HARNESS)" >&2
    exit 1
fi
if [ ! -x "$proxy" ]; then
    echo "relay-bench: no proxy at $proxy; build it first:" >&2
    echo "  cmake --preset release && cmake --build build/release --target wexa-proxy" >&2
    exit 1
fi
proxy=$(cd "$(dirname "$proxy")" && pwd)/$(basename "$proxy")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/relay-bench.XXXXXX")
if [ "${KEEP_SCRATCH:-0}" = 1 ]; then
    echo "relay-bench: harness built in $scratch" >&2
else
    trap 'rm -rf "$scratch"' EXIT
fi
cp -R "$harness"/. "$scratch"/
chmod -R u+w "$scratch"
make -s -C "$scratch"

# Options the caller did not give get their defaults.
args=("$@")
given() {
    local opt=$1 a
    for a in "${args[@]+"${args[@]}"}"; do
        if [ "$a" = "$opt" ] || [[ "$a" == "$opt="* ]]; then
            return 0
        fi
    done
    return 1
}
defaults=()
given --size || defaults+=(--size 100)
given --ntargets || defaults+=(--ntargets 1)
given --rates || defaults+=(--rates 25k,50k,100k,flat)
given --reps || defaults+=(--reps 3)

# drive.py splits a relay's command line like a shell, so the path is quoted for it.
"$scratch/drive.py" --relay "wexa=$(printf '%q' "$proxy")" --relay floor-relay --relay batch-relay \
    "${defaults[@]}" "${args[@]+"${args[@]}"}"
