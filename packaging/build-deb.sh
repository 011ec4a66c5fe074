#!/usr/bin/env bash
# Builds the Debian package wexa-proxy_<version>_<arch>.deb from this tree with
# dpkg-buildpackage -b -us -uc, in a copy of the tree under build/package/ (so the build
# leaves nothing in the tree and nothing beside it), then runs lintian on it.
# Output: build/package/wexa-proxy_*.deb, .changes, .buildinfo and lintian.txt.
# Needs the build dependencies of debian/control (scripts/install-deps.sh installs them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/package
src=$out/wexa-proxy

rm -rf "$out"
mkdir -p "$src"
# The tracked and the new files as they are now, without build output or git's own.
(cd "$root" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$root" && tar --no-recursion --null -T - -cf -) | tar -xf - -C "$src"

cd "$src"
DEB_BUILD_OPTIONS="parallel=${PACKAGE_JOBS:-2} ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc >"$out/build.log" 2>&1 || {
    tail -50 "$out/build.log" >&2
    echo "build-deb: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
}
cd "$out"
rm -rf "$src"

changes=$(ls "$out"/wexa-proxy_*.changes)
# The tags that remain are explained in debian/wexa-proxy.lintian-overrides; lintian's exit status is
# non-zero for errors only.
lintian --display-info --display-experimental --pedantic --show-overrides "$changes" | tee "$out/lintian.txt" || {
    echo "build-deb: lintian found errors (above)" >&2
    exit 1
}
ls -l "$out"/*.deb
