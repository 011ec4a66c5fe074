#!/usr/bin/env bash
# Builds wexa-proxy (release) and starts it in the foreground with the given flags.
# Without -targets / WEXA_TARGETS it starts the companion receiver wexa-sink on UDP 9000 and
# TCP 9100 on loopback and points the proxy at udp://127.0.0.1:9000, so that a packet sent to
# the proxy shows up, decoded, on this terminal.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target wexa-proxy wexa-sink

proxy=build/release/src/wexa-proxy
sink=build/release/src/wexa-sink

have_targets=0
if [ -n "${WEXA_TARGETS+x}" ]; then have_targets=1; fi
for arg in "$@"; do
    case "$arg" in
        -targets|--targets|-targets=*|--targets=*|-h|-help|--help) have_targets=1 ;;
    esac
done

if [ "$have_targets" -eq 1 ]; then
    exec "$proxy" "$@"
fi

"$sink" -udp 9000 -tcp 9100 &
sink_pid=$!
trap 'kill "$sink_pid" 2>/dev/null || true' EXIT
echo "wexa-sink listening on udp 127.0.0.1:9000 and tcp 127.0.0.1:9100 (pid $sink_pid)" >&2
"$proxy" -targets udp://127.0.0.1:9000 "$@" &
proxy_pid=$!
# Signals stop the proxy in order; the trap then stops the sink.
trap 'kill -TERM "$proxy_pid" 2>/dev/null || true' INT TERM QUIT
while kill -0 "$proxy_pid" 2>/dev/null; do
    wait "$proxy_pid" || true
done
