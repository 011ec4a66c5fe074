#!/usr/bin/env python3
"""Three replicas of the proxy behind the kernel's balancer, rehearsed on one machine.

Network namespaces stand in for machines: the senders, a balancer, three replicas and the
receivers, joined by veth links, with addresses from 198.18.0.0/15 that exist only inside these
namespaces (no link leads out of them). The balancer DNATs the service address's UDP and TCP
ports over the ready replicas with nftables, as kube-proxy's nftables mode does, and
endpoints.py rewrites its map from each replica's /readyz every second. A Prometheus server in
the balancer's namespace scrapes the replicas with deploy/prometheus/alerts.yml loaded.

The scenarios, each with counts that must add up:
  steady     many senders over UDP and TCP: every packet arrives once, with its origin, and
             the replicas' counters add up to the senders' and the receivers' counts;
  rolling    the replicas restarted one at a time with STOP_DELAY under traffic: nothing lost;
  kill       SIGKILL of one replica under traffic: the others lose nothing, what is lost went
             to the dead replica before the balancer moved its flows, and how long that takes;
  dead       a replica whose receivers are all unreachable, with EJECT_AFTER: its targets are
             ejected, its share is counted as send errors, and the alert rules see it;
then the alerts: WexaProxyDown fires for the killed replica, WexaProxyTargetDead for the dead
receivers, and no other replica is flagged.

Run as root: rehearsal.py --proxy build/dev/src/wexa-proxy. Exits 0 when every check holds,
1 when one fails, 77 (skipped) where namespaces, nftables, conntrack or Prometheus cannot be
had. Everything it made is removed at the end, also on failure; a run that was killed leaves
namespaces that the next run removes (their names carry the dead run's process id).
"""

import argparse
import collections
import ctypes
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SKIP = 77

VIP = "198.18.0.10"  # the service address, DNATed by the balancer
UDP_PORT = 8641
TCP_PORT = 8651
METRICS_PORT = 9100
RCV_UDP = 9000
RCV_TCP = 9100
SOURCES = [f"198.18.1.{11 + i}" for i in range(8)]  # the senders' addresses
REPLICAS = ["rep1", "rep2", "rep3"]
DEAD_SET = "198.18.30.1"  # receivers that cannot be reached from a replica
STOP_DELAY = 4  # seconds; the updater needs one poll (1 s) and its rewrite to take a replica out
EJECT_AFTER = 3


def rep_addr(i):
    return f"198.18.1{i}.1"  # a replica on its link to the balancer


def rep_out(i):
    return f"198.18.2{i}.1"  # the same replica on its link to the receivers


def rcv_addr(i):
    return f"198.18.2{i}.254"  # the receivers, as replica i reaches them


class Failed(Exception):
    pass


class Checks:
    """Collects what held and what did not; a failed check does not stop the run."""

    def __init__(self):
        self.passed = 0
        self.failed = []

    def expect(self, ok, what):
        if ok:
            self.passed += 1
            print(f"  ok: {what}", flush=True)
        else:
            self.failed.append(what)
            print(f"  FAILED: {what}", flush=True)
        return ok


def now():
    return time.monotonic()


def wait_until(what, fn, timeout, step=0.1):
    """fn()'s first true value within timeout seconds; Failed past it."""
    deadline = now() + timeout
    while True:
        got = fn()
        if got:
            return got
        if now() > deadline:
            raise Failed(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(step)


def run(*cmd, check=True, ns=None, **kw):
    if ns:
        cmd = ("ip", "netns", "exec", ns) + cmd
    res = subprocess.run(cmd, capture_output=True, text=True, check=False, **kw)
    if check and res.returncode != 0:
        raise Failed(f"{' '.join(cmd)}: exit {res.returncode}: {res.stderr.strip()}")
    return res


def die_with_parent():
    # Whatever this run starts ends with it, even when the run itself is SIGKILLed.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Proc:
    """A process started in a namespace; stopped by its process id only."""

    def __init__(self, ns, cmd, log, env=None):
        self.log = log
        self.out = open(log, "w")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.p = subprocess.Popen(["ip", "netns", "exec", ns] + cmd, stdout=self.out,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                  env=full_env, preexec_fn=die_with_parent)
        self.pid = self.p.pid  # ip netns exec execs the command: this is its id

    def signal(self, sig):
        if self.p.poll() is None:
            os.kill(self.pid, sig)

    def wait(self, timeout):
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        for sig, grace in ((signal.SIGTERM, 0.5), (signal.SIGTERM, 3), (signal.SIGKILL, 5)):
            if self.p.poll() is not None:
                break
            self.signal(sig)
            self.wait(grace)
        self.out.close()

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()


def netns_pids(name):
    res = run("ip", "netns", "pids", name, check=False)
    return [int(p) for p in res.stdout.split()]


def sweep_stale(prefix_re):
    """Removes namespaces of earlier runs whose process is gone, and what still runs in them."""
    res = run("ip", "netns", "list", check=False)
    for line in res.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.fullmatch(prefix_re, name)
        if not m or os.path.exists(f"/proc/{m.group(1)}"):
            continue
        for pid in netns_pids(name):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        run("ip", "netns", "del", name, check=False)


def skip_reason():
    if os.geteuid() != 0:
        return "not root: the rehearsal makes network namespaces"
    for tool, package in (("ip", "iproute2"), ("nft", "nftables"), ("conntrack", "conntrack"),
                          ("prometheus", "prometheus"), ("curl", "curl")):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (Debian package {package})"
    probe = f"wxr{os.getpid()}-probe"
    if run("ip", "netns", "add", probe, check=False).returncode != 0:
        return "cannot make a network namespace (needs CAP_NET_ADMIN)"
    try:
        res = run("nft", "add table ip probe; add chain ip probe pre "
                  "{ type nat hook prerouting priority dstnat; }", ns=probe, check=False)
        if res.returncode != 0:
            return f"nftables cannot make a NAT chain here: {res.stderr.strip()}"
    finally:
        run("ip", "netns", "del", probe, check=False)
    return None


# ---------------------------------------------------------------------------------------------
# Metrics and Prometheus, reached from the balancer's namespace


def parse_exposition(text):
    samples = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s+(\S+)', line)
        if not m:
            continue
        labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(3) or ""))
        samples.append((m.group(1), labels, float(m.group(4))))
    return samples


def metric(samples, name, **labels):
    """The sum of name's samples whose labels include these; None when there is none."""
    vals = [v for n, lab, v in samples
            if n == name and all(lab.get(k) == w for k, w in labels.items())]
    return sum(vals) if vals else None


class Rehearsal:
    def __init__(self, args):
        self.args = args
        self.stop_delay = args.stop_delay
        self.proxy = os.path.abspath(args.proxy)
        self.tag = f"wxr{os.getpid()}"
        self.ns = {r: f"{self.tag}-{r}" for r in ["snd", "bal", "rcv"] + REPLICAS}
        self.dir = tempfile.mkdtemp(prefix="wexa-rehearsal-")
        self.procs = []
        self.replicas = {}  # name -> Proc
        self.generation = {r: 0 for r in REPLICAS}
        self.checks = Checks()
        self.results = {}
        self.rcv_offset = 0
        self.received = {}  # (phase, kind, flow, seq) -> [(proto, from, origin, intact, len)]
        self.bad_lines = []
        self.events_offset = 0
        self.events = []

    # -- the machines ---------------------------------------------------------------------

    def setup(self):
        for ns in self.ns.values():
            run("ip", "netns", "add", ns)
            run("ip", "link", "set", "lo", "up", ns=ns)
        snd, bal, rcv = self.ns["snd"], self.ns["bal"], self.ns["rcv"]
        self.link(snd, "bal0", "198.18.1.1/24", bal, "snd0", "198.18.1.254/24")
        for src in SOURCES:
            run("ip", "addr", "add", f"{src}/24", "dev", "bal0", ns=snd)
        run("ip", "route", "add", "198.18.0.0/24", "via", "198.18.1.254", ns=snd)
        run("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=bal)
        for i, r in enumerate(REPLICAS, 1):
            rep = self.ns[r]
            self.link(bal, r, f"198.18.1{i}.254/24", rep, "bal0", f"{rep_addr(i)}/24")
            self.link(rep, "rcv0", f"{rep_out(i)}/24", rcv, r, f"{rcv_addr(i)}/24")
            # The senders, for the answers of their TCP connections; no route leads anywhere
            # else, and the dead receiver set has none at all.
            run("ip", "route", "add", "198.18.1.0/24", "via", f"198.18.1{i}.254", ns=rep)
            run("ip", "route", "add", "unreachable", f"{DEAD_SET}/32", ns=rep)

    def link(self, ns_a, if_a, addr_a, ns_b, if_b, addr_b):
        run("ip", "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b,
            "netns", ns_b)
        for ns, ifname, addr in ((ns_a, if_a, addr_a), (ns_b, if_b, addr_b)):
            run("ip", "addr", "add", addr, "dev", ifname, ns=ns)
            run("ip", "link", "set", ifname, "up", ns=ns)

    def teardown(self):
        for p in reversed(self.procs):
            p.stop()
        for ns in self.ns.values():
            for pid in netns_pids(ns):  # nothing should be left; a stray gets no mercy
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            run("ip", "netns", "del", ns, check=False)

    def start(self, ns, cmd, name, env=None):
        p = Proc(self.ns[ns], cmd, os.path.join(self.dir, name + ".log"), env)
        self.procs.append(p)
        return p

    # -- the parts ------------------------------------------------------------------------

    def start_receivers(self):
        ready = os.path.join(self.dir, "receivers.ready")
        self.rcv_file = os.path.join(self.dir, "received.txt")
        self.receivers = self.start(
            "rcv", [sys.executable, os.path.join(HERE, "peers.py"), "receive", "--udp-port",
                    str(RCV_UDP), "--tcp-port", str(RCV_TCP), "--out", self.rcv_file,
                    "--ready", ready], "receivers")
        wait_until("the receivers", lambda: os.path.exists(ready), 30)

    def start_updater(self, flush=True):
        self.events_file = os.path.join(self.dir, "endpoints.jsonl")
        cmd = [sys.executable, os.path.join(HERE, "endpoints.py"), "--vip", VIP, "--events",
               self.events_file, "--udp-port", str(UDP_PORT), "--tcp-port", str(TCP_PORT),
               "--metrics-port", str(METRICS_PORT), "--max-seconds", "900"]
        cmd += [a for i, r in enumerate(REPLICAS, 1) for a in ("--replica", f"{r}={rep_addr(i)}")]
        if not flush:
            cmd.append("--no-flush")
        self.updater = self.start("bal", cmd, "endpoints")
        wait_until("the balancer's table", lambda: self.read_events(), 30)

    def start_replica(self, name, targets=None, extra=None):
        i = REPLICAS.index(name) + 1
        self.generation[name] += 1
        env = {
            "WEXA_TARGETS": targets
            or f"udp://{rcv_addr(i)}:{RCV_UDP},tcp://{rcv_addr(i)}:{RCV_TCP}",
            "METRICS_ADDR": f":{METRICS_PORT}",
            "API_IP": "127.0.0.1",
            "STOP_DELAY": str(self.stop_delay),
        }
        env.update(extra or {})
        p = self.start(name, [self.proxy], f"{name}.{self.generation[name]}", env)
        self.replicas[name] = p
        return p

    def start_prometheus(self):
        config = os.path.join(self.dir, "prometheus.yml")
        targets = ", ".join(f'"{rep_addr(i)}:{METRICS_PORT}"' for i in range(1, 4))
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "  evaluation_interval: 1s\n"
                    f"rule_files:\n  - {SOURCE}/deploy/prometheus/alerts.yml\n"
                    "scrape_configs:\n  - job_name: wexa-proxy\n    static_configs:\n"
                    f"      - targets: [{targets}]\n")
        self.prometheus = self.start(
            "bal", ["prometheus", f"--config.file={config}",
                    f"--storage.tsdb.path={os.path.join(self.dir, 'tsdb')}",
                    "--web.listen-address=127.0.0.1:9090"], "prometheus")
        wait_until("prometheus", lambda: self.http("http://127.0.0.1:9090/-/ready")[0] == 200,
                   60, 0.5)

    def http(self, url):
        res = run("curl", "-s", "-m", "3", "-w", "\n%{http_code}", url, ns=self.ns["bal"],
                  check=False)
        body, _, code = res.stdout.rpartition("\n")
        return int(code or 0), body

    def scrape(self, name):
        i = REPLICAS.index(name) + 1
        code, body = self.http(f"http://{rep_addr(i)}:{METRICS_PORT}/metrics")
        if code != 200:
            raise Failed(f"{name}'s /metrics answered {code}")
        return parse_exposition(body)

    def query(self, promql):
        code, body = self.http("http://127.0.0.1:9090/api/v1/query?query="
                               + urllib.parse.quote(promql))
        if code != 200:
            raise Failed(f"prometheus query {promql}: {code} {body}")
        return json.loads(body)["data"]["result"]

    # -- the updater's view ---------------------------------------------------------------

    def read_events(self):
        if not os.path.exists(self.events_file):
            return self.events
        with open(self.events_file) as f:
            f.seek(self.events_offset)
            chunk = f.read()
        complete = chunk[: chunk.rfind("\n") + 1]
        self.events_offset += len(complete)
        self.events += [json.loads(line) for line in complete.splitlines()]
        return self.events

    def in_map(self, name, present=True):
        def check():
            self.read_events()
            last = self.events[-1] if self.events else {"ready": []}
            return (name in last["ready"]) == present and last
        return check

    def event_removing(self, name, after):
        self.read_events()
        for e in self.events:
            if e["t"] >= after and name in e.get("removed", []):
                return e
        return None

    # -- the receivers' view --------------------------------------------------------------

    def read_received(self):
        if not os.path.exists(self.rcv_file):
            return
        with open(self.rcv_file, errors="replace") as f:
            f.seek(self.rcv_offset)
            chunk = f.read()
        complete = chunk[: chunk.rfind("\n") + 1]
        self.rcv_offset += len(complete.encode())
        for line in complete.splitlines():
            w = line.split(" ")
            if len(w) != 10 or w[3] not in ("intact", "altered"):
                self.bad_lines.append(line)
                continue
            proto, frm, origin, ok, length, phase, kind, source, flow, seq = w
            key = (phase, kind, flow, int(seq))
            self.received.setdefault(key, []).append(
                (proto, frm, origin, ok == "intact", int(length), source))

    def send(self, phase, seconds, **kw):
        out = os.path.join(self.dir, f"sent-{phase}.json")
        cmd = [sys.executable, os.path.join(HERE, "peers.py"), "send", "--phase", phase,
               "--vip", VIP, "--sources", ",".join(SOURCES), "--seconds", str(seconds),
               "--out", out]
        for k, v in kw.items():
            cmd += [f"--{k.replace('_', '-')}", str(v)]
        return self.start("snd", cmd, f"send-{phase}"), out

    def finish_send(self, proc, out, stop=False):
        if stop:
            proc.signal(signal.SIGTERM)
        if proc.wait(120) is None:
            raise Failed(f"the senders did not stop: {proc.log}")
        with open(out) as f:
            sent = json.load(f)
        keys = {}
        for flow, packets in sent.get("udp", {}).items():
            for seq, t in packets:
                keys[(sent["phase"], "u", flow, seq)] = {"t": t, "src": flow.split(":")[0]}
        tcp_failed = []
        for src, seq, outcome, t0, t1 in sent.get("tcp", []):
            if outcome == "ok":
                keys[(sent["phase"], "t", src, seq)] = {"t": t0, "t1": t1, "src": src}
            else:
                tcp_failed.append({"src": src, "seq": seq, "outcome": outcome, "t0": t0,
                                   "t1": t1})
        return sent, keys, tcp_failed

    def wait_arrivals(self, keys, timeout=60, complete=True):
        """Reads the receivers until every sent packet is in, or until nothing more comes."""
        deadline = now() + timeout
        last_count, quiet_since = -1, now()
        while now() < deadline:
            self.read_received()
            missing = sum(1 for k in keys if k not in self.received)
            if missing == 0:
                break
            if missing != last_count:
                last_count, quiet_since = missing, now()
            elif not complete and now() - quiet_since > 3:
                break
            time.sleep(0.2)
        time.sleep(0.5)  # a duplicate would come right behind
        self.read_received()

    def account(self, phase, keys):
        got = {k: v for k, v in self.received.items() if k[0] == phase}
        lost = [k for k in keys if k not in got]
        dup = [k for k, v in got.items() if len(v) > 1]
        unsent = [k for k in got if k not in keys]
        wrong_origin = [k for k, v in got.items() if any(r[2] != r[5] for r in v)]
        altered = [k for k, v in got.items() if not all(r[3] for r in v)]
        return {"sent": len(keys), "received": sum(len(v) for v in got.values()), "lost": lost,
                "duplicated": dup, "not_sent": unsent, "wrong_origin": wrong_origin,
                "altered": altered, "got": got}

    def expect_exact(self, phase, acc, tcp_failed):
        c = self.checks
        c.expect(not acc["lost"], f"{phase}: every packet sent arrived "
                 f"({acc['sent']} sent, {len(acc['lost'])} lost: {acc['lost'][:5]})")
        self.expect_clean(phase, acc)
        c.expect(not tcp_failed, f"{phase}: every TCP connection was taken "
                 f"({len(tcp_failed)} failed: {tcp_failed[:3]})")

    def expect_clean(self, phase, acc):
        c = self.checks
        c.expect(not acc["duplicated"],
                 f"{phase}: no packet arrived twice ({acc['duplicated'][:5]})")
        c.expect(not acc["wrong_origin"],
                 f"{phase}: every header names its sender ({acc['wrong_origin'][:5]})")
        c.expect(not acc["altered"], f"{phase}: every payload arrived whole ({acc['altered'][:5]})")
        c.expect(not acc["not_sent"], f"{phase}: nothing arrived that the senders do not count "
                 f"as sent ({acc['not_sent'][:5]})")
        c.expect(not self.bad_lines, f"{phase}: every packet has a revision 1 header and the "
                 f"payload's words ({self.bad_lines[:3]})")

    @staticmethod
    def by_replica(acc):
        """How many of the packets each replica delivered, told by their source address."""
        out_addr = {rep_out(i): r for i, r in enumerate(REPLICAS, 1)}
        share = collections.Counter({r: 0 for r in REPLICAS})
        share.update(out_addr.get(rec[1], rec[1]) for recs in acc["got"].values() for rec in recs)
        return dict(share)

    # -- the scenarios --------------------------------------------------------------------

    def steady(self):
        print("== steady traffic from many senders", flush=True)
        proc, out = self.send("steady", 8, udp_rate=20, udp_flows=4, tcp_rate=40,
                              udp_packets=6000, tcp_packets=400)
        sent, keys, tcp_failed = self.finish_send(proc, out)
        self.wait_arrivals(keys)
        acc = self.account("steady", keys)
        self.expect_exact("steady", acc, tcp_failed)
        share = self.by_replica(acc)
        self.checks.expect(all(share[r] > 0 for r in REPLICAS),
                           f"steady: the balancer spread the packets over the replicas {share}")
        udp_sent = sum(1 for k in keys if k[1] == "u")
        tcp_sent = len(keys) - udp_sent
        # The replicas' own counters, summed, tell the same story once the last send is done.
        want = {"wexa_proxy_received_packets_total": len(keys),
                "wexa_proxy_sent_packets_total": acc["received"],
                "wexa_proxy_send_errors_total": 0, "udp": udp_sent}
        deadline = now() + 15  # the last sends may still be counting
        while True:
            scraped = [self.scrape(r) for r in REPLICAS]
            got = {n: sum(metric(s, n) or 0 for s in scraped) for n in want if n != "udp"}
            got["udp"] = sum(metric(s, "wexa_proxy_listener_received_packets_total",
                                    proto="udp") or 0 for s in scraped)
            if got == want or now() > deadline:
                break
            time.sleep(0.5)
        self.checks.expect(got == want, f"steady: the three replicas' counters summed {got} "
                           f"equal the senders' and the receivers' {want}")
        self.results["steady"] = {"sent_udp": udp_sent, "sent_tcp": tcp_sent,
                                  "received": acc["received"], "per_replica": share,
                                  "seconds": round(sent["end"] - sent["start"], 1)}

    def rolling(self):
        print(f"== rolling restart, STOP_DELAY={self.stop_delay}", flush=True)
        proc, out = self.send("rolling", 90, udp_rate=20, udp_flows=4, tcp_rate=30)
        time.sleep(2)
        steps = []
        for name in REPLICAS:
            old = self.replicas[name]
            t_term = now()
            old.signal(signal.SIGTERM)
            removed = wait_until(f"{name} to leave the balancer's map",
                                 lambda n=name: self.event_removing(n, t_term),
                                 self.stop_delay + 10)
            code = old.wait(self.stop_delay + 30)
            t_exit = now()
            self.checks.expect(code == 0, f"rolling: {name} stopped in order (exit {code})")
            self.start_replica(name)
            added = wait_until(f"{name} back in the map", self.in_map(name), 30)
            steps.append({"replica": name, "out_of_map_after": round(removed["t"] - t_term, 2),
                          "conntrack_entries_deleted": removed["flushed"].get(name, 0),
                          "stopped_after": round(t_exit - t_term, 2),
                          "back_after": round(added["t"] - t_term, 2)})
            print(f"  {steps[-1]}", flush=True)
            # Its UDP entries too: the flows it had must go elsewhere before it stops reading.
            self.checks.expect(removed["flushed_at"] - t_term < self.stop_delay,
                               f"rolling: {name} left the map and conntrack "
                               f"{removed['flushed_at'] - t_term:.2f} s after SIGTERM, "
                               "within STOP_DELAY")
        time.sleep(2)
        sent, keys, tcp_failed = self.finish_send(proc, out, stop=True)
        self.wait_arrivals(keys)
        acc = self.account("rolling", keys)
        self.expect_exact("rolling", acc, tcp_failed)
        self.results["rolling"] = {"sent": len(keys), "lost": len(acc["lost"]),
                                   "tcp_failed": len(tcp_failed), "steps": steps,
                                   "seconds": round(sent["end"] - sent["start"], 1)}

    def kill(self, flush=True):
        print("== SIGKILL of rep1 under traffic", flush=True)
        udp_rate = 20
        proc, out = self.send("kill", 60, udp_rate=udp_rate, udp_flows=4, tcp_rate=30)
        # Anywhere in the updater's one-second round, so that runs sample how long it takes.
        time.sleep(4 + random.random())
        victim = self.replicas["rep1"]
        held = {n: metric(self.scrape("rep1"), n) for n in
                ("wexa_proxy_envelopes_in_lease", "wexa_proxy_tcp_connections_held")}
        entries = run("conntrack", "-L", "-p", "udp", "--dst-nat", rep_addr(1), ns=self.ns["bal"],
                      check=False).stdout.splitlines()
        t_kill = now()
        victim.signal(signal.SIGKILL)
        self.t_kill = t_kill
        removed = wait_until("rep1 to leave the balancer's map",
                             lambda: self.event_removing("rep1", t_kill), 30)
        time.sleep(6)
        sent, keys, tcp_failed = self.finish_send(proc, out, stop=True)
        self.wait_arrivals(keys, timeout=30, complete=False)
        acc = self.account("kill", keys)
        self.expect_clean("kill", acc)
        dead_out = rep_out(1)

        # Each UDP flow's replica at the kill: the one that carried its last packet sent before.
        flows = {}
        for (phase, kind, flow, seq), info in keys.items():
            if kind == "u":
                flows.setdefault(flow, []).append((seq, info["t"]))
        on_dead, moves, lost_udp, lost_elsewhere, unmoved, outside = [], [], 0, [], [], []
        spread = {r: 0 for r in REPLICAS}
        out_addr = {rep_out(i): r for i, r in enumerate(REPLICAS, 1)}
        for flow, packets in flows.items():
            packets.sort()
            arrived = [p for p in packets if ("kill", "u", flow, p[0]) in acc["got"]]
            before = [p for p in arrived if p[1] < t_kill]
            lost = [p for p in packets if ("kill", "u", flow, p[0]) not in acc["got"]]
            carrier = acc["got"][("kill", "u", flow, before[-1][0])][0][1] if before else None
            spread[out_addr.get(carrier, "?")] = spread.get(out_addr.get(carrier, "?"), 0) + 1
            if carrier != dead_out:
                if lost:
                    lost_elsewhere.append((flow, len(lost)))
                continue
            on_dead.append(flow)
            lost_udp += len(lost)
            after = [p for p in arrived if p[1] > t_kill]
            if after:
                moves.append(after[0][1] - t_kill)
            else:
                unmoved.append(flow)
            # A lost packet was sent while the dead replica still had the flow.
            outside += [(flow, p[0]) for p in lost
                        if p[1] > removed["flushed_at"] + 0.5 or p[1] < t_kill - 2]
        tcp_lost = [k for k in acc["lost"] if k[1] == "t"]
        # A connection whose bytes rep1 had read but not yet handed on is closed by the kill
        # itself, so its sender may see the close a moment after.
        tcp_lost_late = [k for k in tcp_lost
                         if not t_kill - 2 <= keys[k]["t1"] <= t_kill + 1]
        tcp_failed_late = [f for f in tcp_failed
                           if f["t1"] < t_kill or f["t0"] > removed["t"] + 1]
        c = self.checks
        if flush:
            c.expect(not outside, "kill: rep1's flows lost only packets sent from 2 s before "
                     "the kill until the balancer moved them "
                     f"({lost_udp} lost, {len(outside)} outside: {outside[:5]})")
        c.expect(not lost_elsewhere,
                 f"kill: the flows of the other replicas lost nothing ({lost_elsewhere[:5]})")
        c.expect(bool(on_dead), f"kill: rep1 had UDP flows at the kill ({len(on_dead)})")
        # Nothing moves a flow back: the replica restarted last has none of the old flows.
        c.expect(not flush or spread["rep3"] == 0,
                 f"kill: rep3, restarted last, got none of the flows that live on {spread}")
        if flush:
            c.expect(not unmoved, f"kill: every flow of rep1 moved to another replica "
                     f"({len(unmoved)} did not)")
        c.expect(not tcp_lost_late, "kill: the TCP packets lost were confirmed by rep1 within "
                 f"2 s before the kill ({len(tcp_lost)} lost, {len(tcp_lost_late)} outside)")
        c.expect(not tcp_failed_late, "kill: TCP connections failed only between the kill and "
                 f"the balancer's update ({len(tcp_failed)} failed, {len(tcp_failed_late)} "
                 "outside)")
        bal = self.ns["bal"]
        timeouts = {k: int(run("sysctl", "-n", f"net.netfilter.{k}", ns=bal).stdout)
                    for k in ("nf_conntrack_udp_timeout", "nf_conntrack_udp_timeout_stream")}
        self.results["kill"] = {
            "conntrack_flush": flush,
            "sent": len(keys), "udp_rate_per_flow": udp_rate, "flows": len(flows),
            "flows_on_dead": len(on_dead), "flows_per_replica_at_kill": spread,
            "out_of_map_after": round(removed["t"] - t_kill, 2),
            "conntrack_entries_deleted": removed.get("flushed", {}).get("rep1", 0),
            "flows_moved": len(moves), "flows_not_moved": len(unmoved),
            "move_seconds_median": round(statistics.median(moves), 2) if moves else None,
            "move_seconds_max": round(max(moves), 2) if moves else None,
            "lost_udp": lost_udp, "lost_tcp_confirmed": len(tcp_lost),
            "tcp_refused_or_reset": len(tcp_failed), "held_at_kill": held,
            "conntrack_timeouts": timeouts,
            "conntrack_entry_at_kill": entries[0] if entries else None,
        }
        print(f"  {self.results['kill']}", flush=True)

    def resume_after_timeout(self):
        """Without the flush, the dead replica's flows move once their entries time out."""
        timeout = self.results["kill"]["conntrack_timeouts"]["nf_conntrack_udp_timeout"]
        print(f"== the same flows after {timeout + 3} s of silence", flush=True)
        time.sleep(timeout + 3)
        proc, out = self.send("resume", 3, udp_rate=20, udp_flows=4, tcp_rate=1, tcp_packets=1)
        sent, keys, tcp_failed = self.finish_send(proc, out)
        self.wait_arrivals(keys, timeout=30)
        acc = self.account("resume", keys)
        self.expect_exact("resume", acc, tcp_failed)
        self.results["resume"] = {"silence_seconds": timeout + 3, "sent": len(keys),
                                  "lost": len(acc["lost"]), "per_replica": self.by_replica(acc)}

    def dead_receivers(self):
        print("== rep3 with every receiver unreachable, EJECT_AFTER on", flush=True)
        old = self.replicas["rep3"]
        t_term = now()
        old.signal(signal.SIGTERM)
        wait_until("rep3 to leave the map", lambda: self.event_removing("rep3", t_term),
                   self.stop_delay + 10)
        old.wait(self.stop_delay + 30)
        dead = [f"udp://{DEAD_SET}:{RCV_UDP}", f"tcp://{DEAD_SET}:{RCV_TCP}"]
        proc = self.start_replica("rep3", ",".join(dead), {"EJECT_AFTER": str(EJECT_AFTER)})
        wait_until("rep3 back in the map", self.in_map("rep3"), 30)
        self.t_dead = now()
        proc_send, out = self.send("dead", 8, udp_rate=10, udp_flows=4, tcp_rate=20)
        sent, keys, tcp_failed = self.finish_send(proc_send, out)
        self.wait_arrivals(keys, timeout=30, complete=False)
        acc = self.account("dead", keys)
        self.expect_clean("dead", acc)
        c = self.checks
        c.expect(not tcp_failed, f"dead: every TCP connection was taken ({tcp_failed[:3]})")
        share = self.by_replica(acc)
        deadline = now() + 10  # the last sends may still be failing
        while True:
            scraped = self.scrape("rep3")
            rep3_in = metric(scraped, "wexa_proxy_received_packets_total")
            rep3_err = metric(scraped, "wexa_proxy_send_errors_total")
            if rep3_in == rep3_err or now() > deadline:
                break
            time.sleep(0.5)
        rep3_sent = metric(scraped, "wexa_proxy_sent_packets_total")
        c.expect(share["rep3"] == 0 and rep3_sent == 0,
                 f"dead: nothing reached a receiver through rep3 ({share}, sent {rep3_sent})")
        c.expect(rep3_in == rep3_err and len(acc["lost"]) == rep3_err,
                 f"dead: every packet lost is a send error of rep3: {len(acc['lost'])} lost, "
                 f"rep3 received {rep3_in} and counted {rep3_err} send errors")
        c.expect(acc["received"] + (rep3_in or 0) == len(keys),
                 f"dead: the receivers' {acc['received']} and rep3's {rep3_in} add up to the "
                 f"{len(keys)} sent")
        log = proc.text()
        for target in dead:
            c.expect(f"target '{target}' of the main group ejected for 30 s after {EJECT_AFTER} "
                     "failed sends" in log, f"dead: rep3 logs the ejection of {target}")
            ej = metric(scraped, "wexa_proxy_target_ejections_total", target=target)
            c.expect((ej or 0) >= 1, f"dead: wexa_proxy_target_ejections_total of {target} "
                     f"is {ej}")
        c.expect(self.in_map("rep3")(), "dead: rep3 stays ready, and in the map: readiness does "
                 "not look at the targets")
        self.results["dead"] = {"sent": len(keys), "lost_as_send_errors": rep3_err,
                                "per_replica": share}

    def alerts(self):
        print("== the alert rules' view (WexaProxyDown needs a minute of failed scrapes)",
              flush=True)
        c = self.checks
        code, body = self.http("http://127.0.0.1:9090/api/v1/rules")
        with open(os.path.join(SOURCE, "deploy/prometheus/alerts.yml")) as f:
            names = re.findall(r"^\s*- alert: (\w+)", f.read(), re.M)
        rules = [r for g in json.loads(body)["data"]["groups"] for r in g["rules"]] \
            if code == 200 else []
        loaded = {r["name"]: r.get("health") for r in rules}
        c.expect(names and all(loaded.get(n) == "ok" for n in names),
                 f"alerts: every rule of alerts.yml loaded and evaluates ({loaded})")
        down = ('ALERTS{alertname="WexaProxyDown",alertstate="firing",'
                f'instance="{rep_addr(1)}:{METRICS_PORT}"}}')
        target_dead = ('ALERTS{alertname="WexaProxyTargetDead",alertstate="firing",'
                       f'instance="{rep_addr(3)}:{METRICS_PORT}"}}')
        fired = {}
        deadline = now() + 150
        while len(fired) < 2 and now() < deadline:
            if "down" not in fired and self.query(down):
                fired["down"] = now() - self.t_kill
            if "target" not in fired and len(self.query(target_dead)) == 2:
                fired["target"] = now() - self.t_dead
            time.sleep(1)
        c.expect("down" in fired, "alerts: WexaProxyDown fires for the killed rep1 "
                 f"({fired.get('down', 0):.0f} s after the kill)")
        firing = self.query('ALERTS{alertstate="firing"}')
        targets = sorted(a["metric"].get("target", "") for a in firing
                         if a["metric"]["alertname"] == "WexaProxyTargetDead")
        c.expect(targets == sorted(f"{p}://{DEAD_SET}:{port}" for p, port in
                                   (("udp", RCV_UDP), ("tcp", RCV_TCP))),
                 f"alerts: WexaProxyTargetDead fires for rep3's two dead receivers {targets}")
        others = [(a["metric"]["alertname"], a["metric"].get("instance")) for a in firing
                  if a["metric"]["alertname"] not in ("WexaProxyDown", "WexaProxyTargetDead")
                  or (a["metric"]["alertname"] == "WexaProxyDown"
                      and a["metric"].get("instance") != f"{rep_addr(1)}:{METRICS_PORT}")]
        c.expect(not others, f"alerts: nothing else fires ({others})")
        self.results["alerts"] = {"down_after_kill": round(fired.get("down", -1)),
                                  "target_dead_after_traffic_began": round(fired.get("target", -1)),
                                  "firing": sorted({a["metric"]["alertname"] for a in firing})}

    def ruleset(self):
        res = run("nft", "list", "table", "ip", "wexa-balancer", ns=self.ns["bal"])
        self.results["ruleset"] = res.stdout
        return res.stdout

    def main(self):
        self.setup()
        self.start_receivers()
        self.start_updater(flush=not self.args.no_conntrack_flush)
        for r in REPLICAS:
            self.start_replica(r)
        for r in REPLICAS:
            wait_until(f"{r} in the balancer's map", self.in_map(r), 60)
        self.ruleset()
        if self.args.no_conntrack_flush:
            self.kill(flush=False)
            self.resume_after_timeout()
            return
        self.start_prometheus()
        self.steady()
        self.rolling()
        self.kill()
        self.dead_receivers()
        self.alerts()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--proxy", required=True, help="the wexa-proxy binary")
    p.add_argument("--results", help="write the measured figures here (JSON)")
    p.add_argument("--keep", action="store_true", help="keep the logs' folder")
    p.add_argument("--no-conntrack-flush", action="store_true",
                   help="measure only the kill, with the updater leaving UDP entries alone")
    p.add_argument("--stop-delay", type=int, default=STOP_DELAY,
                   help="the replicas' STOP_DELAY (0 shows what a restart without it loses)")
    p.add_argument("--max-seconds", type=int, default=540,
                   help="the whole run's bound; past it the run fails and tears down")
    args = p.parse_args()
    if not os.access(args.proxy, os.X_OK):
        p.error(f"{args.proxy} is not an executable")  # a harness fault, not a skip
    reason = skip_reason()
    if reason:
        print(f"rehearsal skipped: {reason}")
        return SKIP
    sweep_stale(r"wxr(\d+)-\w+")

    def too_long(*_):
        raise Failed(f"the run took longer than {args.max_seconds} s")
    signal.signal(signal.SIGALRM, too_long)
    signal.signal(signal.SIGTERM, lambda *_: too_long())
    signal.alarm(args.max_seconds)
    start = now()
    r = Rehearsal(args)
    error = None
    try:
        r.main()
    except Exception as e:  # a check that could not be made is a failure, and the run ends
        error = e
        traceback.print_exc()
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the teardown runs to its end
        r.teardown()
    r.results["seconds"] = round(now() - start)
    if args.results:
        with open(args.results, "w") as f:
            json.dump(r.results, f, indent=2)
    failed = len(r.checks.failed) + (1 if error else 0)
    if failed or args.keep:
        print(f"logs in {r.dir}")
    else:
        shutil.rmtree(r.dir, ignore_errors=True)
    if "ruleset" in r.results and args.results is None:
        print(r.results["ruleset"])
    print(json.dumps({k: v for k, v in r.results.items() if k != "ruleset"}, indent=1))
    print(f"rehearsal: {r.checks.passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
