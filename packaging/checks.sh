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

# A network namespace of the test's own with only its loopback, held by a sleeping process
# (netPid): no other program on the machine binds a port there, so the proxy's ports are free.
# net_start makes it, in_net runs a command in it, net_stop ends it (by the holder's id). A
# command started in the background goes through "${netns[@]}" instead: nsenter then becomes
# that command, so $! is its process id (a function would add a subshell between them).
netPid=""
netns=()
net_start() {
    local self
    self=$(readlink /proc/self/ns/net)
    unshare --net sleep 3600 &
    netPid=$!
    # unshare moves itself into the new namespace before it runs sleep.
    for _ in $(seq 100); do
        [ "$(readlink "/proc/$netPid/ns/net" 2>/dev/null || echo "$self")" != "$self" ] && break
        sleep 0.05
    done
    netns=(nsenter --net="/proc/$netPid/ns/net")
    in_net ip link set lo up
}
in_net() { nsenter --net="/proc/$netPid/ns/net" "$@"; }
net_stop() {
    if [ -n "$netPid" ]; then
        kill -KILL "$netPid" 2>/dev/null || true
        wait "$netPid" 2>/dev/null || true
    fi
    netPid=""
    netns=()
}

# The port of a wexa-sink started with port 0, from the "listening on udp ADDR:PORT" line it
# writes to the file ($1, its standard error); waits at most $2 seconds.
sink_port() {
    local file=$1 secs=${2:-15} port
    for _ in $(seq $((secs * 10))); do
        port=$(sed -n 's/^listening on udp .*:\([0-9]*\)$/\1/p' "$file" 2>/dev/null | head -1)
        if [ -n "$port" ]; then
            echo "$port"
            return 0
        fi
        sleep 0.1
    done
    echo "no 'listening on' line from the sink in $file" >&2
    return 1
}

# True once a socket of this kind is bound (udp) or listening (tcp) on the local port; waits
# at most $3 seconds. The tables are those of the network namespace of process $4 (default:
# this one's).
wait_port() {
    local kind=$1 port=$2 secs=${3:-15} proc=/proc/${4:-self} hex state tables
    hex=$(printf ':%04X' "$port")
    if [ "$kind" = udp ]; then tables="$proc/net/udp $proc/net/udp6"; state=07; else
        tables="$proc/net/tcp $proc/net/tcp6"; state=0A; fi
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
# as NAME=value words after --) in a network namespace of its own (net_start) against a UDP
# sink started by the command in the array named by SINK_CMD (wexa-sink, whose "gen" also
# makes the load), sends one UDP and one TCP packet through it on 127.0.0.1, checks that the
# profile endpoints name the proxy's functions, and stops it with SIGTERM. Every process it
# starts is killed by its id on the way out (relay_pids, netPid).
#   relay_packets ROOT UID:GID WORKDIR -- NAME=value...
relay_packets() {
    local root=$1 user=$2 work=$3
    shift 4
    local udp=8641 tcp=8651 api=8080 sink
    local -n sinkCmd=SINK_CMD
    net_start
    "${netns[@]}" "${sinkCmd[@]}" -udp 0 -exit-after 2 >"$work/sink.out" 2>"$work/sink.err" &
    local sinkPid=$!
    relay_pids="$sinkPid"
    sink=$(sink_port "$work/sink.err") || sink=9
    "${netns[@]}" env -i "$@" WEXA_TARGETS="udp://127.0.0.1:$sink" LISTEN_UDP="$udp" LISTEN_TCP="$tcp" \
        API_PORT="$api" API_IP=127.0.0.1 \
        /usr/sbin/chroot --userspec="$user" "$root" /usr/bin/wexa-proxy \
        >"$work/proxy.out" 2>"$work/proxy.err" &
    local proxyPid=$!
    relay_pids="$sinkPid $proxyPid"

    check "proxy binds UDP $udp, TCP $tcp and the API on $api" \
        bash -c "$(declare -f wait_port); wait_port udp $udp 15 $netPid && wait_port tcp $tcp 15 $netPid && wait_port tcp $api 15 $netPid"
    check "proxy runs as $user" bash -c "[ \"\$(stat -c %u:%g /proc/$proxyPid)\" = '$user' ]"
    in_net bash -c "printf 'hello' >/dev/udp/127.0.0.1/$udp; printf 'world!' >/dev/tcp/127.0.0.1/$tcp" || true
    check "the sink gets both packets with the origin header" bash -c "
        $(declare -f wait_gone); wait_gone $sinkPid 10 &&
        grep -q 'origin 127.0.0.1 payload 5 bytes' '$work/sink.out' &&
        grep -q 'origin 127.0.0.1 payload 6 bytes' '$work/sink.out' || { cat '$work/sink.out' '$work/sink.err' '$work/proxy.err'; exit 1; }"
    check "/stats counts 2 received, 2 sent" bash -c "
        doc=\$($(declare -f in_net); netPid=$netPid; in_net curl -s --max-time 5 http://127.0.0.1:$api/stats) &&
        grep -q '\"ReceivedPackets\": 2' <<<\"\$doc\" && grep -q '\"SentPackets\": 2' <<<\"\$doc\" || { echo \"\$doc\"; exit 1; }"
    profile_checks "$root/usr/bin/wexa-proxy" "$proxyPid" "$api" "$udp" "$sink" "$work"

    kill -TERM "$proxyPid" 2>/dev/null || true
    local status=0
    if wait_gone "$proxyPid" 15; then wait "$proxyPid" || status=$?; else status=timeout; fi
    check "SIGTERM stops the proxy with status 0 (got $status)" [ "$status" = 0 ]
    check "its log ends with 'all done, exiting'" grep -q 'all done, exiting' "$work/proxy.err"
    # shellcheck disable=SC2086
    kill -KILL $relay_pids 2>/dev/null || true
    # shellcheck disable=SC2086
    wait $relay_pids 2>/dev/null || true
    net_stop
}

# The running proxy (the binary BIN, process PID, API on port API, in the namespace of
# net_start) names its own functions: /debug/pprof/symbol resolves the address where
# splitterT::Put lies, and Go's pprof names it in a CPU profile taken under UDP load sent to
# port UDP (relayed to a quiet sink on SINK, the port the first sink had).
#   profile_checks BIN PID API UDP SINK WORKDIR
profile_checks() {
    local bin=$1 pid=$2 api=$3 udp=$4 sink=$5 work=$6
    local -n sinkCmd=SINK_CMD
    local put base addr
    # The link-time address from the symbol table, plus where the executable was loaded.
    put=$(nm --defined-only -C "$bin" | grep -m1 ' wexa::splitterT::Put(' | cut -d' ' -f1 || true)
    base=$(awk '$6 ~ /\/usr\/bin\/wexa-proxy$/ && $3 == "00000000" { sub(/-.*/, "", $1); print $1; exit }' "/proc/$pid/maps" || true)
    check "the installed binary keeps its symbol table (nm finds splitterT::Put)" [ -n "$put" ]
    if [ -n "$put" ] && [ -n "$base" ]; then
        addr=$(printf '0x%x' $((0x$base + 0x$put)))
        check "/debug/pprof/symbol names splitterT::Put at $addr" bash -c "
            r=\$($(declare -f in_net); netPid=$netPid; in_net curl -s --max-time 10 --data-binary '$addr' http://127.0.0.1:$api/debug/pprof/symbol)
            grep -q '^$addr wexa::splitterT::Put(' <<<\"\$r\" || { echo \"\$r\"; exit 1; }"
    fi

    "${netns[@]}" "${sinkCmd[@]}" -udp "$sink" -quiet >/dev/null 2>&1 &
    local quietSink=$!
    "${netns[@]}" "${sinkCmd[@]}" gen -to "udp://127.0.0.1:$udp" -n 100000000 -size 100 -rate 50000 -secs 60 \
        >/dev/null 2>&1 &
    local gen=$!
    relay_pids="$relay_pids $quietSink $gen"
    mkdir -p "$work/home"
    check "go tool pprof names splitterT::Put in a CPU profile under UDP load" bash -c "
        $(declare -f in_net); netPid=$netPid
        out=\$(in_net env -i PATH='$PATH' HOME='$work/home' GOCACHE='$work/home/gocache' GOPROXY=off \
            GOTOOLCHAIN=local GOFLAGS= PPROF_TMPDIR='$work/home' timeout 120 go tool pprof -top -trim=false \
            -symbolize=remote 'http://127.0.0.1:$api/debug/pprof/profile?seconds=5' 2>&1)
        grep -q 'wexa::splitterT::Put' <<<\"\$out\" || { echo \"\$out\"; exit 1; }"
    kill -KILL "$gen" "$quietSink" 2>/dev/null || true
    wait "$gen" "$quietSink" 2>/dev/null || true
}
