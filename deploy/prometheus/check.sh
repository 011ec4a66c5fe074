#!/usr/bin/env bash
# Checks the Prometheus files beside this script with promtool (Debian package prometheus):
# the alert rules and the example configuration load, and alerts_test.yml's series make the
# rules fire, and stay quiet, where it says. Exits 77 (ctest's "skipped") without promtool.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

if ! command -v promtool >/dev/null; then
    echo "promtool is not installed (Debian package prometheus)"
    exit 77
fi
promtool check rules alerts.yml
promtool check config prometheus.yml
promtool test rules alerts_test.yml
