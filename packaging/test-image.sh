#!/usr/bin/env bash
# Checks the image from packaging/build-image.sh without starting a container (the runtime
# here refuses to): mounts it (podman image mount), checks what is in it, and runs its
# entrypoint with chroot as the image's user, with /proc mounted as a container has it and a
# tmpfs on /tmp (as `podman run --read-only --tmpfs /tmp` gives), against a UDP and a TCP packet
# on 127.0.0.1 of a network namespace of its own to wexa-sink from the same package, and asks it
# to name its functions in a profile. Checks the dpkg status entries and OCI labels that image
# scanners read. As root.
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
    net_stop
    if [ -n "$mnt" ]; then
        for m in "$mnt/proc" "$mnt/tmp"; do
            while mountpoint -q "$m"; do umount -l "$m" || break; done
        done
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
label() { config "{{index .Config.Labels \"org.opencontainers.image.$1\"}}"; }
revision=$("$here/tree-revision.sh" "$repo")
check "the revision label is $revision" [ "$(label revision)" = "$revision" ]
check "the version label is $version" [ "$(label version)" = "$version" ]
check "the created label is a time in RFC 3339 ($(label created))" bash -c \
    "grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})\$' <<<'$(label created)' && date -d '$(label created)' >/dev/null"
check "the source label is set ($(label source))" [ -n "$(label source)" ]

mnt=$(podman image mount "$image")
# Each file copied from this machine belongs to a package whose status entry the image has,
# at the version installed here; the proxy's entry is its package's.
status_entries_complete() {
    local entries=$mnt/var/lib/dpkg/status.d pkg want
    (cd "$mnt" && find . -xdev \( -type f -o -type l \) | sed 's|^\.||') |
        grep -Ev '^/(lib|lib64|etc/(passwd|group|nsswitch\.conf)|usr/bin/wexa-proxy|var/lib/dpkg/status\.d/.*)$' |
        "$here/dpkg-owner.sh" >"$work/owners" || {
        echo "files no package ships:"
        grep $'^-\t' "$work/owners"
        return 1
    }
    for pkg in $(cut -f1 "$work/owners" | sed 's/, /\n/g' | sort -u); do
        want=$(dpkg-query -W -f='${Version}' "$pkg")
        if ! grep -qx "Version: $want" "$entries/${pkg%%:*}" 2>/dev/null ||
            ! grep -qx 'Status: install ok installed' "$entries/${pkg%%:*}"; then
            echo "$pkg $want: no entry, or another version, in $entries/${pkg%%:*}"
            return 1
        fi
    done
    grep -qx "Version: $version" "$entries/wexa-proxy" || { echo "no entry for wexa-proxy $version"; return 1; }
    echo "$(cut -f1 "$work/owners" | sort -u | wc -l) packages"
}
check "the dpkg status entries name every package a copied file belongs to" status_entries_complete

check "no shell and no package manager in the image" bash -c \
    "! ls '$mnt/bin/sh' '$mnt/usr/bin/sh' '$mnt/usr/bin/bash' '$mnt/usr/bin/dpkg' '$mnt/usr/bin/apt' 2>/dev/null | grep -q ."
check "only the proxy is a program in the image" bash -c \
    "[ \"\$(find '$mnt' -xdev -type f -perm -u+x ! -name '*.so*' | sed 's|^$mnt||')\" = /usr/bin/wexa-proxy ]"
check "the zone data of the default time zone is there" test -s "$mnt/usr/share/zoneinfo/Asia/Irkutsk"
check "the proxy starts inside the image with its libraries (-h prints its usage)" bash -c \
    "chroot --userspec=10001:10001 '$mnt' /usr/bin/wexa-proxy -h 2>&1 | grep -q '^Usage of wexa-proxy:'"

mount -t proc proc "$mnt/proc"
# The CPU profile is written to /tmp: a container run read-only gets it with --tmpfs /tmp.
mount -t tmpfs -o mode=1777,size=64m tmpfs "$mnt/tmp"
SINK_CMD=("$sink")
relay_packets "$mnt" 10001:10001 "$work" --
echo "test-image: $image is $(($(config '{{.Size}}') / 1024 / 1024)) MiB"
checks_done
