#!/usr/bin/env bash
# Soak and overload runs of the built proxy on 127.0.0.1, with a main and a mirror UDP target
# (two wexa-sink receivers); the work is done by bench/soak.py.
#
# Usage: bench/soak.sh [overload] [options of bench/soak.py...]
#   soak (default): a generator at RATE packets per second for SECS seconds, a sample every
#     INTERVAL seconds (RSS, open fds, EnvelsInLease, /stats counters, the kernel's drops) into
#     a CSV, then a summary of the figures and of where every packet went.
#       RATE=8000 SECS=600 CSV=/tmp/soak.csv bench/soak.sh
#       bench/soak.sh --rate 2000 --secs 30 --interval 2
#   overload (also bench/overload.sh): finds the rate the proxy sustains (both receivers get
#     >= 99.9 % of what was sent, in short trials), offers twice that for SECS seconds (UDP 60,
#     TCP 30), then nothing for QUIET_SECS seconds, sampling all along.
#       bench/soak.sh overload
#       bench/soak.sh overload --proto tcp --csv /tmp/overload-tcp.csv
#
# Variables (options given on the command line win):
#   WEXA_PROXY  the proxy binary (default: build/release/src/wexa-proxy)
#   WEXA_SINK   the receiver and generator (default: build/release/src/wexa-sink)
#   RATE        soak: packets per second (10000)
#   SECS        seconds of load (soak 600; overload UDP 60, TCP 30)
#   QUIET_SECS  overload: seconds of no load after it (30)
#   INTERVAL    seconds between samples (soak 10, overload 5)
#   SIZE        bytes per packet (100)
#   CSV         where to write the samples (none)
# Everything it starts is ended by process id when it exits, however it exits (soak.py keeps
# the ids and ends them from its exit handler).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WEXA_PROXY=${WEXA_PROXY:-$repo/build/release/src/wexa-proxy}
export WEXA_SINK=${WEXA_SINK:-$repo/build/release/src/wexa-sink}

for bin in "$WEXA_PROXY" "$WEXA_SINK"; do
    if [ ! -x "$bin" ]; then
        echo "soak: no binary at $bin; build it first:" >&2
        echo "  cmake --preset release && cmake --build build/release --target wexa-proxy wexa-sink" >&2
        exit 1
    fi
done

mode=soak
if [ "${1:-}" = overload ]; then
    mode=overload
    shift
fi
args=("$mode" --size "${SIZE:-100}")
if [ "$mode" = soak ]; then
    args+=(--rate "${RATE:-10000}" --secs "${SECS:-600}" --interval "${INTERVAL:-10}")
else
    args+=(--quiet-secs "${QUIET_SECS:-30}" --interval "${INTERVAL:-5}")
    if [ -n "${SECS:-}" ]; then
        args+=(--secs "$SECS")
    fi
fi
if [ -n "${CSV:-}" ]; then
    args+=(--csv "$CSV")
fi
exec python3 "$repo/bench/soak.py" "${args[@]}" "$@"
