#!/usr/bin/env python3
"""The two ends of the rehearsal, each run inside a network namespace of its own.

send:    many senders (several source addresses, UDP flows that keep their source port, TCP
         connections of one packet each) towards the balancer's service address, paced, bounded
         in count and time; writes what it sent, and when, as JSON.
receive: the receivers: a UDP and a TCP port; checks each packet's 8-byte header ("WEXA" and
         the origin IPv4 address) and writes a line per packet: proto, the replica it came
         from, the origin, the payload's first words, and whether the payload arrived intact.

Every payload starts with "<phase> <kind> <source> <flow> <seq> " and is filled up to its size
with a pattern the receiver checks, so a packet can be traced from its sender to the receiver
and a cut or altered payload shows.
"""

import argparse
import errno
import heapq
import json
import selectors
import signal
import socket
import sys
import threading
import time

FILL = b"0123456789abcdefghijklmnopqrstuvwxyz"


def payload(phase, kind, source, flow, seq, size):
    head = f"{phase} {kind} {source} {flow} {seq} ".encode()
    need = max(size - len(head), 0)
    return head + (FILL * (need // len(FILL) + 1))[:need]


def intact(body):
    """True when the filler after the five words is the pattern, unchanged and uncut."""
    parts = body.split(b" ", 5)
    if len(parts) != 6:
        return False
    rest = parts[5]
    return rest == (FILL * (len(rest) // len(FILL) + 1))[: len(rest)]


def udp_size(seq):
    # Sizes from 48 to about 1400 bytes, the same for a seq on every run.
    return 48 + (seq * 37) % 1350


def tcp_size(seq):
    return 48 + (seq * 211) % 6000


# ---------------------------------------------------------------------------------------------
# Senders


class Stop:
    def __init__(self):
        self.event = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: self.event.set())
        signal.signal(signal.SIGINT, lambda *_: self.event.set())


def run_udp(args, stop, deadline, out):
    """One thread paces every UDP flow: flow i sends at args.udp_rate packets a second."""
    flows = []
    for src in args.sources:
        for k in range(args.udp_flows):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((src, args.udp_base_port + k))
            flows.append({"sock": s, "src": src, "port": args.udp_base_port + k, "sent": []})
    period = 1.0 / args.udp_rate
    start = time.monotonic()
    # Spread the flows over one period so the packets do not leave in bursts.
    due = [(start + period * i / len(flows), i, 0) for i in range(len(flows))]
    total = 0
    errors = 0
    while not stop.event.is_set() and total < args.udp_packets:
        when, i, seq = due[0]
        now = time.monotonic()
        if now >= deadline:
            break
        if when > now:
            stop.event.wait(min(when - now, deadline - now))
            continue
        f = flows[i]
        flow = f"{f['src']}:{f['port']}"
        data = payload(args.phase, "u", f["src"], flow, seq, udp_size(seq))
        t = time.monotonic()
        try:
            f["sock"].sendto(data, (args.vip, args.udp_port))
            f["sent"].append((seq, t))
            total += 1
        except OSError:
            errors += 1
        heapq.heapreplace(due, (when + period, i, seq + 1))
    for f in flows:
        f["sock"].close()
    out["udp"] = {f"{f['src']}:{f['port']}": f["sent"] for f in flows}
    out["udp_errors"] = errors


def tcp_one(args, src, seq):
    """One packet over one connection; the proxy's close after our FIN says it read it all."""
    data = payload(args.phase, "t", src, src, seq, tcp_size(seq))
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        # The port is chosen at connect, by the whole 4-tuple.
        s.setsockopt(socket.SOL_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
        s.bind((src, 0))
        s.connect((args.vip, args.tcp_port))
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        while True:
            got = s.recv(4096)
            if not got:
                return "ok"
    except ConnectionRefusedError:
        return "refused"
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return "timeout"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
    finally:
        s.close()


def run_tcp(args, stop, deadline, out):
    """args.tcp_workers threads, together args.tcp_rate connections a second at most."""
    lock = threading.Lock()
    results = []
    state = {"seq": 0, "due": time.monotonic()}
    period = 1.0 / args.tcp_rate

    def worker():
        while not stop.event.is_set():
            with lock:
                if state["seq"] >= args.tcp_packets:
                    return
                seq = state["seq"]
                state["seq"] += 1
                due = state["due"]
                state["due"] = max(due, time.monotonic() - period) + period
            wait = due - time.monotonic()
            if wait > 0 and stop.event.wait(min(wait, max(deadline - time.monotonic(), 0))):
                return
            if time.monotonic() >= deadline:
                return
            src = args.sources[seq % len(args.sources)]
            t0 = time.monotonic()
            outcome = tcp_one(args, src, seq)
            with lock:
                results.append((src, seq, outcome, t0, time.monotonic()))

    threads = [threading.Thread(target=worker) for _ in range(args.tcp_workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out["tcp"] = results


def send(args):
    stop = Stop()
    deadline = time.monotonic() + args.seconds
    out = {"phase": args.phase, "start": time.monotonic()}
    threads = []
    if args.udp_rate > 0 and args.udp_packets > 0:
        threads.append(threading.Thread(target=run_udp, args=(args, stop, deadline, out)))
    if args.tcp_rate > 0 and args.tcp_packets > 0:
        threads.append(threading.Thread(target=run_tcp, args=(args, stop, deadline, out)))
    for t in threads:
        t.start()
    # Wake every 100 ms so a signal is seen even while the workers wait on sockets.
    for t in threads:
        while t.is_alive():
            t.join(0.1)
    out["end"] = time.monotonic()
    with open(args.out, "w") as f:
        json.dump(out, f)
    return 0


# ---------------------------------------------------------------------------------------------
# Receivers


def receive(args):
    running = {"on": True}
    signal.signal(signal.SIGTERM, lambda *_: running.update(on=False))
    signal.signal(signal.SIGINT, lambda *_: running.update(on=False))
    sel = selectors.DefaultSelector()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # SO_RCVBUFFORCE: a burst waits in the kernel while this process is off the CPU.
    udp.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)
    udp.bind(("0.0.0.0", args.udp_port))
    udp.setblocking(False)
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("0.0.0.0", args.tcp_port))
    tcp.listen(1024)
    tcp.setblocking(False)
    sel.register(udp, selectors.EVENT_READ, "udp")
    sel.register(tcp, selectors.EVENT_READ, "listen")
    conns = {}
    log = open(args.out, "w", buffering=1 << 16)
    last_flush = time.monotonic()

    def record(proto, frm, data):
        if len(data) < 8 or data[:4] != b"WEXA":
            log.write(f"{proto} {frm} bad {data[:16].hex()}\n")
            return
        origin = socket.inet_ntoa(data[4:8])
        body = data[8:]
        words = body.split(b" ", 5)[:5]
        ok = "intact" if intact(body) else "altered"
        text = b" ".join(words).decode(errors="replace")
        log.write(f"{proto} {frm} {origin} {ok} {len(body)} {text}\n")

    with open(args.ready, "w") as f:
        f.write("listening\n")
    while running["on"]:
        for key, _ in sel.select(timeout=0.05):
            if key.data == "udp":
                for _ in range(256):
                    try:
                        data, frm = udp.recvfrom(65536)
                    except BlockingIOError:
                        break
                    record("u", frm[0], data)
            elif key.data == "listen":
                for _ in range(64):
                    try:
                        c, frm = tcp.accept()
                    except BlockingIOError:
                        break
                    c.setblocking(False)
                    conns[c] = (frm[0], bytearray())
                    sel.register(c, selectors.EVENT_READ, "conn")
            else:
                c = key.fileobj
                try:
                    got = c.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    got = b""
                if got:
                    conns[c][1].extend(got)
                    continue
                frm, data = conns.pop(c)
                sel.unregister(c)
                c.close()
                record("t", frm, bytes(data))
        now = time.monotonic()
        if now - last_flush > 0.1:
            log.flush()
            last_flush = now
    log.flush()
    log.close()
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("send")
    s.add_argument("--phase", required=True)
    s.add_argument("--vip", required=True)
    s.add_argument("--udp-port", type=int, default=8641)
    s.add_argument("--tcp-port", type=int, default=8651)
    s.add_argument("--sources", type=lambda v: v.split(","), required=True)
    s.add_argument("--udp-flows", type=int, default=4, help="flows per source address")
    s.add_argument("--udp-base-port", type=int, default=20000)
    s.add_argument("--udp-rate", type=float, default=20, help="packets a second per flow")
    s.add_argument("--udp-packets", type=int, default=100000, help="at most, all flows")
    s.add_argument("--tcp-rate", type=float, default=50, help="connections a second, all")
    s.add_argument("--tcp-packets", type=int, default=10000, help="at most")
    s.add_argument("--tcp-workers", type=int, default=8)
    s.add_argument("--seconds", type=float, required=True, help="at most")
    s.add_argument("--out", required=True)
    r = sub.add_parser("receive")
    r.add_argument("--udp-port", type=int, default=9000)
    r.add_argument("--tcp-port", type=int, default=9100)
    r.add_argument("--out", required=True)
    r.add_argument("--ready", required=True)
    args = p.parse_args()
    return send(args) if args.cmd == "send" else receive(args)


if __name__ == "__main__":
    sys.exit(main())
