#!/usr/bin/env bash
# Makes a fresh Debian 12 root at DIR for building the package: minbase and build-essential
# (packaging/debootstrap-root.sh), then what `apt-get build-dep` installs from the
# debian/control of the source tree SRC, and nothing else. A Build-Depends entry that is
# missing fails the build there, where on a developer's machine the library is at hand.
# The root is kept as a tarball in WEXA_ROOT_CACHE (default /var/cache/wexa-proxy-ci) under a
# name made from debian/control's source stanza, so a changed Build-Depends makes a new one.
# Usage: packaging/build-root.sh DIR SRC   (as root; DIR must not exist or be empty)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: build-root.sh DIR SRC}
src=${2:?usage: build-root.sh DIR SRC}
cache=${WEXA_ROOT_CACHE:-/var/cache/wexa-proxy-ci}
key=$(sed -n '1,/^$/p' "$src/debian/control" | sha256sum | cut -c1-16)
tarball=$cache/bookworm-build-$key.tar.zst

mkdir -p "$dir"
if [ "$cache" != off ] && [ -s "$tarball" ]; then
    tar --zstd -xf "$tarball" -C "$dir"
    echo "build-root: unpacked $tarball"
    exit 0
fi
"$here/debootstrap-root.sh" "$dir" build-essential
cleanup() {
    while mountpoint -q "$dir/proc"; do umount -l "$dir/proc" || break; done
    rm -rf "$dir/tmp/wexa-build-deps"
}
trap cleanup EXIT
mount -t proc proc "$dir/proc"
cp /etc/resolv.conf "$dir/etc/resolv.conf"
# apt-get build-dep reads the control file of a source folder (given as a path).
mkdir -p "$dir/tmp/wexa-build-deps"
cp -a "$src/debian" "$dir/tmp/wexa-build-deps/"
in_root() {
    timeout 900 chroot "$dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"
}
{ in_root apt-get -q update && in_root apt-get -q build-dep -y --no-install-recommends /tmp/wexa-build-deps; } \
    >"$dir.build-dep.log" 2>&1 || {
    tail -30 "$dir.build-dep.log" >&2
    echo "build-root: apt-get build-dep failed" >&2
    exit 1
}
rm -f "$dir.build-dep.log"
in_root apt-get clean
cleanup
trap - EXIT
if [ "$cache" != off ]; then
    mkdir -p "$cache"
    # One build root at a time: the one for the Build-Depends of before goes.
    rm -f "$cache"/bookworm-build-*.tar.zst
    tar --zstd -cf "$tarball.tmp" -C "$dir" . && mv "$tarball.tmp" "$tarball"
fi
