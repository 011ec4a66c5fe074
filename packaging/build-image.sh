#!/usr/bin/env bash
# Builds the container image wexa-proxy:<version> (Containerfile at the root) with podman,
# from scratch: the build context's rootfs/ holds /usr/bin/wexa-proxy from the Debian package
# (packaging/build-deb.sh, run first when build/package has none), the libraries ldd names
# for it, /usr/share/zoneinfo, /etc/passwd and /etc/group with the user wexa (10001), an
# nsswitch.conf, and empty /tmp (the CPU profile is written there) and /proc. Image scanners
# see what it holds: the dpkg status entry of each package a copied file comes from (and of
# wexa-proxy) in /var/lib/dpkg/status.d/, one file each as minimal distroless images have them,
# and the OCI labels source, revision, created and version.
# Prints the image's size. As root. IMAGE=name:tag overrides the name; IMAGE_SOURCE sets the
# source label (default: git's remote "origin", else "unknown").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
version=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)
image=${IMAGE:-localhost/wexa-proxy:$version}

deb=$(ls "$repo"/build/package/wexa-proxy_*.deb 2>/dev/null | grep -v dbgsym | head -1 || true)
if [ -z "$deb" ]; then
    "$here/build-deb.sh"
    deb=$(ls "$repo"/build/package/wexa-proxy_*.deb | grep -v dbgsym | head -1)
fi

ctx=$repo/build/image/context
rootfs=$ctx/rootfs
rm -rf "$repo/build/image"
mkdir -p "$rootfs" "$repo/build/image/deb"
dpkg-deb -x "$deb" "$repo/build/image/deb"

# Debian 12's layout: /lib and /lib64 are links into /usr, so the paths ldd prints resolve.
mkdir -p "$rootfs"/usr/bin "$rootfs"/usr/lib "$rootfs"/usr/lib64 "$rootfs"/etc \
    "$rootfs"/usr/share "$rootfs"/proc
ln -s usr/lib "$rootfs/lib"
ln -s usr/lib64 "$rootfs/lib64"
install -m 0755 "$repo/build/image/deb/usr/bin/wexa-proxy" "$rootfs/usr/bin/wexa-proxy"
install -d -m 1777 "$rootfs/tmp"

# Each library under the name the loader looks for (the soname), with the file's contents.
libs=$(ldd "$rootfs/usr/bin/wexa-proxy" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
if [ -z "$libs" ] || ldd "$rootfs/usr/bin/wexa-proxy" | grep -q 'not found'; then
    echo "build-image: ldd cannot resolve the proxy's libraries" >&2
    exit 1
fi
for lib in $libs; do
    mkdir -p "$rootfs$(dirname "$lib")"
    cp -L "$lib" "$rootfs$lib"
done
cp -a /usr/share/zoneinfo "$rootfs/usr/share/zoneinfo"

# The packages the copied files come from, as dpkg on this machine has them installed.
status=$rootfs/var/lib/dpkg/status.d
mkdir -p "$status"
# shellcheck disable=SC2086 # one path a word
owners=$( { printf '%s\n' $libs; find /usr/share/zoneinfo \( -type f -o -type l \); } | "$here/dpkg-owner.sh") || {
    echo "build-image: files that no installed package ships:" >&2
    grep $'^-\t' <<<"$owners" >&2
    exit 1
}
for pkg in $(cut -f1 <<<"$owners" | sed 's/, /\n/g' | sort -u); do
    dpkg-query -s "$pkg" >"$status/${pkg%%:*}"
done
# The proxy's own entry, from its package.
dpkg-deb -f "$deb" | sed '/^Package:/a Status: install ok installed' >"$status/wexa-proxy"

cat >"$rootfs/etc/passwd" <<'PASSWD'
root:x:0:0:root:/nonexistent:/nonexistent
wexa:x:10001:10001:wexa-proxy:/nonexistent:/nonexistent
PASSWD
cat >"$rootfs/etc/group" <<'GROUP'
root:x:0:
wexa:x:10001:
GROUP
# Target names resolve through /etc/hosts, then DNS (Kubernetes mounts both files).
echo 'hosts: files dns' >"$rootfs/etc/nsswitch.conf"

# The previous build of the same name goes, so rebuilds leave no unnamed images behind.
podman image rm --force "$image" >/dev/null 2>&1 || true
# The OCI labels: the revision of the tree (packaging/tree-revision.sh); created in RFC 3339
# (SOURCE_DATE_EPOCH when set).
revision=$("$here/tree-revision.sh" "$repo")
source=${IMAGE_SOURCE:-}
if [ -z "$source" ] && [ -e "$repo/.git" ] && command -v git >/dev/null 2>&1; then
    source=$(git -C "$repo" config --get remote.origin.url || true)
fi
created=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y-%m-%dT%H:%M:%SZ)
podman build --quiet -f "$repo/Containerfile" -t "$image" \
    --label org.opencontainers.image.source="${source:-unknown}" \
    --label org.opencontainers.image.revision="$revision" \
    --label org.opencontainers.image.created="$created" \
    --label org.opencontainers.image.version="$version" \
    "$ctx" >/dev/null
size=$(podman image inspect --format '{{.Size}}' "$image")
echo "build-image: $image, $((size / 1024 / 1024)) MiB ($size bytes)"
