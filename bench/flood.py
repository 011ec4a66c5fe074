#!/usr/bin/env python3
"""The UDP path's cost while a crowd of idle clients sits on the API port.

Runs a release build of wexa-proxy under a lowered open files limit (--nofile) with one UDP
target (the shared harness's sink), and measures, with and without a crowd of idle API clients
twice the whole limit, the delivered rate and the proxy's CPU per packet at each offered rate
(the harness's gen, 100-byte datagrams). Runs are interleaved (off, on, off, on, ...) and the
tables show medians with [min-max] over the repetitions.

The crowd connects before the traffic starts and says nothing. In --mode hold it keeps what it
has; in --mode churn it also opens a new connection for every one the proxy closed, at most
--churn per second, as a client that insists would.

Every process this script starts is ended by its process id when it exits.

  bench/flood.sh --rates 25k,50k,flat --reps 3
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

LOOPBACK = "127.0.0.1"
LISTEN_UDP, API_PORT, SINK_PORT = 8641, 18080, 9001

# The process and kernel figures, and the bookkeeping of what we started, are soak.py's.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soak import cpu_ticks, fd_count, log, rss_kb, started, stop_all, stop_process, wait_until  # noqa: E402


def cpu_secs(pid):
    return cpu_ticks(pid) / os.sysconf("SC_CLK_TCK")


def port_open(kind, port):
    tables = ["/proc/net/udp"] if kind == "udp" else ["/proc/net/tcp", "/proc/net/tcp6"]
    want = "07" if kind == "udp" else "0A"
    for table in tables:
        with open(table) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[1].endswith(f":{port:04X}") and cols[3] == want:
                    return True
    return False


class Crowd:
    """Idle clients on the API port; with churn, a closed one is replaced (paced)."""

    def __init__(self, count, churn):
        self.count, self.churn = count, churn
        self.socks = []
        self.replaced = 0
        self.stopping = threading.Event()
        self.thread = None

    def connect_one(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((LOOPBACK, API_PORT))
        return s

    def start(self):
        for _ in range(self.count):
            self.socks.append(self.connect_one())
        if self.churn > 0:
            self.thread = threading.Thread(target=self.replace_closed, daemon=True)
            self.thread.start()

    def closed_by_proxy(self, s):
        try:
            return s.recv(1, socket.MSG_PEEK) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def replace_closed(self):
        budget = 0.0
        last = time.time()
        while not self.stopping.is_set():
            now = time.time()
            budget = min(budget + (now - last) * self.churn, self.churn)
            last = now
            for i, s in enumerate(self.socks):
                if budget < 1:
                    break
                if self.closed_by_proxy(s):
                    s.close()
                    self.socks[i] = self.connect_one()
                    self.replaced += 1
                    budget -= 1
            time.sleep(0.01)

    def close(self):
        self.stopping.set()
        if self.thread:
            self.thread.join()
        for s in self.socks:
            s.close()
        self.socks = []


def one_run(args, rate, flood):
    sink = subprocess.Popen([os.path.join(args.harness, "sink"), "-u", str(SINK_PORT), "-i", "700",
                             "-m", str(args.secs + 8)], stdout=subprocess.PIPE, text=True)
    started.append(sink)
    sink.stdout.readline()  # {"ready":1}
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "WEXA_TARGETS": f"udp://{LOOPBACK}:{SINK_PORT}", "LISTEN_UDP": str(LISTEN_UDP),
           "LISTEN_TCP": "0", "API_IP": LOOPBACK, "API_PORT": str(API_PORT), "TZ": "UTC"}
    # prlimit execs the proxy: the pid is the proxy's.
    proxy = subprocess.Popen(["prlimit", f"--nofile={args.nofile}:{args.nofile}", args.proxy],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(proxy)
    wait_until(lambda: port_open("udp", LISTEN_UDP) and port_open("tcp", API_PORT), 10,
               "the proxy's ports")
    crowd = None
    if flood:
        crowd = Crowd(2 * args.nofile, args.churn if args.mode == "churn" else 0)
        crowd.start()
        time.sleep(1.0)  # the proxy has taken and closed what it will
    fds_before = fd_count(proxy.pid)
    cpu0 = cpu_secs(proxy.pid)
    count = int(rate * args.secs) if rate else 10_000_000
    gen = subprocess.run([os.path.join(args.harness, "gen"), "-m", "udp", "-p", str(LISTEN_UDP),
                          "-n", str(count), "-s", "100", "-r", str(rate), "-t", str(args.secs)],
                         capture_output=True, text=True, timeout=args.secs + 30)
    gj = json.loads(gen.stdout)
    out, _ = sink.communicate(timeout=args.secs + 15)
    cpu1 = cpu_secs(proxy.pid)
    fds_during = fd_count(proxy.pid)
    rss = rss_kb(proxy.pid)
    alive = proxy.poll() is None
    replaced = crowd.replaced if crowd else 0
    if crowd:
        crowd.close()
    stop_process(proxy)
    started.remove(proxy)
    started.remove(sink)
    sj = json.loads(out.strip().splitlines()[-1])
    delivered = sum(v["pkts"] for v in sj["ports"].values())
    return dict(flood=flood, rate=rate, gen_pps=gj["pps"], sent=gj["sent"], delivered=delivered,
                delivered_pps=round(delivered / gj["secs"]) if gj["secs"] > 0 else 0,
                loss_pct=round(100.0 * (gj["sent"] - delivered) / gj["sent"], 3) if gj["sent"] else 0,
                cpu_us_per_pkt=round((cpu1 - cpu0) / delivered * 1e6, 3) if delivered else None,
                fds_before=fds_before, fds_during=fds_during, rss_kb=rss, alive=alive,
                replaced=replaced)


def parse_rate(text):
    if text == "flat":
        return 0
    return int(float(text[:-1]) * 1000) if text.endswith("k") else int(text)


def med(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return f"{statistics.median(values):g} [{min(values):g}-{max(values):g}]"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--proxy", required=True)
    ap.add_argument("--harness", required=True, help="folder with the built gen and sink")
    ap.add_argument("--nofile", type=int, default=4096, help="the proxy's open files limit")
    ap.add_argument("--rates", default="25k,50k,flat")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--secs", type=float, default=5.0)
    ap.add_argument("--mode", choices=["hold", "churn"], default="hold")
    ap.add_argument("--churn", type=int, default=1000, help="replacements per second (churn)")
    ap.add_argument("--out", help="append the raw runs as JSON lines")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        rows = []
        for rate_text in args.rates.split(","):
            rate = parse_rate(rate_text)
            for rep in range(args.reps):
                for flood in (False, True):
                    r = one_run(args, rate, flood)
                    r["rep"] = rep
                    rows.append(r)
                    log(json.dumps(r))
                    if args.out:
                        with open(args.out, "a") as f:
                            f.write(json.dumps(r) + "\n")
        crowd = 2 * args.nofile
        print(f"\nUDP 100 B, one target, open files limit {args.nofile}, crowd {crowd} idle API "
              f"connections ({args.mode}{', ' + str(args.churn) + '/s' if args.mode == 'churn' else ''}), "
              f"{args.secs:g} s per run, median [min-max] of {args.reps}\n")
        print("| offered | crowd | delivered pps | loss % | CPU µs/pkt | proxy fds | RSS kB | crowd replaced |")
        print("|---|---|---|---|---|---|---|---|")
        for rate_text in args.rates.split(","):
            rate = parse_rate(rate_text)
            for flood in (False, True):
                sel = [r for r in rows if r["rate"] == rate and r["flood"] == flood]
                print(f"| {rate_text} | {'yes' if flood else 'no'} | {med([r['delivered_pps'] for r in sel])} "
                      f"| {med([r['loss_pct'] for r in sel])} | {med([r['cpu_us_per_pkt'] for r in sel])} "
                      f"| {med([r['fds_during'] for r in sel])} | {med([r['rss_kb'] for r in sel])} "
                      f"| {med([r['replaced'] for r in sel])} |")
        if not all(r["alive"] for r in rows):
            log("the proxy ended during a run")
            return 1
        return 0
    finally:
        stop_all()


if __name__ == "__main__":
    sys.exit(main())
