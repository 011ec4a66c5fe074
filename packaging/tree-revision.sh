#!/usr/bin/env bash
# Prints the commit the source tree at DIR is: git's HEAD in a checkout, the one a `git archive`
# wrote into packaging/revision (export-subst, .gitattributes) in a tarball's tree, else
# "unknown".
# Usage: packaging/tree-revision.sh DIR
set -uo pipefail
dir=${1:?usage: tree-revision.sh DIR}
if [ -e "$dir/.git" ] && command -v git >/dev/null 2>&1 && git -C "$dir" rev-parse -q --verify HEAD 2>/dev/null; then
    exit 0
fi
# Unexpanded in a checkout: "$Format:%H$".
if [ -s "$dir/packaging/revision" ] && ! grep -q Format "$dir/packaging/revision"; then
    head -1 "$dir/packaging/revision"
else
    echo unknown
fi
