#!/usr/bin/env bash
# Validates the Kubernetes manifests offline, no cluster needed: renders each kustomization
# (the Deployment in deploy/kubernetes, the DaemonSet in deploy/kubernetes/daemonset, the
# Prometheus Operator's objects in deploy/kubernetes/monitoring) with `kubectl kustomize`
# where kubectl is installed (else with validate.mjs's stand-in), then checks each workload
# with the operator's objects with validate.mjs: the API schemas through kubernetes-models and
# @kubernetes-models/prometheus-operator (from the npm registry, pinned, installed into
# build/k8s-validate), what the proxy needs of them, and what the README, the alert rules and
# the systemd unit say of the same figures; the first rendering also checks that every break
# in validate.mjs is caught.
#   deploy/kubernetes/validate.sh                 the checks
#   deploy/kubernetes/validate.sh --update-rules  makes monitoring/prometheusrule.yaml anew
#                                                 from deploy/prometheus/alerts.yml
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
tools=${WEXA_K8S_TOOLS:-$repo/build/k8s-validate}
packages="kubernetes-models@5.1.0 @kubernetes-models/prometheus-operator@6.0.0 yaml@2.9.1"

mkdir -p "$tools"
stamp="$tools/.installed"
if [ "$(cat "$stamp" 2>/dev/null)" != "$packages" ]; then
    (cd "$tools" && [ -f package.json ] || echo '{"private": true, "type": "module"}' >"$tools/package.json")
    # shellcheck disable=SC2086 # one word a package
    timeout 300 npm install --prefix "$tools" --no-audit --no-fund --silent --save-exact $packages
    echo "$packages" >"$stamp"
fi
# validate.mjs runs from the tools folder so that its imports find the packages there.
cp "$here/validate.mjs" "$tools/validate.mjs"

if [ "${1:-}" = --update-rules ]; then
    node "$tools/validate.mjs" --prometheus-rule "$repo/deploy/prometheus/alerts.yml" >"$here/monitoring/prometheusrule.yaml"
    echo "wrote $here/monitoring/prometheusrule.yaml"
    exit 0
fi

renderTo() {
    if command -v kubectl >/dev/null; then
        kubectl kustomize "$1" >"$2"
    else
        echo "validate: no kubectl; rendering $1 with validate.mjs"
        node "$tools/validate.mjs" --render "$1" >"$2"
    fi
}

status=0
renderTo "$here/monitoring" "$tools/monitoring.yaml"
selftest=--self-test
for dir in "$here" "$here/daemonset"; do
    out="$tools/$(basename "$dir").yaml"
    renderTo "$dir" "$out"
    node "$tools/validate.mjs" --repo "$repo" $selftest "$out" "$tools/monitoring.yaml" || status=1
    selftest=""
done
exit $status
