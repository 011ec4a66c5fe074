#!/usr/bin/env python3
"""The balancer's endpoint updater, run in the balancer's namespace.

It plays the endpoints controller and kube-proxy's nftables mode: every second it asks each
replica's /readyz, and when the set of ready replicas changes it rewrites the service chains in
one nft transaction, a `numgen random mod N` verdict map over the ready replicas' endpoint
chains, each a DNAT to the replica. The kernel does the balancing. Conntrack keeps an existing
flow on the replica it was given; for a replica that leaves, the UDP entries that point at it
are deleted (`conntrack -D`), as kube-proxy does for UDP endpoints that go away, so that a
sender that keeps its source port is balanced anew with its next datagram. TCP connections
keep their replica until they end.

Each change is one JSON line on the events file: the time (CLOCK_MONOTONIC, the same clock as
the senders'), the ready replicas, the ones added and removed, and the entries deleted.
"""

import argparse
import concurrent.futures
import json
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

TABLE = "wexa-balancer"


def service_rules(proto, ready):
    if not ready:
        # No endpoint: nothing to send to (kube-proxy rejects in its filter table).
        return "drop"
    verdicts = ", ".join(f"{i} : goto endpoint-{name}-{proto}" for i, name in enumerate(ready))
    return f"numgen random mod {len(ready)} vmap {{ {verdicts} }}"


def table(vip, ports, replicas):
    """The whole table, the services with no endpoint yet; made anew at start."""
    services = ", ".join(f"{vip} . {proto} . {port} : goto service-wexa-{proto}"
                         for proto, port in ports)
    lines = [
        f"table ip {TABLE} {{",
        "    map service-ips {",
        "        type ipv4_addr . inet_proto . inet_service : verdict",
        f"        elements = {{ {services} }}",
        "    }",
        "    chain nat-prerouting {",
        "        type nat hook prerouting priority dstnat; policy accept;",
        "        jump services",
        "    }",
        "    chain services {",
        "        ip daddr . meta l4proto . th dport vmap @service-ips",
        "    }",
    ]
    for proto, port in ports:
        lines += [f"    chain service-wexa-{proto} {{", f"        {service_rules(proto, [])}",
                  "    }"]
        for name, addr in replicas.items():
            lines += [f"    chain endpoint-{name}-{proto} {{",
                      f"        meta l4proto {proto} dnat to {addr}:{port}", "    }"]
    lines.append("}")
    return f"table ip {TABLE}\ndelete table ip {TABLE}\n" + "\n".join(lines) + "\n"


def update(ports, ready):
    """The service chains over the ready replicas, in one transaction, as kube-proxy writes
    them: a flushed chain and its new rule take effect together."""
    return "".join(f"flush chain ip {TABLE} service-wexa-{proto}\n"
                   f"add rule ip {TABLE} service-wexa-{proto} {service_rules(proto, ready)}\n"
                   for proto, _ in ports)


def nft(script):
    res = subprocess.run(["nft", "-f", "-"], input=script, capture_output=True, text=True,
                         check=False)
    if res.returncode != 0:
        print(f"endpoints: nft failed: {res.stderr}\n{script}", file=sys.stderr, flush=True)
    return res.returncode == 0


def probe(addr, port):
    # Kubernetes' probe waits 1 s by default; a dead replica refuses at once.
    try:
        with urllib.request.urlopen(f"http://{addr}:{port}/readyz", timeout=1) as resp:
            return resp.status == 200
    except (urllib.error.URLError, OSError):
        return False


def flush_udp(vip, port, addr):
    """Deletes the UDP entries DNATed to addr; returns how many went."""
    res = subprocess.run(
        ["conntrack", "-D", "-p", "udp", "--orig-dst", vip, "--orig-port-dst", str(port),
         "--dst-nat", addr],
        capture_output=True, text=True, check=False)
    # "conntrack v1.4.7 (conntrack-tools): 12 flow entries have been deleted."
    for word_list in (line.split() for line in res.stderr.splitlines()):
        if "deleted." in word_list:
            return int(word_list[word_list.index("flow") - 1])
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--vip", required=True)
    p.add_argument("--udp-port", type=int, default=8641)
    p.add_argument("--tcp-port", type=int, default=8651)
    p.add_argument("--metrics-port", type=int, default=9100)
    p.add_argument("--replica", action="append", required=True, help="NAME=ADDRESS")
    p.add_argument("--interval", type=float, default=1.0)
    p.add_argument("--no-flush", action="store_true",
                   help="leave the UDP entries of a replica that goes (to measure what they do)")
    p.add_argument("--max-seconds", type=float, default=900)
    p.add_argument("--events", required=True)
    args = p.parse_args()

    replicas = dict(r.split("=", 1) for r in args.replica)
    ports = [("udp", args.udp_port), ("tcp", args.tcp_port)]
    running = {"on": True}
    signal.signal(signal.SIGTERM, lambda *_: running.update(on=False))
    signal.signal(signal.SIGINT, lambda *_: running.update(on=False))
    events = open(args.events, "w", buffering=1)
    if not nft(table(args.vip, ports, replicas)):
        return 1
    ready = []
    events.write(json.dumps({"t": time.monotonic(), "ready": []}) + "\n")
    end = time.monotonic() + args.max_seconds
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(replicas))
    next_poll = time.monotonic()
    while running["on"] and time.monotonic() < end:
        answers = list(pool.map(lambda a: probe(a, args.metrics_port), replicas.values()))
        now_ready = [name for name, ok in zip(replicas, answers) if ok]
        if now_ready != ready:
            if not nft(update(ports, now_ready)):
                return 1
            t = time.monotonic()
            removed = [n for n in ready if n not in now_ready]
            added = [n for n in now_ready if n not in ready]
            flushed = {}
            if not args.no_flush:
                for name in removed:
                    flushed[name] = flush_udp(args.vip, args.udp_port, replicas[name])
            events.write(json.dumps({"t": t, "flushed_at": time.monotonic(), "ready": now_ready,
                                     "added": added, "removed": removed,
                                     "flushed": flushed}) + "\n")
            ready = now_ready
        next_poll = max(next_poll + args.interval, time.monotonic())
        time.sleep(max(next_poll - time.monotonic(), 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
