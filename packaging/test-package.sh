#!/usr/bin/env bash
# The package stage of scripts/test.sh: builds the Debian package (and lintian), installs it
# into a fresh Debian root and relays packets through it, builds the container image and runs
# its entrypoint, and validates the Kubernetes manifests. Each step's checks are counted, a
# step that fails outright counts as one failure; the last line reads
# "package: N passed, M failed". As root (debootstrap, chroot, mounts, podman).
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
passed=0
failed=0
log=$(mktemp /tmp/wexa-package-stage.XXXXXX)
trap 'rm -f "$log"' EXIT

step() {
    local name=$1 start=$SECONDS rc
    shift
    echo "--- $name"
    "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    # A step with its own checks reports them in a "checks: N passed, M failed" line.
    local counts
    counts=$(sed -n 's/^checks: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log" | awk '{p += $1; f += $2} END {print p + 0, f + 0}')
    local p=${counts% *} f=${counts#* }
    if [ "$p" -eq 0 ] && [ "$f" -eq 0 ]; then
        if [ "$rc" -eq 0 ]; then p=1; else f=1; fi
    elif [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
        f=1
    fi
    passed=$((passed + p))
    failed=$((failed + f))
    echo "--- $name: $((SECONDS - start)) s, status $rc"
    return "$rc"
}

if step "build the Debian package" packaging/build-deb.sh; then
    step "install it into a fresh Debian root and relay packets" packaging/test-deb.sh
    step "build the container image" packaging/build-image.sh &&
        step "run the image's entrypoint" packaging/test-image.sh
fi
step "validate the Kubernetes manifests" deploy/kubernetes/validate.sh
echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
