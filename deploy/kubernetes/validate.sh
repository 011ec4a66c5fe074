#!/usr/bin/env bash
# Validates the Kubernetes manifests offline, no cluster needed: renders each kustomization
# (the Deployment in deploy/kubernetes, the DaemonSet in deploy/kubernetes/daemonset) with
# `kubectl kustomize` where kubectl is installed (else with validate.mjs's stand-in), then
# checks every object with validate.mjs: the Kubernetes API schema through kubernetes-models
# (from the npm registry, pinned, installed into build/k8s-validate), and what the proxy
# needs of them; the first rendering also checks that every break in validate.mjs is caught.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
tools=${WEXA_K8S_TOOLS:-$repo/build/k8s-validate}
models=kubernetes-models@5.1.0
yamlpkg=yaml@2.9.1

mkdir -p "$tools"
stamp="$tools/.installed"
if [ "$(cat "$stamp" 2>/dev/null)" != "$models $yamlpkg" ]; then
    (cd "$tools" && [ -f package.json ] || echo '{"private": true, "type": "module"}' >"$tools/package.json")
    timeout 300 npm install --prefix "$tools" --no-audit --no-fund --silent --save-exact "$models" "$yamlpkg"
    echo "$models $yamlpkg" >"$stamp"
fi
# validate.mjs runs from the tools folder so that its imports find the packages there.
cp "$here/validate.mjs" "$tools/validate.mjs"

status=0
selftest=--self-test
for dir in "$here" "$here/daemonset"; do
    name=$(basename "$dir")
    out="$tools/$name.yaml"
    if command -v kubectl >/dev/null; then
        kubectl kustomize "$dir" >"$out"
    else
        echo "validate: no kubectl; rendering $dir with validate.mjs"
        node "$tools/validate.mjs" --render "$dir" >"$out"
    fi
    node "$tools/validate.mjs" "$out" $selftest || status=1
    selftest=""
done
exit $status
