#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan + UBSan; only the fuzz targets) and runs every
# fuzz target for FUZZ_SECONDS seconds (default 60), one after the other. New corpus units go
# to a scratch folder, never into the repository: the seeds in fuzz/corpus/<target>/ are only
# read. Exits 1 when a target finds a crash, leak, time-out or out-of-memory, and prints where
# its reproducer is.
#   FUZZ_SECONDS=600 fuzz/run.sh                 ten minutes each
#   FUZZ_TARGETS="fuzz_http" fuzz/run.sh         a subset
#   FUZZ_KEEP=1 fuzz/run.sh                      keep the scratch folder (corpus, logs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"fuzz_header fuzz_options fuzz_targets fuzz_http fuzz_nets fuzz_proxy_header fuzz_targets_file"}

echo "=== fuzz: building ==="
cmake --preset fuzz >/dev/null
# shellcheck disable=SC2086 # targets is a list of words
cmake --build build/fuzz -j2 --target $targets

scratch=$(mktemp -d "${TMPDIR:-/tmp}/wexa-fuzz.XXXXXX")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
passed=0
failed=0
for t in $targets; do
    work=$scratch/$t
    mkdir -p "$work/corpus" "$work/artifacts"
    args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix="$work/artifacts/")
    if [ -f "fuzz/$t.dict" ]; then
        args+=(-dict="fuzz/$t.dict")
    fi
    case $t in
        # Packets up to past the largest buffer class; the listener reads at most 64000 bytes.
        fuzz_header) args+=(-max_len=65600) ;;
    esac
    echo "=== fuzz: $t for ${seconds}s ==="
    if ! "build/fuzz/fuzz/$t" "${args[@]}" "$work/corpus" "fuzz/corpus/$t" >"$work/log" 2>&1; then
        status=1
        failed=$((failed + 1))
        tail -n 60 "$work/log" || true
        echo "fuzz: $t FAILED; log $work/log"
        for a in "$work"/artifacts/*; do
            [ -e "$a" ] || continue
            echo "fuzz: reproducer $a (run: build/fuzz/fuzz/$t $a)"
        done
        continue
    fi
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -n 1 || true)
    execs=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$work/log")
    units=$(find "$work/corpus" -type f | wc -l)
    echo "fuzz: $t ok: ${done_line:-no summary} exec/s ${execs:-?}, $units new units"
    passed=$((passed + 1))
done
echo "fuzz: $passed passed, $failed failed"

if [ "$status" -eq 0 ] && [ -z "${FUZZ_KEEP:-}" ]; then
    rm -rf "$scratch"
else
    echo "fuzz: scratch folder kept: $scratch"
fi
exit $status
