#!/usr/bin/env bash
# The package stage of scripts/test.sh: builds the Debian package (and lintian) from a plain
# copy of the tree, without git, in a fresh Debian root that has only build-essential and the
# Build-Depends; installs it into a fresh Debian root and relays packets through it, builds the
# container image and runs its entrypoint, and validates the Kubernetes manifests. Each step's
# checks are counted, a step that fails outright counts as one failure; the last line reads
# "package: N passed, M failed". As root (debootstrap, chroot, mounts, podman).
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
passed=0
failed=0
log=$(mktemp /tmp/wexa-package-stage.XXXXXX)
plain=$(mktemp -d /tmp/wexa-package-source.XXXXXX)
trap 'rm -f "$log"; rm -rf "$plain"' EXIT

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

# The tree as a release tarball has it: `git archive` of what is in the checkout now (a
# snapshot taken with an index of its own, so uncommitted changes and new files are in it), or
# in a tree without git a copy of its files. The build there finds no .git and no git command.
export_plain_tree() {
    local dest=$plain/wexa-proxy
    mkdir -p "$dest"
    if [ -e .git ] && command -v git >/dev/null; then
        local tree
        tree=$(export GIT_INDEX_FILE=$plain/index && git add -A . && git write-tree) &&
            git archive "$tree" | tar -xf - -C "$dest"
    else
        packaging/source-tree.sh . "$dest"
    fi
    mkdir -p "$plain/no-git"
    printf '#!/bin/sh\necho "git: command not found" >&2\nexit 127\n' >"$plain/no-git/git"
    chmod +x "$plain/no-git/git"
}
build_from_plain_tree() {
    export_plain_tree || return 1
    PATH=$plain/no-git:$PATH WEXA_BUILD_ROOT=clean "$plain/wexa-proxy/packaging/build-deb.sh" || return 1
    rm -rf build/package && mkdir -p build && cp -a "$plain/wexa-proxy/build/package" build/package
}

if step "build the Debian package from a plain tree in a clean Debian root" build_from_plain_tree; then
    step "install it into a fresh Debian root and relay packets" packaging/test-deb.sh
    step "build the container image" packaging/build-image.sh &&
        step "run the image's entrypoint" packaging/test-image.sh
fi
step "validate the Kubernetes manifests" deploy/kubernetes/validate.sh
echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
