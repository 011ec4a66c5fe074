#!/usr/bin/env python3
"""Checks the Grafana dashboard beside this script against the proxy it shows.

Every PromQL expression of the dashboard (its panels' queries and its variables'
label_values queries), with the dashboard's variables put in as Grafana would, must parse
(promtool check rules, each expression a recording rule) and name only series that the proxy
exports: it starts the built proxy with METRICS_ADDR on 127.0.0.1 and the settings that list
every family (the fast path, ejection, a mirror group), scrapes /metrics, and takes the names
from the families' types, a histogram's being NAME_bucket, NAME_sum and NAME_count. Then it
breaks a copy of the dashboard a few ways (a misspelt metric, a histogram named without its
suffix, an expression that does not parse, a variable that is not defined) and fails unless
each break is caught.

  deploy/grafana/check.py --proxy build/dev/src/wexa-proxy [--dashboard FILE]

Exits 77 (ctest's "skipped") without promtool (Debian package prometheus).
"""
import argparse
import copy
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

# What Grafana puts in for its own variables; any duration parses.
BUILTIN = {"__rate_interval": "1m", "__interval": "1m", "__range": "1h"}

KEYWORDS = {"and", "or", "unless", "by", "without", "on", "ignoring", "group_left",
            "group_right", "bool", "offset", "inf", "nan", "start", "end", "atan2"}
GROUPING = r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)"
TOKEN = re.compile(r"""
    (?P<string>"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|`[^`]*`)
  | (?P<number>(?:0x[0-9a-fA-F]+|\d+(?:\.\d*)?(?:[eE][+-]?\d+)?|\.\d+)(?:ms|[smhdwy])*)
  | (?P<name>[a-zA-Z_:][a-zA-Z0-9_:]*)
  | (?P<other>\S)
""", re.VERBOSE)


def expressions(dashboard):
    """(where, expression) of every query: the panels' (rows' nested panels too) and the
    variables' label_values metric selectors."""
    out = []

    def walk(panels):
        for p in panels:
            for t in p.get("targets", []):
                if t.get("expr"):
                    out.append((f"panel {p.get('id')} '{p.get('title')}' {t.get('refId')}",
                                t["expr"]))
            walk(p.get("panels", []))

    walk(dashboard.get("panels", []))
    for v in dashboard.get("templating", {}).get("list", []):
        if v.get("type") != "query":
            continue
        q = v.get("query")
        text = q.get("query", "") if isinstance(q, dict) else (q or "")
        m = re.fullmatch(r"\s*label_values\((.*),\s*([^,()]+)\)\s*", text)
        if m:
            out.append((f"variable '{v['name']}'", m.group(1)))
        elif text:
            out.append((f"variable '{v['name']}'", text))
    return out


def variable_values(dashboard):
    """What each variable of the dashboard stands for: its all-value, else its current value."""
    values = dict(BUILTIN)
    for v in dashboard.get("templating", {}).get("list", []):
        if v.get("type") == "datasource":
            continue
        current = v.get("current", {}).get("value")
        if isinstance(current, list):
            current = current[0] if current else None
        if current == "$__all" or current is None:
            current = v.get("allValue") or ".+"
        values[v["name"]] = current
    return values


def substitute(expr, values):
    def put(m):
        name = m.group(1) or m.group(2) or m.group(3)
        # An unknown variable stays as it is, and the expression then fails to parse.
        return values.get(name, m.group(0))
    return re.sub(r"\$\{(\w+)(?::\w+)?\}|\$(\w+)|\[\[(\w+)\]\]", put, expr)


def metric_names(expr):
    """The metric names an expression selects: every name that is neither a function, an
    aggregation, a keyword nor a label (in a matcher or a grouping)."""
    text = re.sub(GROUPING, " ", expr)
    names = set()
    depth = 0  # inside {...}: label names
    tokens = [m for m in TOKEN.finditer(text)]
    for i, m in enumerate(tokens):
        kind = m.lastgroup
        if kind == "other":
            if m.group() == "{":
                depth += 1
            elif m.group() == "}":
                depth -= 1
            continue
        if kind != "name" or depth > 0:
            continue
        word = m.group()
        following = tokens[i + 1].group() if i + 1 < len(tokens) else ""
        if following == "(" or word.lower() in KEYWORDS:
            continue
        names.add(word)
    return names


def check_parse(promtool, exprs, scratch):
    """promtool's complaint about the expressions, or None when all parse."""
    rules = {"groups": [{"name": "dashboard", "rules": [
        {"record": f"dashboard:expression_{i}", "expr": e} for i, (_, e) in enumerate(exprs)]}]}
    path = os.path.join(scratch, "dashboard-rules.yml")
    with open(path, "w") as f:
        json.dump(rules, f)  # JSON is YAML
    run = subprocess.run([promtool, "check", "rules", path], capture_output=True, text=True,
                         timeout=60)
    if run.returncode == 0:
        return None
    return (run.stdout + run.stderr).strip()


def faults_of(dashboard, exported, promtool, scratch):
    values = variable_values(dashboard)
    exprs = [(where, substitute(e, values)) for where, e in expressions(dashboard)]
    faults = []
    if not exprs:
        faults.append("no expressions at all")
    parse = check_parse(promtool, exprs, scratch)
    if parse:
        listing = "\n".join(f"  expression_{i}: {where}: {e}" for i, (where, e) in enumerate(exprs))
        faults.append(f"promtool check rules:\n{parse}\n{listing}")
    for where, e in exprs:
        for left in sorted(set(re.findall(r"\$\{?\w+|\[\[\w+\]\]", e))):
            faults.append(f"{where}: '{left}' is no variable of the dashboard's: {e}")
        for name in sorted(metric_names(e) - exported):
            faults.append(f"{where}: '{name}' is no series of the proxy's: {e}")
    ids = [p.get("id") for p in dashboard.get("panels", [])]
    if len(ids) != len(set(ids)):
        faults.append("panel ids are not unique")
    return faults


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape_names(proxy, scratch):
    """The series names the proxy exports, from its own /metrics."""
    metrics = free_port(socket.SOCK_STREAM)
    env = dict(os.environ,
               WEXA_TARGETS=f"udp://127.0.0.1:{free_port(socket.SOCK_DGRAM)}",
               WEXA_MIRROR_TARGETS=f"udp://127.0.0.1:{free_port(socket.SOCK_DGRAM)}",
               LISTEN_UDP=str(free_port(socket.SOCK_DGRAM)),
               LISTEN_TCP=str(free_port(socket.SOCK_STREAM)),
               API_IP="127.0.0.1", API_PORT=str(free_port(socket.SOCK_STREAM)),
               METRICS_ADDR=f"127.0.0.1:{metrics}",
               UDP_FAST_PATH="1", EJECT_AFTER="3", TRUSTED_SENDERS="127.0.0.0/8")
    log = open(os.path.join(scratch, "proxy.log"), "w")
    proc = subprocess.Popen([proxy], env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        body = None
        deadline = time.monotonic() + 60  # a sanitizer build on a busy machine
        while body is None and time.monotonic() < deadline:
            if proc.poll() is not None:
                break
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{metrics}/metrics", timeout=5) as r:
                    body = r.read().decode()
            except OSError:
                time.sleep(0.1)
        if body is None:
            log.flush()
            with open(log.name) as f:
                sys.exit(f"the proxy served no /metrics:\n{f.read()}")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
    names = set()
    for line in body.splitlines():
        m = re.match(r"# TYPE (\S+) (\S+)", line)
        if not m:
            continue
        name, kind = m.groups()
        if kind == "histogram":
            names |= {name + "_bucket", name + "_sum", name + "_count"}
        elif kind == "summary":
            names |= {name, name + "_sum", name + "_count"}
        else:
            names.add(name)
    return names


def breaks(dashboard):
    """(what, broken copy) pairs, each of which the check must catch."""
    first = next(p for p in dashboard["panels"] if p.get("targets"))
    out = []

    def with_expr(what, change):
        broken = copy.deepcopy(dashboard)
        target = next(p for p in broken["panels"] if p.get("id") == first["id"])["targets"][0]
        target["expr"] = change(target["expr"])
        out.append((what, broken))

    with_expr("a misspelt metric", lambda e: e.replace("wexa_proxy_", "wexa_proxy_x", 1))
    with_expr("a histogram without its suffix",
              lambda e: "sum(rate(wexa_proxy_forward_latency_seconds[5m]))")
    with_expr("an expression that does not parse", lambda e: e + " +")
    with_expr("a variable that is not defined", lambda e: e.replace("$job", "$jobs", 1))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--proxy", required=True, help="the built wexa-proxy")
    ap.add_argument("--dashboard", default=os.path.join(HERE, "wexa-proxy.json"))
    args = ap.parse_args()
    promtool = shutil.which("promtool")
    if promtool is None:
        print("promtool is not installed (Debian package prometheus)")
        return 77
    with open(args.dashboard) as f:
        dashboard = json.load(f)
    with tempfile.TemporaryDirectory(prefix="grafana-check.") as scratch:
        exported = scrape_names(args.proxy, scratch)
        faults = faults_of(dashboard, exported, promtool, scratch)
        for what, broken in breaks(dashboard):
            if not faults_of(broken, exported, promtool, scratch):
                faults.append(f"the check does not catch {what}")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{args.dashboard}: every expression ({len(expressions(dashboard))}) parses and names "
          f"only series the proxy exports ({len(exported)} names)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
