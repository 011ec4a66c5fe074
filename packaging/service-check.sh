#!/bin/bash
# Runs inside a booted Debian root (systemd-nspawn -b, started by packaging/test-deb.sh) with the
# package installed: the unit as systemd runs it, hardening and Type=notify included. Writes one
# "ok|FAIL<TAB>what<TAB>detail" line per check to /root/service-checks.txt, then powers off.
# The network is the container's own (systemd-nspawn --private-network): the service uses the
# ports of /etc/default/wexa-proxy, and the sink takes any free one and says which.
udp=8641 tcp=8651 api=8080
out=/root/service-checks.txt
: >"$out"
res() { printf '%s\t%s\t%s\n' "$1" "$2" "${3:-}" >>"$out"; }
t() {  # a check passes when its command succeeds: one that shows why it failed ends with false
    local name=$1 o
    shift
    if o=$("$@" 2>&1); then res ok "$name"; else res FAIL "$name" "$(printf '%s' "$o" | tr '\n\t' '  ' | tail -c 400)"; fi
}
http_get() {  # path: the response, read to the end (bash's /dev/tcp; the root has no curl)
    exec 3<>"/dev/tcp/127.0.0.1/$api" || return 1
    printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
    timeout 20 cat <&3
    exec 3<&-
}

sink_port() {  # the port a wexa-sink says it listens on in its error output $1, once it says so
    local p
    for _ in $(seq 100); do
        p=$(sed -n 's/^listening on udp .*:\([0-9]*\)$/\1/p' "$1")
        [ -n "$p" ] && break
        sleep 0.1
    done
    printf '%s' "$p"
}

/usr/bin/wexa-sink -udp 0 -exit-after 2 >/root/sink.out 2>/root/sink.err &
sinkPid=$!
sink=$(sink_port /root/sink.err)
# The mirror target refuses every connection (nothing listens on port 9 here): each packet
# makes a send error line, which the journal must file as an error.
cat >>/etc/default/wexa-proxy <<SETTINGS
WEXA_TARGETS=udp://127.0.0.1:$sink
WEXA_MIRROR_TARGETS=tcp://127.0.0.1:9
LISTEN_UDP=$udp
LISTEN_TCP=$tcp
API_PORT=$api
SETTINGS

t "systemctl start returns once the proxy is ready (Type=notify)" timeout 30 systemctl start wexa-proxy
t "the service is active" systemctl is-active wexa-proxy
t "its status line shows the counts" bash -c \
    '[ "$(systemctl show -p StatusText --value wexa-proxy)" = "0 packets received, 0 sent" ] || { systemctl show -p StatusText wexa-proxy; false; }'
# Sent at once: READY=1 promised that every port is bound.
printf 'hello' >"/dev/udp/127.0.0.1/$udp"
printf 'world!' >"/dev/tcp/127.0.0.1/$tcp"
t "both packets reach the sink with the origin header" bash -c "
    for i in \$(seq 100); do kill -0 $sinkPid 2>/dev/null || break; sleep 0.1; done
    grep -q 'origin 127.0.0.1 payload 5 bytes' /root/sink.out && grep -q 'origin 127.0.0.1 payload 6 bytes' /root/sink.out || { cat /root/sink.out; false; }"
pid=$(systemctl show -p MainPID --value wexa-proxy)
t "it runs as a dynamic user, not root" bash -c "u=\$(stat -c %u /proc/$pid); [ \"\$u\" -ge 61184 ] && [ \"\$u\" -le 65519 ] || { echo uid \$u; false; }"
t "with no capabilities" bash -c "grep -q '^CapEff:[[:space:]]*0*\$' /proc/$pid/status || { grep Cap /proc/$pid/status; false; }"
t "under a seccomp filter, with no new privileges" bash -c \
    "grep -q '^Seccomp:[[:space:]]*2\$' /proc/$pid/status && grep -q '^NoNewPrivs:[[:space:]]*1\$' /proc/$pid/status || { grep -E 'Seccomp|NoNewPrivs' /proc/$pid/status; false; }"
t "/stats answers on 127.0.0.1" bash -c "$(declare -f http_get); api=$api; http_get /stats | grep -q '\"ReceivedPackets\": 2'"
t "a CPU profile can be taken under the unit's hardening" bash -c \
    "$(declare -f http_get); api=$api; r=\$(http_get '/debug/pprof/profile?seconds=1' | head -c 200 | tr -d '\\0'); grep -q '^HTTP/1.[01] 200' <<<\"\$r\" || { echo \"\$r\"; false; }"
t "systemctl stop ends it in order" timeout 30 systemctl stop wexa-proxy
# The proxy's own lines (its output stream, not systemd's lines about the unit), once the last
# one has reached the journal.
proxy_lines() { journalctl -q -o cat _SYSTEMD_UNIT=wexa-proxy.service _TRANSPORT=stdout "$@"; }
for _ in $(seq 100); do
    proxy_lines | grep -q 'all done, exiting' && break
    sleep 0.1
done
t "it exited with status 0 after 'all done, exiting'" bash -c \
    "[ \"\$(systemctl show -p ExecMainStatus --value wexa-proxy)\" = 0 ] && journalctl -u wexa-proxy | grep -q 'all done, exiting' || { journalctl -u wexa-proxy | tail -5; false; }"
date='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
t "journalctl -p err -u wexa-proxy shows the send errors, their text as written" bash -c \
    "journalctl -q -o cat -p err -u wexa-proxy | grep -Eq '^${date}\[error\] \[send error\] cannot dial TCP endpoint' || { journalctl -o verbose -u wexa-proxy | tail -40; false; }"
t "the proxy's lines at priority err are its [error] lines only" bash -c \
    "$(declare -f proxy_lines); ! proxy_lines -p err | grep -Ev '^${date}\[error\] '"
t "its other lines are at priority info, their text as written" bash -c \
    "$(declare -f proxy_lines); proxy_lines -p info..info | grep -Eq '^${date}Listening for UDP on' &&
     ! proxy_lines -p info..info | grep -E '^<[0-9]>|^${date}\[error\] ' || { proxy_lines -o verbose | tail -40; false; }"

# systemctl reload: refused without a targets file, the proxy left running; with one, the file
# is read again and its targets take the next packet.
t "systemctl start, again" timeout 30 systemctl start wexa-proxy
t "systemctl reload without TARGETS_FILE fails" bash -c '! systemctl reload wexa-proxy'
t "and leaves the proxy running" systemctl is-active wexa-proxy
t "systemctl stop, again" timeout 30 systemctl stop wexa-proxy
/usr/bin/wexa-sink -udp 0 -exit-after 1 >/root/sink2.out 2>/root/sink2.err &
sink2Pid=$!
sink2=$(sink_port /root/sink2.err)
mkdir -p /etc/wexa-proxy
printf 'targets = udp://127.0.0.1:9\n' >/etc/wexa-proxy/targets
sed -i '/^WEXA_TARGETS=/d; /^WEXA_MIRROR_TARGETS=/d' /etc/default/wexa-proxy
echo 'TARGETS_FILE=/etc/wexa-proxy/targets' >>/etc/default/wexa-proxy
t "systemctl start with TARGETS_FILE" timeout 30 systemctl start wexa-proxy
# The change is seen by the watch; systemctl reload then reads the file once more, which the
# proxy says a second time.
printf 'targets = udp://127.0.0.1:%s\n' "$sink2" >/etc/wexa-proxy/targets
in_force() { journalctl -q -o cat -u wexa-proxy | grep -c 'targets file /etc/wexa-proxy/targets in force: 1 main, 0 mirror targets'; }
t "a change of the targets file is read" bash -c "$(declare -f in_force)
    for i in \$(seq 100); do [ \"\$(in_force)\" -ge 1 ] && exit 0; sleep 0.1; done
    journalctl -u wexa-proxy | tail -5; false"
t "systemctl reload reads the targets file again" bash -c "$(declare -f in_force)
    systemctl reload wexa-proxy || exit 1
    for i in \$(seq 100); do [ \"\$(in_force)\" -ge 2 ] && exit 0; sleep 0.1; done
    journalctl -u wexa-proxy | tail -5; false"
printf 'again' >"/dev/udp/127.0.0.1/$udp"
t "the reloaded target gets the next packet" bash -c "
    for i in \$(seq 100); do kill -0 $sink2Pid 2>/dev/null || break; sleep 0.1; done
    grep -q 'origin 127.0.0.1 payload 5 bytes' /root/sink2.out || { cat /root/sink2.out /root/sink2.err; false; }"
t "systemctl stop after the reload" timeout 30 systemctl stop wexa-proxy
res done "checks ran"
systemctl poweroff --no-block
