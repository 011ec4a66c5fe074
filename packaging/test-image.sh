#!/usr/bin/env bash
# Checks the image from packaging/build-image.sh without starting a container (the runtime
# here refuses to): mounts it (podman image mount), checks what is in it, and runs its
# entrypoint with chroot as the image's user, with /proc mounted as a container has it,
# against a UDP and a TCP packet on 127.0.0.1 to wexa-sink from the same package. As root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
# shellcheck source=packaging/checks.sh
. "$here/checks.sh"
version=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)
image=${IMAGE:-localhost/wexa-proxy:$version}
sink=$repo/build/image/deb/usr/bin/wexa-sink
if ! podman image exists "$image" || [ ! -x "$sink" ]; then
    echo "test-image: no image $image; build it first with packaging/build-image.sh" >&2
    exit 1
fi

work=$(mktemp -d /tmp/wexa-image-test.XXXXXX)
mnt=""
relay_pids=""
cleanup() {
    set +e
    # shellcheck disable=SC2086
    [ -n "$relay_pids" ] && kill -KILL $relay_pids 2>/dev/null || true
    if [ -n "$mnt" ]; then
        while mountpoint -q "$mnt/proc"; do umount -l "$mnt/proc" || break; done
        podman image unmount "$image" >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

config() { podman image inspect --format "$1" "$image"; }
check "runs as the non-root user 10001:10001" [ "$(config '{{.Config.User}}')" = 10001:10001 ]
check "the entrypoint is the proxy" [ "$(config '{{json .Config.Entrypoint}}')" = '["/usr/bin/wexa-proxy"]' ]
check "exposes 8641/udp, 8651/tcp and 8080/tcp" bash -c \
    "[ \"\$(podman image inspect --format '{{range \$p, \$_ := .Config.ExposedPorts}}{{\$p}} {{end}}' '$image')\" = '8080/tcp 8641/udp 8651/tcp ' ]"

mnt=$(podman image mount "$image")
check "no shell and no package manager in the image" bash -c \
    "! ls '$mnt/bin/sh' '$mnt/usr/bin/sh' '$mnt/usr/bin/bash' '$mnt/usr/bin/dpkg' '$mnt/usr/bin/apt' 2>/dev/null | grep -q ."
check "only the proxy is a program in the image" bash -c \
    "[ \"\$(find '$mnt' -xdev -type f -perm -u+x ! -name '*.so*' | sed 's|^$mnt||')\" = /usr/bin/wexa-proxy ]"
check "the zone data of the default time zone is there" test -s "$mnt/usr/share/zoneinfo/Asia/Irkutsk"
check "the proxy starts inside the image with its libraries (-h prints its usage)" bash -c \
    "chroot --userspec=10001:10001 '$mnt' /usr/bin/wexa-proxy -h 2>&1 | grep -q '^Usage of wexa-proxy:'"

mount -t proc proc "$mnt/proc"
SINK_CMD=("$sink")
relay_packets "$mnt" 10001:10001 "$work" --
echo "test-image: $image is $(($(config '{{.Size}}') / 1024 / 1024)) MiB"
checks_done
