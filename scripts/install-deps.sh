#!/usr/bin/env bash
# Installs everything wexa-proxy needs to build, test and profile, from Debian 12 packages.
# Idempotent: when every package is present it changes nothing and does not touch the network.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libboost1.81-dev
    libfmt-dev
    libhowardhinnant-date-dev tzdata
    liburiparser-dev
    libgtest-dev libgmock-dev googletest
    libbenchmark-dev
    libgoogle-perftools-dev google-perftools
    # Go's pprof (`go tool pprof`), the other pprof client the end-to-end tests read profiles with.
    golang-go
    # Prometheus and promtool: the alert rules' checks (deploy/prometheus/check.sh) and the
    # end-to-end test that scrapes the proxy with a real server of its own on loopback.
    prometheus
    # check.sh reads the rules and their tests to find a rule without a case.
    python3-yaml
    clang libclang-rt-14-dev clang-format clang-tidy
    libsystemd-dev
    # The metrics' families and text format.
    prometheus-cpp-dev
    curl python3 procps
    # The package stage: the Debian package, fresh roots to build it in (kept compressed with
    # zstd) and to install it in and boot with systemd-nspawn, the container image, network
    # namespaces for its tests (ip).
    debhelper lintian debootstrap systemd-container podman zstd iproute2
    # The rehearsal of replicas behind the kernel's balancer (tests/rehearsal): network
    # namespaces and veth links (iproute2, above), nftables' DNAT, and conntrack to drop a gone
    # replica's flows.
    nftables conntrack
)
# Node.js and npm for the Kubernetes manifests' validator; a machine may have them from
# elsewhere, so only a missing command brings Debian's packages.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
