#!/usr/bin/env bash
# Checks the Prometheus files beside this script with promtool (Debian package prometheus):
# the alert rules and the example configuration load, and alerts_test.yml's series make the
# rules fire, and stay quiet, where it says. Every rule must have both kinds of case there: one
# where it fires and one where it is expected to stay quiet; a rule without them fails the
# check, and so does a PrometheusRule in deploy/kubernetes/monitoring whose rules differ.
# Exits 77 (ctest's "skipped") without promtool.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

if ! command -v promtool >/dev/null; then
    echo "promtool is not installed (Debian package prometheus)"
    exit 77
fi
status=0
promtool check rules alerts.yml || status=1
promtool check config prometheus.yml || status=1
promtool test rules alerts_test.yml || status=1

python3 - alerts.yml alerts_test.yml <<'PY' || status=1
import sys
import yaml

rules_file, tests_file = sys.argv[1:]
with open(rules_file) as f:
    rules = [r["alert"] for g in yaml.safe_load(f)["groups"] for r in g["rules"] if "alert" in r]
with open(tests_file) as f:
    cases = [c for t in yaml.safe_load(f)["tests"] for c in t.get("alert_rule_test", [])]
fires = {c["alertname"] for c in cases if c.get("exp_alerts")}
quiet = {c["alertname"] for c in cases if not c.get("exp_alerts")}
faults = []
for name in rules:
    if name not in fires:
        faults.append(f"{rules_file}: {name} has no case in {tests_file} where it fires")
    if name not in quiet:
        faults.append(f"{rules_file}: {name} has no case in {tests_file} where it stays quiet")
for name in sorted((fires | quiet) - set(rules)):
    faults.append(f"{tests_file}: cases of {name}, which {rules_file} does not have")
# The Prometheus Operator's copy of the rules (deploy/kubernetes/validate.sh --update-rules).
operator_copy = "../kubernetes/monitoring/prometheusrule.yaml"
with open(rules_file) as f, open(operator_copy) as g:
    if yaml.safe_load(f)["groups"] != yaml.safe_load(g)["spec"]["groups"]:
        faults.append(f"{operator_copy}: its rules are not those of {rules_file} "
                      "(deploy/kubernetes/validate.sh --update-rules makes it anew)")
for fault in faults:
    print(fault)
if faults:
    sys.exit(1)
print(f"every rule of {rules_file} ({len(rules)}) fires and stays quiet in {tests_file}")
PY
exit $status
