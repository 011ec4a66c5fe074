#!/usr/bin/env bash
# Copies the source tree SRC to DEST without build output, as a release tarball has it. In a
# git checkout: the tracked files and the new ones git does not ignore, as they are now. In a
# plain tree (a tarball, a copied clone without .git, or no git installed): every file but
# .git and what .gitignore names.
# Usage: packaging/source-tree.sh SRC DEST
set -euo pipefail
src=$(cd "${1:?usage: source-tree.sh SRC DEST}" && pwd)
dest=${2:?usage: source-tree.sh SRC DEST}

files() {
    if [ -e "$src/.git" ] && command -v git >/dev/null 2>&1 &&
        git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$src" ls-files -z --cached --others --exclude-standard
        return
    fi
    # .gitignore's entries are names ("compile_commands.json") or, with a leading "/", paths
    # from the top ("/build/"); a trailing "/" only says it is a folder.
    local prune=(-path ./.git) pattern
    if [ -f "$src/.gitignore" ]; then
        while IFS= read -r pattern; do
            case $pattern in '' | '#'* | '!'*) continue ;; esac
            pattern=${pattern%/}
            if [[ $pattern == /* ]]; then prune+=(-o -path ".$pattern"); else prune+=(-o -name "$pattern"); fi
        done <"$src/.gitignore"
    fi
    (cd "$src" && find . \( "${prune[@]}" \) -prune -o \( -type f -o -type l \) -print0) |
        sed -z 's|^\./||'
}

mkdir -p "$dest"
files | (cd "$src" && tar --no-recursion --null -T - -cf -) | tar -xf - -C "$dest"
