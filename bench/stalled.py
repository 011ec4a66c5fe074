#!/usr/bin/env python3
"""A main TCP target that accepts nothing, a UDP mirror that receives, and a steady flow.

Runs the release proxy on 127.0.0.1 with the main group pointing at a listening socket whose
queue (backlog 0) is full, so the kernel drops every further SYN and each send waits out the
system's connect retries; the mirror group is a wexa-sink receiver. Samples the proxy's RSS,
open fds, EnvelsInLease and send errors every --interval seconds while wexa-sink gen offers
--rate packets per second for --secs, then lets the target recover (accepts everything) and
samples until the leases are back to 0. Every process it starts is ended by its process id.

  bench/stalled.py [--rate 5000] [--secs 20] [--interval 2]
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.request

repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def figure(doc, key):
    m = re.search(r'"%s": (-?[0-9]+)' % key, doc)
    return int(m.group(1)) if m else -1


def sample(pid, api):
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    doc = urllib.request.urlopen("http://127.0.0.1:%d/stats" % api, timeout=5).read().decode()
    return rss, fds, figure(doc, "EnvelsInLease"), figure(doc, "SendErrors"), figure(doc, "SentPackets")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--proxy", default=os.environ.get("WEXA_PROXY", repo + "/build/release/src/wexa-proxy"))
    ap.add_argument("--sink", default=os.environ.get("WEXA_SINK", repo + "/build/release/src/wexa-sink"))
    ap.add_argument("--rate", type=int, default=5000)
    ap.add_argument("--secs", type=int, default=20)
    ap.add_argument("--interval", type=float, default=2)
    a = ap.parse_args()

    stalled = socket.socket()
    stalled.bind(("127.0.0.1", 0))
    stalled.listen(0)
    target = stalled.getsockname()[1]
    fillers = []
    for _ in range(2):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", target))
        fillers.append(c)

    mirror_port, udp, api = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
    procs = []
    try:
        mirror = subprocess.Popen([a.sink, "-udp", str(mirror_port), "-quiet"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        procs.append(mirror)
        env = {"PATH": os.environ["PATH"], "WEXA_TARGETS": "tcp://127.0.0.1:%d" % target,
               "WEXA_MIRROR_TARGETS": "udp://127.0.0.1:%d" % mirror_port, "LISTEN_UDP": str(udp),
               "LISTEN_TCP": "0", "API_IP": "127.0.0.1", "API_PORT": str(api)}
        proxy = subprocess.Popen([a.proxy], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        procs.append(proxy)
        log = []
        threading.Thread(target=lambda: log.extend(proxy.stderr), daemon=True).start()
        for _ in range(100):
            try:
                sample(proxy.pid, api)
                break
            except OSError:
                time.sleep(0.1)
        limit = open("/proc/%d/limits" % proxy.pid).read()
        nofile = re.search(r"Max open files\s+(\d+)", limit).group(1)
        print("open files limit %s; offered %d pps for %d s" % (nofile, a.rate, a.secs))
        print("t_s,rss_kb,fds,envels_in_lease,send_errors,sent")
        gen = subprocess.Popen([a.sink, "gen", "-to", "udp://127.0.0.1:%d" % udp, "-n", str(a.rate * a.secs),
                                "-rate", str(a.rate), "-size", "100"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(gen)
        start = time.time()
        while gen.poll() is None:
            time.sleep(a.interval)
            print("%.0f,%d,%d,%d,%d,%d" % ((time.time() - start,) + sample(proxy.pid, api)))
        # Recovery: the target takes everything from now on.
        stalled.listen(4096)
        for c in fillers:
            c.close()
        def drain():
            while True:
                try:
                    conn, _ = stalled.accept()
                except OSError:
                    return
                conn.settimeout(5)
                try:
                    while conn.recv(65536):
                        pass
                except OSError:
                    pass
                conn.close()
        threading.Thread(target=drain, daemon=True).start()
        print("# target recovered")
        for _ in range(60):
            time.sleep(a.interval)
            s = sample(proxy.pid, api)
            print("%.0f,%d,%d,%d,%d,%d" % ((time.time() - start,) + s))
            if s[2] == 0:
                break
        proxy.terminate()
        proxy.wait(timeout=15)
        mirror.terminate()
        out = mirror.communicate(timeout=10)[0]
        print("# proxy exit status %d" % proxy.returncode)
        print("# mirror: " + " ".join(out.split()[-12:]))
        print("# last lines of the proxy: " + "".join(l for l in log if "packets at exit" in l).strip())
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


if __name__ == "__main__":
    sys.exit(main())
