# Sourced by the packaging tests: named checks that count, and a closing line.
#   check "what it shows" command args...   runs the command; ok or FAIL with its output
#   checks_done                             prints "checks: N passed, M failed"; status 1 on a failure
checks_passed=0
checks_failed=0

check() {
    local name=$1
    shift
    local out
    if out=$("$@" 2>&1); then
        checks_passed=$((checks_passed + 1))
        echo "ok   $name"
    else
        checks_failed=$((checks_failed + 1))
        echo "FAIL $name"
        [ -n "$out" ] && printf '%s\n' "$out" | tail -20 | sed 's/^/     /'
    fi
    return 0
}

checks_done() {
    echo "checks: $checks_passed passed, $checks_failed failed"
    [ "$checks_failed" -eq 0 ]
}

# Free loopback ports, one per argument word (udp or tcp): bound to port 0, read back, closed.
free_ports() {
    python3 - "$@" <<'PY'
import socket, sys
socks = []
for kind in sys.argv[1:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# True once a socket of this kind is bound (udp) or listening (tcp) on the local port; waits
# at most $3 seconds.
wait_port() {
    local kind=$1 port=$2 secs=${3:-15} hex state tables
    hex=$(printf ':%04X' "$port")
    if [ "$kind" = udp ]; then tables="/proc/net/udp /proc/net/udp6"; state=07; else
        tables="/proc/net/tcp /proc/net/tcp6"; state=0A; fi
    for _ in $(seq $((secs * 10))); do
        # shellcheck disable=SC2086
        if awk -v p="$hex" -v s="$state" 'substr($2, length($2) - 4) == p && $4 == s { f = 1 } END { exit !f }' $tables; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Waits at most $2 seconds for process $1 to end; true when it did.
wait_gone() {
    local pid=$1 secs=${2:-15}
    for _ in $(seq $((secs * 10))); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

# Runs the proxy inside ROOT as UID:GID (numeric; chroot --userspec, with only the environment given
# as NAME=value words after --) against a UDP sink started by the command in the array
# named by SINK_CMD, sends one UDP and one TCP packet through it on 127.0.0.1 and stops it with
# SIGTERM. Every process it starts is killed by its id on the way out.
#   relay_packets ROOT UID:GID WORKDIR -- NAME=value...
relay_packets() {
    local root=$1 user=$2 work=$3
    shift 4
    local udp tcp api sink
    read -r udp tcp api sink < <(free_ports udp tcp tcp udp)
    local -n sinkCmd=SINK_CMD
    "${sinkCmd[@]}" -udp "$sink" -exit-after 2 >"$work/sink.out" 2>"$work/sink.err" &
    local sinkPid=$!
    env -i "$@" WEXA_TARGETS="udp://127.0.0.1:$sink" LISTEN_UDP="$udp" LISTEN_TCP="$tcp" \
        API_PORT="$api" API_IP=127.0.0.1 \
        /usr/sbin/chroot --userspec="$user" "$root" /usr/bin/wexa-proxy \
        >"$work/proxy.out" 2>"$work/proxy.err" &
    local proxyPid=$!
    relay_pids="$sinkPid $proxyPid"

    check "proxy binds UDP $udp, TCP $tcp and the API on $api" \
        bash -c "$(declare -f wait_port); wait_port udp $udp && wait_port tcp $tcp && wait_port tcp $api && wait_port udp $sink"
    check "proxy runs as $user" bash -c "[ \"\$(stat -c %u:%g /proc/$proxyPid)\" = '$user' ]"
    printf 'hello' >"/dev/udp/127.0.0.1/$udp" || true
    printf 'world!' >"/dev/tcp/127.0.0.1/$tcp" || true
    check "the sink gets both packets with the origin header" bash -c "
        $(declare -f wait_gone); wait_gone $sinkPid 10 &&
        grep -q 'origin 127.0.0.1 payload 5 bytes' '$work/sink.out' &&
        grep -q 'origin 127.0.0.1 payload 6 bytes' '$work/sink.out' || { cat '$work/sink.out' '$work/sink.err' '$work/proxy.err'; exit 1; }"
    check "/stats counts 2 received, 2 sent" bash -c "
        doc=\$(curl -s --max-time 5 http://127.0.0.1:$api/stats) &&
        grep -q '\"ReceivedPackets\": 2' <<<\"\$doc\" && grep -q '\"SentPackets\": 2' <<<\"\$doc\" || { echo \"\$doc\"; exit 1; }"
    kill -TERM "$proxyPid" 2>/dev/null || true
    local status=0
    if wait_gone "$proxyPid" 15; then wait "$proxyPid" || status=$?; else status=timeout; fi
    check "SIGTERM stops the proxy with status 0 (got $status)" [ "$status" = 0 ]
    check "its log ends with 'all done, exiting'" grep -q 'all done, exiting' "$work/proxy.err"
    kill -KILL $relay_pids 2>/dev/null || true
    wait 2>/dev/null || true
}
