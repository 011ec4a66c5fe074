#!/usr/bin/env python3
"""Soak and overload runs of a built wexa-proxy on 127.0.0.1.

Started through bench/soak.sh (soak) and bench/overload.sh (overload), which pass the binaries in
WEXA_PROXY and WEXA_SINK. Every process this script starts is ended by its process id when it
exits, however it exits.

  soak      the proxy with a main and a mirror UDP target (two wexa-sink receivers), a generator
            at --rate for --secs, a sample every --interval seconds into a CSV, then a summary:
            RSS, open fds and EnvelsInLease first/min/max/last, and where every packet went.
  overload  finds the rate the proxy sustains (both sinks get >= 99.9 % of what was sent), offers
            twice that for --secs, then nothing for --quiet-secs, sampling all along; --proto tcp
            does the same with one TCP connection per packet.

Loss is located with the kernel's counters: the drops column of /proc/net/udp for the proxy's
and each sink's socket, Udp RcvbufErrors in /proc/net/snmp, TcpExt ListenOverflows and ListenDrops
in /proc/net/netstat (the last two are machine-wide), and the proxy's own /stats counters.
"""

import argparse
import atexit
import csv
import json
import shutil
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

LOOPBACK = "127.0.0.1"
PASS_SHARE = 0.999  # a rate is sustained when both sinks get this share of what was sent
MAX_BACKLOG = 1 << 20  # ... and the proxy's socket holds less than this when the load stops

started = []  # every Popen we made, ended by pid at exit


def log(text):
    print(text, file=sys.stderr, flush=True)


def stop_process(proc, sig=signal.SIGTERM, timeout=5.0):
    """Ends one process we started, by its pid; returns its exit status."""
    if proc.poll() is None:
        try:
            os.kill(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
    return proc.returncode


def stop_all():
    for proc in reversed(started):
        stop_process(proc)


def on_signal(signum, _frame):
    sys.exit(128 + signum)  # atexit then ends what we started


def spawn(argv, out_path, err_path=None, env=None):
    """Starts argv with its output in files (stderr into stdout when err_path is None)."""
    with open(out_path, "w") as out, open(err_path or os.devnull, "w") as err:
        proc = subprocess.Popen(argv, stdout=out, stderr=err if err_path else subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env)
    started.append(proc)
    return proc


def free_port():
    """A port free for both UDP and TCP on all addresses (the proxy listens on all of them)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("0.0.0.0", 0))
            port = u.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
                try:
                    t.bind(("0.0.0.0", port))
                except OSError:
                    continue
        return port
    raise RuntimeError("no free port found")


def wait_until(pred, secs, what):
    deadline = time.monotonic() + secs
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


# ---- kernel and process figures ----------------------------------------------------------


def proc_net_sockets(path):
    """Rows of /proc/net/udp or /proc/net/tcp (and their v6 twins): (local port, state, rx_queue,
    drops). For a TCP listener rx_queue is the length of its accept queue; TCP rows have
    no drops."""
    rows = []
    for p in (path, path + "6"):
        try:
            with open(p) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    port = int(cols[1].rsplit(":", 1)[1], 16)
                    rxq = int(cols[4].split(":")[1], 16)
                    drops = int(cols[12]) if len(cols) > 12 and "udp" in p else 0
                    rows.append((port, cols[3], rxq, drops))
        except FileNotFoundError:
            pass
    return rows


def udp_socket(port):
    """(receive queue bytes, drops) of the UDP socket bound to port, summed over v4 and v6."""
    rxq = drops = 0
    for p, _state, q, d in proc_net_sockets("/proc/net/udp"):
        if p == port:
            rxq += q
            drops += d
    return rxq, drops


def tcp_accept_queue(port):
    """Connections waiting in the accept queue of the TCP listener on port."""
    return sum(q for p, state, q, _d in proc_net_sockets("/proc/net/tcp") if p == port and state == "0A")


def tcp_accept_limit(port):
    """The accept queue's length limit (the listen backlog) of the TCP listener on port, as ss
    shows it (/proc/net/tcp does not); None without ss."""
    try:
        out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True,
                             timeout=5).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    limits = [int(line.split()[2]) for line in out.splitlines() if len(line.split()) > 2]
    return max(limits, default=None)


def snmp_counters():
    """Udp RcvbufErrors, TcpExt ListenOverflows and ListenDrops (machine-wide)."""
    found = {}
    for path, table in (("/proc/net/snmp", "Udp:"), ("/proc/net/netstat", "TcpExt:")):
        with open(path) as f:
            lines = [ln.split() for ln in f if ln.startswith(table)]
        for names, values in zip(lines[0::2], lines[1::2]):
            found.update(zip(names[1:], (int(v) for v in values[1:])))
    return {k: found.get(k, 0) for k in ("RcvbufErrors", "ListenOverflows", "ListenDrops")}


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


# ---- the processes ------------------------------------------------------------------------


class Sink:
    """A wexa-sink receiver on a free loopback UDP port, counting (-count)."""

    def __init__(self, binary, workdir, name):
        self.out_path = os.path.join(workdir, f"{name}.out")
        self.err_path = os.path.join(workdir, f"{name}.err")
        self.proc = spawn([binary, "-udp", "0", "-listen", LOOPBACK, "-count"], self.out_path, self.err_path)
        self.port = wait_until(self._port, 10, f"{name} to listen")
        self.total = None

    def _port(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"wexa-sink exited with status {self.proc.returncode}")
        with open(self.err_path) as f:
            m = re.search(r"listening on udp [0-9.]+:(\d+)", f.read())
        return int(m.group(1)) if m else None

    def count(self):
        """Packets counted so far: the last per-second line, or the exact total once stopped."""
        if self.total is not None:
            return self.total
        last = 0
        with open(self.out_path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 4096))
            for line in f.read().decode(errors="replace").splitlines():
                m = re.match(r"(?:total )?udp :\d+ packets (\d+)", line)
                if m:
                    last = int(m.group(1))
        return last

    def stop(self):
        stop_process(self.proc, signal.SIGTERM)
        with open(self.out_path) as f:
            m = re.findall(r"total udp :\d+ packets (\d+)", f.read())
        self.total = int(m[-1]) if m else self.count()
        return self.total


class Proxy:
    """wexa-proxy with UDP targets at the sinks, listening on one UDP or one TCP port."""

    def __init__(self, binary, workdir, proto, main_port, mirror_port):
        self.proto = proto
        self.port = free_port()
        self.api_port = free_port()
        while self.api_port == self.port:  # the kernel may hand out a port just closed again
            self.api_port = free_port()
        env = {k: v for k, v in os.environ.items()
               if k not in ("VERBOSE", "DEBUG", "PACKIND", "FAKE_IP", "TCP_READ_TIMEOUT", "TZ")}
        env.update({
            "WEXA_TARGETS": f"udp://{LOOPBACK}:{main_port}",
            "WEXA_MIRROR_TARGETS": f"udp://{LOOPBACK}:{mirror_port}" if mirror_port else "",
            "LISTEN_UDP": str(self.port) if proto == "udp" else "0",
            "LISTEN_TCP": str(self.port) if proto == "tcp" else "0",
            "API_IP": LOOPBACK,
            "API_PORT": str(self.api_port),
        })
        self.out_path = os.path.join(workdir, "proxy.out")
        self.err_path = os.path.join(workdir, "proxy.err")
        self.proc = spawn([binary], self.out_path, self.err_path, env)
        self.pid = self.proc.pid
        wait_until(self._ready, 15, "the proxy to listen and serve /stats")

    def _ready(self):
        if self.proc.poll() is not None:
            with open(self.err_path) as f:
                raise RuntimeError(f"wexa-proxy exited with status {self.proc.returncode}: {f.read()[-500:]}")
        try:
            self.stats()
        except OSError:
            return False
        with open(self.err_path) as f:
            return f"Listening for {self.proto.upper()} on ':{self.port}'" in f.read()

    def stats(self):
        url = f"http://{LOOPBACK}:{self.api_port}/stats"
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        return stop_process(self.proc, signal.SIGTERM, timeout=10)


class Generator:
    """wexa-sink gen: `rate` packets per second (0: flat out) for `secs`, by one or more processes."""

    def __init__(self, binary, workdir, proto, port, rate, secs, size, procs=1):
        self.procs = []
        self.paths = []
        for i in range(procs):
            share = rate // procs + (1 if i < rate % procs else 0) if rate else 0
            n = share * secs if rate else 1 << 40
            path = os.path.join(workdir, f"gen{i}.out")
            self.paths.append(path)
            self.procs.append(spawn([binary, "gen", "-to", f"{proto}://{LOOPBACK}:{port}", "-n", str(n),
                                     "-size", str(size), "-rate", str(share), "-secs", str(secs)],
                                    path))

    def running(self):
        return any(p.poll() is None for p in self.procs)

    def wait(self):
        for p in self.procs:
            p.wait()
        sent = errors = 0
        secs = 0.0
        last_error = ""
        for path in self.paths:
            with open(path) as f:
                text = f.read()
            m = re.search(r"sent (\d+) packets .* in ([0-9.]+) s .*?, (\d+) errors(?: \(last: (.*)\))?", text)
            if not m:
                raise RuntimeError(f"generator printed no result: {text[-300:]}")
            sent += int(m.group(1))
            secs = max(secs, float(m.group(2)))
            errors += int(m.group(3))
            last_error = m.group(4) or last_error
        return {"sent": sent, "secs": secs, "errors": errors, "last_error": last_error}


class Rig:
    """The proxy between a generator and two sinks (main, mirror), with a sampler."""

    FIELDS = ["time", "phase", "rss_kb", "fds", "envels_in_lease", "received", "sent", "receive_errors",
              "send_errors", "kernel_drops", "rx_queue", "accept_queue", "rcvbuf_errors",
              "listen_overflows", "listen_drops", "sink_main", "sink_mirror", "sink_main_drops",
              "sink_mirror_drops", "cpu_pct"]

    def __init__(self, args, proto, mirror=True, csv_path=None):
        self.args = args
        self.proto = proto
        self.workdir = tempfile.mkdtemp(prefix="wexa-soak.")
        self.main = Sink(args.sink, self.workdir, "sink-main")
        self.mirror = Sink(args.sink, self.workdir, "sink-mirror") if mirror else None
        self.proxy = Proxy(args.proxy, self.workdir, proto, self.main.port,
                           self.mirror.port if self.mirror else None)
        self.kernel0 = snmp_counters()
        self.t0 = time.monotonic()
        self.ticks = (self.t0, cpu_ticks(self.proxy.pid))
        self.hz = os.sysconf("SC_CLK_TCK")
        self.rows = []
        self.csv_file = open(csv_path, "w", newline="") if csv_path else None
        self.csv = csv.DictWriter(self.csv_file, self.FIELDS) if self.csv_file else None
        if self.csv:
            self.csv.writeheader()

    def sample(self, phase):
        pid = self.proxy.pid
        if not self.proxy.alive():
            raise RuntimeError(f"the proxy died (status {self.proxy.proc.returncode}); see {self.workdir}")
        doc = self.proxy.stats()
        counters = doc["Stats"]
        now = time.monotonic()
        ticks = cpu_ticks(pid)
        cpu = 100.0 * (ticks - self.ticks[1]) / self.hz / max(now - self.ticks[0], 1e-6)
        self.ticks = (now, ticks)
        kernel = snmp_counters()
        rxq, drops = udp_socket(self.proxy.port) if self.proto == "udp" else (0, 0)
        row = {
            "time": round(now - self.t0, 1),
            "phase": phase,
            "rss_kb": rss_kb(pid),
            "fds": fd_count(pid),
            "envels_in_lease": doc["Runtime"]["PoolStats"]["EnvelsInLease"],
            "received": counters["ReceivedPackets"],
            "sent": counters["SentPackets"],
            "receive_errors": counters["ReceiveErrors"],
            "send_errors": counters["SendErrors"],
            "kernel_drops": drops,
            "rx_queue": rxq,
            "accept_queue": tcp_accept_queue(self.proxy.port) if self.proto == "tcp" else 0,
            "rcvbuf_errors": kernel["RcvbufErrors"] - self.kernel0["RcvbufErrors"],
            "listen_overflows": kernel["ListenOverflows"] - self.kernel0["ListenOverflows"],
            "listen_drops": kernel["ListenDrops"] - self.kernel0["ListenDrops"],
            "sink_main": self.main.count(),
            "sink_mirror": self.mirror.count() if self.mirror else 0,
            "sink_main_drops": udp_socket(self.main.port)[1],
            "sink_mirror_drops": udp_socket(self.mirror.port)[1] if self.mirror else 0,
            "cpu_pct": round(cpu, 1),
        }
        self.rows.append(row)
        if self.csv:
            self.csv.writerow(row)
            self.csv_file.flush()
        if not self.args.quiet:
            log("  t={time:>6}s {phase:<8} rss {rss_kb} kB, fds {fds}, envels {envels_in_lease}, "
                "received {received}, sent {sent}, drops {kernel_drops}, sinks {sink_main}/{sink_mirror}, "
                "cpu {cpu_pct} %".format(**row))
        return row

    def run_load(self, rate, secs, size, phase="load", procs=1, interval=None):
        """Offers the load, sampling every interval; returns the generator's result."""
        gen = Generator(self.args.sink, self.workdir, self.proto, self.proxy.port, rate, secs, size, procs)
        next_at = time.monotonic() + interval if interval else None
        while gen.running():
            time.sleep(0.05)
            if next_at and time.monotonic() >= next_at:
                self.sample(phase)
                next_at += interval
        return gen.wait()

    def quiet(self, secs, interval, phase="after"):
        """No load for secs, sampling every interval."""
        end = time.monotonic() + secs
        next_at = time.monotonic() + interval
        while time.monotonic() < end:
            time.sleep(min(0.1, max(0.0, end - time.monotonic())))
            if time.monotonic() >= next_at:
                self.sample(phase)
                next_at += interval

    def settle(self, secs=20.0):
        """Waits until the proxy has read its socket empty and its counters stand still."""
        last = None
        steady_since = time.monotonic()
        deadline = time.monotonic() + secs
        while time.monotonic() < deadline:
            c = self.proxy.stats()["Stats"]
            rxq = udp_socket(self.proxy.port)[0] if self.proto == "udp" else tcp_accept_queue(self.proxy.port)
            now = (c["ReceivedPackets"], c["SentPackets"], rxq)
            if now != last or rxq:
                last = now
                steady_since = time.monotonic()
            elif time.monotonic() - steady_since >= 1.0:
                return
            time.sleep(0.1)

    def finish(self):
        """Stops the sinks (exact totals) and the proxy; returns the proxy's exit status."""
        self.settle()
        final = self.sample("end")
        status = self.proxy.stop()
        self.main.stop()
        if self.mirror:
            self.mirror.stop()
        final["sink_main"] = self.main.total
        final["sink_mirror"] = self.mirror.total if self.mirror else 0
        if self.csv_file:
            self.csv_file.close()
        if status == 0 and not self.args.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)
        return final, status


# ---- reports ------------------------------------------------------------------------------


def series_summary(rows, names):
    lines = [f"{'':16} {'first':>10} {'min':>10} {'max':>10} {'last':>10}"]
    for name in names:
        vals = [r[name] for r in rows]
        lines.append(f"{name:16} {vals[0]:>10} {min(vals):>10} {max(vals):>10} {vals[-1]:>10}")
    return "\n".join(lines)


def slope_per_hour(rows, name):
    """Least-squares trend of a figure, per hour, over the samples."""
    xs = [r["time"] for r in rows]
    ys = [r[name] for r in rows]
    if len(xs) < 2:
        return 0.0
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return 3600.0 * sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0


def accounting(gen, final, groups, proto):
    """Where each generated packet went."""
    recv = final["received"]
    lines = [
        f"generated         {gen['sent']} in {gen['secs']:.1f} s ({gen['sent'] / max(gen['secs'], 1e-9):.0f} pps),"
        f" {gen['errors']} generator errors" + (f" (last: {gen['last_error']})" if gen["errors"] else ""),
        f"proxy received    {recv} (ReceivedPackets), receive errors {final['receive_errors']}",
    ]
    if proto == "udp":
        lines.append(f"proxy socket      kernel drops {final['kernel_drops']} (/proc/net/udp), "
                     f"RcvbufErrors +{final['rcvbuf_errors']} (machine-wide)")
        lines.append(f"loss before proxy generated - received - kernel drops = "
                     f"{gen['sent'] - recv - final['kernel_drops']}")
    else:
        lines.append(f"proxy listener    ListenOverflows +{final['listen_overflows']}, ListenDrops "
                     f"+{final['listen_drops']} (machine-wide)")
        lines.append(f"loss before proxy generated - received = {gen['sent'] - recv}")
    lines.append(f"proxy sent        {final['sent']} (SentPackets, both groups; {groups} x received = "
                 f"{groups * recv}), send errors {final['send_errors']}")
    lines.append(f"main sink         {final['sink_main']} (its socket dropped {final['sink_main_drops']}), "
                 f"short of received by {recv - final['sink_main']}")
    if groups > 1:
        lines.append(f"mirror sink       {final['sink_mirror']} (its socket dropped {final['sink_mirror_drops']}), "
                     f"short of received by {recv - final['sink_mirror']}")
    return "\n".join(lines)


def machine_context():
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return f"load average at start {load}, {os.cpu_count()} cores"


# ---- modes --------------------------------------------------------------------------------


def delivered_share(gen, final, mirror):
    got = min(final["sink_main"], final["sink_mirror"]) if mirror else final["sink_main"]
    return got / gen["sent"] if gen["sent"] else 0.0


def trial(args, proto, rate, secs, procs=1):
    """One short run on a fresh proxy and sinks; returns (generator result, final sample,
    bytes still waiting in the proxy's UDP socket when the generator stopped)."""
    rig = Rig(args, proto, mirror=not args.no_mirror)
    gen = rig.run_load(rate, secs, args.size, procs=procs)
    backlog = udp_socket(rig.proxy.port)[0] if proto == "udp" else 0
    final, status = rig.finish()
    if status != 0:
        raise RuntimeError(f"the proxy exited with status {status}; see {rig.workdir}")
    return gen, final, backlog


def find_sustainable(args, proto):
    """Flat out first, then paced trials around what flat out delivered."""
    mirror = not args.no_mirror
    log(f"{proto}: flat out for {args.trial_secs} s")
    gen, final, _ = trial(args, proto, 0, args.trial_secs)
    got = min(final["sink_main"], final["sink_mirror"]) if mirror else final["sink_main"]
    flat = int(got / max(gen["secs"], 1e-9))
    log(f"{proto}: flat out offered {gen['sent'] / max(gen['secs'], 1e-9):.0f} pps, delivered {flat} pps to each sink")

    def passes(rate):
        # A rate is kept up with when nothing is lost, the generator managed to offer it, and the
        # proxy's socket is not left with a backlog (its large buffer would hide a slow fall behind).
        g, f, backlog = trial(args, proto, rate, args.trial_secs)
        share = delivered_share(g, f, mirror)
        faults = []
        if share < PASS_SHARE:
            faults.append(f"delivered {100 * share:.3f} %")
        if g["errors"]:
            faults.append(f"{g['errors']} generator errors")
        if g["sent"] < 0.99 * rate * args.trial_secs:
            faults.append(f"generator reached only {g['sent'] / max(g['secs'], 1e-9):.0f} pps")
        if backlog > MAX_BACKLOG:
            faults.append(f"{backlog} bytes left in the proxy's socket")
        log(f"{proto}: {rate} pps for {args.trial_secs} s: sent {g['sent']}, delivered {100 * share:.3f} %, "
            + (f"fail: {'; '.join(faults)}" if faults else "pass"))
        return not faults

    step = 500 if proto == "udp" else 100
    rate = max(step, flat // step * step)
    best = 0
    if passes(rate):
        best = rate
        for _ in range(2):
            rate = int(rate * 1.15) // step * step
            if not passes(rate):
                break
            best = rate
    else:
        for _ in range(5):
            rate = max(step, int(rate * 0.85) // step * step)
            if passes(rate):
                best = rate
                break
    if not best:
        raise RuntimeError(f"{proto}: no rate passed; the machine is too busy to measure")
    return flat, best


def write_summary(text, path):
    print(text, flush=True)
    if path:
        with open(path, "a") as f:
            f.write(text + "\n")


def run_soak(args):
    groups = 1 if args.no_mirror else 2
    context = machine_context()
    rig = Rig(args, "udp", mirror=not args.no_mirror, csv_path=args.csv)
    log(f"soak: proxy pid {rig.proxy.pid} on udp {rig.proxy.port}, sinks {rig.main.port}"
        + (f" and {rig.mirror.port}" if rig.mirror else "") + f", scratch {rig.workdir}")
    rig.sample("start")
    gen = rig.run_load(args.rate, args.secs, args.size, interval=args.interval)
    final, status = rig.finish()
    proto = "udp"
    rows = rig.rows
    text = "\n".join([
        f"soak: {args.secs} s at {args.rate} pps, {args.size}-byte packets, UDP in, main"
        + (" + mirror" if groups > 1 else "") + f" UDP target(s), a sample every {args.interval} s; {context}",
        series_summary(rows, ["rss_kb", "fds", "envels_in_lease"]),
        f"rss trend       {slope_per_hour(rows, 'rss_kb'):+.0f} kB per hour (least squares over {len(rows)} samples)",
        accounting(gen, final, groups, proto),
        f"proxy exit status {status} after SIGTERM",
    ])
    write_summary(text, args.summary)
    return 0 if status == 0 else 1


def run_overload(args):
    proto = args.proto
    groups = 1 if args.no_mirror else 2
    context = machine_context()
    if args.sustainable:
        flat, sustainable = None, args.sustainable
    else:
        flat, sustainable = find_sustainable(args, proto)
    offered = 2 * sustainable
    procs = args.gen_procs if proto == "tcp" else 1
    log(f"{proto}: sustainable {sustainable} pps; offering {offered} pps for {args.secs} s")
    rig = Rig(args, proto, mirror=not args.no_mirror, csv_path=args.csv)
    base = rig.sample("before")
    gen = rig.run_load(offered, args.secs, args.size, phase="load", procs=procs, interval=args.interval)
    loaded = rig.rows[-1]
    rig.quiet(args.quiet_secs, args.interval)
    after = rig.rows[-1]
    accept_limit = tcp_accept_limit(rig.proxy.port) if proto == "tcp" else 0
    final, status = rig.finish()
    load_rows = [r for r in rig.rows if r["phase"] == "load"] or [loaded]
    delivered = min(final["sink_main"], final["sink_mirror"]) if groups > 1 else final["sink_main"]
    secs = max(gen["secs"], 1e-9)
    text = "\n".join([
        f"overload ({proto}): {context}",
        (f"flat out delivered {flat} pps to each sink; " if flat is not None else "")
        + f"sustainable {sustainable} pps (both sinks >= {100 * PASS_SHARE:.1f} %, no backlog, in {args.trial_secs} s trials)",
        f"offered {offered} pps for {args.secs} s by {procs} generator(s): sent {gen['sent']} "
        f"({gen['sent'] / secs:.0f} pps), delivered {delivered} to each sink ({delivered / secs:.0f} pps, "
        f"{100 * delivered / max(gen['sent'], 1):.1f} %)",
        series_summary(rig.rows, ["rss_kb", "fds", "envels_in_lease"]),
        f"rss before load {base['rss_kb']} kB, peak under load {max(r['rss_kb'] for r in load_rows)} kB, "
        f"at the end of the load {loaded['rss_kb']} kB, {args.quiet_secs} s after {after['rss_kb']} kB",
        f"fds before {base['fds']}, max under load {max(r['fds'] for r in load_rows)}, after {after['fds']}; "
        f"EnvelsInLease max under load {max(r['envels_in_lease'] for r in load_rows)}, after {after['envels_in_lease']}",
        (f"largest receive queue of the proxy's socket under load {max(r['rx_queue'] for r in load_rows)} bytes"
         if proto == "udp" else
         f"longest accept queue under load {max(r['accept_queue'] for r in load_rows)} connections "
         f"(its limit {accept_limit})"),
        f"proxy cpu under load {sum(r['cpu_pct'] for r in load_rows) / len(load_rows):.0f} % of one core (mean)",
        accounting(gen, final, groups, proto),
        f"proxy alive through the run; exit status {status} after SIGTERM",
    ])
    write_summary(text, args.summary)
    return 0 if status == 0 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["soak", "overload"])
    parser.add_argument("--proxy", default=os.environ.get("WEXA_PROXY"), help="wexa-proxy binary")
    parser.add_argument("--sink", default=os.environ.get("WEXA_SINK"), help="wexa-sink binary")
    parser.add_argument("--proto", choices=["udp", "tcp"], default="udp", help="how packets reach the proxy")
    parser.add_argument("--rate", type=int, default=10000, help="soak: packets per second")
    parser.add_argument("--secs", type=int, help="seconds of load (soak 600; overload UDP 60, TCP 30)")
    parser.add_argument("--quiet-secs", type=int, default=30, help="overload: seconds of no load after it")
    parser.add_argument("--interval", type=float, help="seconds between samples (soak 10, overload 5)")
    parser.add_argument("--size", type=int, default=100, help="bytes per packet")
    parser.add_argument("--sustainable", type=int, default=0, help="overload: skip the search, take this rate")
    parser.add_argument("--trial-secs", type=int, default=10, help="overload: seconds of each search trial")
    parser.add_argument("--gen-procs", type=int, default=4,
                        help="overload over TCP: generator processes (each connects one packet at a time)")
    parser.add_argument("--no-mirror", action="store_true", help="main target only")
    parser.add_argument("--csv", help="write the samples here")
    parser.add_argument("--summary", help="append the summary to this file too")
    parser.add_argument("--quiet", action="store_true", help="no line per sample on stderr")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folders (process output)")
    args = parser.parse_args()
    for name in ("proxy", "sink"):
        path = getattr(args, name)
        if not path or not os.access(path, os.X_OK):
            parser.error(f"no {name} binary at {path!r}")
    if args.secs is None:
        args.secs = 600 if args.mode == "soak" else (60 if args.proto == "udp" else 30)
    if args.interval is None:
        args.interval = 10.0 if args.mode == "soak" else 5.0

    atexit.register(stop_all)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        return run_soak(args) if args.mode == "soak" else run_overload(args)
    except RuntimeError as err:
        log(f"soak: {err}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
