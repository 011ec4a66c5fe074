#!/usr/bin/env bash
# Makes a fresh Debian 12 (bookworm) root at DIR, minimal (debootstrap --variant=minbase) plus
# the packages given (default systemd: what a new machine has before the package goes on it;
# packaging/build-root.sh asks for build-essential), from the mirror apt on this machine uses.
# The root is kept as a tarball in WEXA_ROOT_CACHE (default /var/cache/wexa-proxy-ci, outside
# the tree) and unpacked from there next time; without the cache, or with
# WEXA_ROOT_CACHE=off, debootstrap runs (a few minutes).
# Usage: packaging/debootstrap-root.sh DIR [PACKAGE,...]   (as root; DIR must not exist or be empty)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: debootstrap-root.sh DIR [PACKAGE,...]}
include=${2:-systemd}
cache=${WEXA_ROOT_CACHE:-/var/cache/wexa-proxy-ci}
suite=bookworm
tarball=$cache/$suite-minbase-${include//,/-}.tar.gz

mkdir -p "$dir"
if [ "$cache" != off ] && [ -s "$tarball" ]; then
    tar -xzf "$tarball" -C "$dir"
    echo "debootstrap-root: unpacked $tarball"
    exit 0
fi
mirror=$("$here/debian-mirror.sh")
echo "debootstrap-root: debootstrap $suite from $mirror"
timeout 900 debootstrap --variant=minbase --include="$include" "$suite" "$dir" "$mirror" \
    >"$dir.debootstrap.log" 2>&1 || {
    tail -20 "$dir.debootstrap.log" >&2
    echo "debootstrap-root: debootstrap failed" >&2
    exit 1
}
rm -f "$dir.debootstrap.log"
# The downloaded packages are not needed in the root.
rm -f "$dir"/var/cache/apt/archives/*.deb
if [ "$cache" != off ]; then
    mkdir -p "$cache"
    tar -czf "$tarball.tmp" -C "$dir" . && mv "$tarball.tmp" "$tarball"
fi
