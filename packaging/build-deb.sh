#!/usr/bin/env bash
# Builds the Debian package wexa-proxy_<version>_<arch>.deb from this tree with
# dpkg-buildpackage -b -us -uc, in a copy of the tree under build/package/ (so the build
# leaves nothing in the tree and nothing beside it), then runs lintian on it.
# Output: build/package/wexa-proxy_*.deb, .changes, .buildinfo and lintian.txt.
# Needs the build dependencies of debian/control (scripts/install-deps.sh installs them).
# With WEXA_BUILD_ROOT=clean (as root; the package stage sets it) the build runs in a fresh
# Debian 12 root that has only build-essential and what `apt-get build-dep` installs from
# debian/control (packaging/build-root.sh), which proves the Build-Depends complete.
# The tree may be a git checkout or a plain one (packaging/source-tree.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=$root/build/package
src=$out/wexa-proxy

rm -rf "$out"
mkdir -p "$out"
"$here/source-tree.sh" "$root" "$src"

build_here() {
    cd "$src" &&
        DEB_BUILD_OPTIONS="parallel=${PACKAGE_JOBS:-2} ${DEB_BUILD_OPTIONS:-}" \
            dpkg-buildpackage -b -us -uc
}

build_in_clean_root() {
    local work broot
    work=$(mktemp -d /tmp/wexa-build-deb.XXXXXX)
    broot=$work/root
    # shellcheck disable=SC2064
    trap "while mountpoint -q '$broot/proc'; do umount -l '$broot/proc' || break; done; rm -rf --one-file-system '$work'" EXIT
    # (Run where a failure does not stop the script by itself: each step says so.)
    "$here/build-root.sh" "$broot" "$src" || return 1
    mkdir -p "$broot/build" && cp -a "$src" "$broot/build/wexa-proxy" &&
        mount -t proc proc "$broot/proc" || return 1
    timeout 3600 chroot "$broot" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEB_BUILD_OPTIONS="parallel=${PACKAGE_JOBS:-2} ${DEB_BUILD_OPTIONS:-}" \
        sh -c 'cd /build/wexa-proxy && dpkg-buildpackage -b -us -uc' || return 1
    cp "$broot"/build/wexa-proxy*_*.deb "$broot"/build/wexa-proxy_*.changes \
        "$broot"/build/wexa-proxy_*.buildinfo "$out/"
}

case ${WEXA_BUILD_ROOT:-here} in
here) build=build_here ;;
clean) build=build_in_clean_root ;;
*)
    echo "build-deb: WEXA_BUILD_ROOT is 'here' or 'clean', not '$WEXA_BUILD_ROOT'" >&2
    exit 2
    ;;
esac
($build) >"$out/build.log" 2>&1 || {
    tail -50 "$out/build.log" >&2
    echo "build-deb: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
}
cd "$out"
rm -rf "$src"

changes=$(ls "$out"/wexa-proxy_*.changes)
# The tags that remain are explained in debian/wexa-proxy.lintian-overrides and shown as "O:".
# An overridden error still sets lintian's exit status 2 when overrides are shown, so the
# verdict is read from the tags: no error and no warning (1 is lintian's own failure).
status=0
lintian --display-info --display-experimental --pedantic --show-overrides "$changes" >"$out/lintian.txt" || status=$?
cat "$out/lintian.txt"
if [ "$status" -eq 1 ] || grep -q '^[EW]: ' "$out/lintian.txt"; then
    echo "build-deb: lintian found errors or warnings (above)" >&2
    exit 1
fi
ls -l "$out"/*.deb
