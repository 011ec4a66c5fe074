#!/usr/bin/env bash
# Builds wexa-proxy and every test, and runs them all: the debug build, then the same tests
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
# PRESETS="dev" ./scripts/test.sh runs a subset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

./scripts/install-deps.sh
presets=${PRESETS:-"dev asan tsan"}
status=0
for preset in $presets; do
    echo "=== $preset ==="
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" || status=1
done
exit $status
