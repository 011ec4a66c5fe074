#!/usr/bin/env bash
# Installs the built package into a fresh Debian 12 root (packaging/debootstrap-root.sh), the
# way a new machine gets it: apt-get install of the .deb, its dependencies from the mirror.
# Then checks what it put in place, verifies the unit with systemd-analyze, and runs the
# installed proxy and wexa-sink in the root, as nobody, against a UDP and a TCP packet on
# 127.0.0.1 of a network namespace of the test's own, and asks the proxy to name its functions
# in a profile. Last it boots the root with systemd-nspawn (with a private network) and runs the
# service as systemd does (packaging/service-check.sh): Type=notify, the dynamic user, the
# hardening, the log's priorities in the journal, start and stop.
# As root. Usage: packaging/test-deb.sh [PACKAGE.deb]
# (default: build/package/wexa-proxy_*.deb from packaging/build-deb.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
# shellcheck source=packaging/checks.sh
. "$here/checks.sh"

deb=${1:-$(ls "$repo"/build/package/wexa-proxy_*.deb 2>/dev/null | grep -v dbgsym | head -1 || true)}
if [ ! -s "$deb" ]; then
    echo "test-deb: no package; build it first with packaging/build-deb.sh" >&2
    exit 1
fi

work=$(mktemp -d /tmp/wexa-deb-test.XXXXXX)
root=$work/root
relay_pids=""
cleanup() {
    set +e
    # shellcheck disable=SC2086
    [ -n "$relay_pids" ] && kill -KILL $relay_pids 2>/dev/null || true
    net_stop
    for m in "$root/proc"; do
        while mountpoint -q "$m"; do umount -l "$m" || break; done
    done
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$here/debootstrap-root.sh" "$root"
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/wexa-proxy.deb"

in_root() {
    timeout 300 chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"
}
check "apt-get installs the package and its dependencies" bash -c "
    $(declare -f in_root); root='$root'
    in_root apt-get -q update && in_root apt-get -q install -y --no-install-recommends /tmp/wexa-proxy.deb"
if [ "$checks_failed" -ne 0 ]; then
    checks_done
fi
for f in /usr/bin/wexa-proxy /usr/bin/wexa-sink /lib/systemd/system/wexa-proxy.service \
    /lib/systemd/system/wexa-proxy.socket \
    /usr/share/man/man1/wexa-proxy.1.gz /usr/share/man/man1/wexa-sink.1.gz \
    /usr/share/doc/wexa-proxy/README.md.gz; do
    check "installs $f" test -s "$root$f"
done
check "/etc/default/wexa-proxy is a conffile" bash -c \
    "$(declare -f in_root); root='$root'; in_root dpkg-query -W -f='\${Conffiles}' wexa-proxy | grep -q ' /etc/default/wexa-proxy '"
check "the default environment binds the API to 127.0.0.1" grep -qx 'API_IP=127.0.0.1' "$root/etc/default/wexa-proxy"
check "the unit is installed, not enabled (it needs targets first)" bash -c \
    "$(declare -f in_root); root='$root'; [ \"\$(in_root systemctl is-enabled wexa-proxy.service)\" = disabled ]"
check "the socket unit is installed, not enabled (socket activation is the operator's choice)" bash -c \
    "$(declare -f in_root); root='$root'; [ \"\$(in_root systemctl is-enabled wexa-proxy.socket)\" = disabled ]"
check "systemd-analyze verify accepts the installed units" bash -c \
    "$(declare -f in_root); root='$root'; out=\$(in_root systemd-analyze verify --man=no /lib/systemd/system/wexa-proxy.service /lib/systemd/system/wexa-proxy.socket 2>&1); echo \"\$out\"; [ -z \"\$out\" ]"
check "wexa-proxy(1) renders" bash -c "zcat '$root/usr/share/man/man1/wexa-proxy.1.gz' | grep -q '^\.SH OPTIONS'"

# The settings the service gets from its environment file, with the test's own ports after them.
mapfile -t defaults < <(grep -E '^[A-Z_]+=' "$root/etc/default/wexa-proxy")
SINK_CMD=(/usr/sbin/chroot --userspec=65534:65534 "$root" /usr/bin/wexa-sink)
relay_packets "$root" 65534:65534 "$work" -- "${defaults[@]}"

# The unit as systemd runs it: the root booted with systemd-nspawn, a check script run at boot
# (packaging/service-check.sh) that starts and stops the service and powers off.
# The network is private to the container: the service's ports (those of the default
# environment file) are free there whatever runs on this machine.
umount -l "$root/proc"
cp "$here/service-check.sh" "$root/root/service-check.sh"
cat >"$root/etc/systemd/system/wexa-check.service" <<UNIT
[Unit]
Description=checks of wexa-proxy.service
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/root/service-check.sh
UNIT
mkdir -p "$root/etc/systemd/system/default.target.wants"
ln -sf ../wexa-check.service "$root/etc/systemd/system/default.target.wants/"
timeout -k 10 180 systemd-nspawn --quiet --register=no --keep-unit --console=read-only --private-network \
    -M "wexa-check-$$" -D "$root" -b >"$work/boot.log" 2>&1 || true
results=$root/root/service-checks.txt
if ! grep -q '^done' "$results" 2>/dev/null; then
    check "the booted root ran the service checks" bash -c "tail -30 '$work/boot.log'; false"
fi
if [ -f "$results" ]; then
    while IFS=$'\t' read -r verdict what detail; do
        [ "$verdict" = done ] && continue
        check "under systemd: $what" bash -c "[ '$verdict' = ok ] || { echo \"\$1\"; false; }" _ "$detail"
    done <"$results"
fi
checks_done
