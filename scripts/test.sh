#!/usr/bin/env bash
# Builds wexa-proxy and every test, and runs them all: the debug build, then the same tests
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer (after the lint
# stage, scripts/lint.sh: clang-format and clang-tidy); then the fuzz
# targets (fuzz/run.sh, 40 seconds each unless FUZZ_SECONDS says otherwise); then the package
# stage (packaging/test-package.sh: Debian package, container image, Kubernetes manifests).
# The debug build's tests include the rehearsal of three replicas behind the kernel's balancer
# (ctest `rehearsal`, tests/rehearsal: network namespaces, so root only; skipped otherwise), run
# once, not again under the sanitizers.
# PRESETS="dev" ./scripts/test.sh runs a subset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

./scripts/install-deps.sh
presets=${PRESETS:-"dev lint asan tsan fuzz package"}
status=0
for preset in $presets; do
    echo "=== $preset ==="
    if [ "$preset" = fuzz ]; then
        # Short runs keep CI's fuzz stage, clang build included, to a few minutes.
        FUZZ_SECONDS=${FUZZ_SECONDS:-40} ./fuzz/run.sh || status=1
        continue
    fi
    if [ "$preset" = lint ]; then
        ./scripts/lint.sh || status=1
        continue
    fi
    if [ "$preset" = package ]; then
        ./packaging/test-package.sh || status=1
        continue
    fi
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" || status=1
done
exit $status
