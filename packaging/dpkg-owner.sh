#!/usr/bin/env bash
# Prints "PACKAGE<TAB>PATH" for each path read from standard input (one a line): the installed
# package that ships the file, as `dpkg -S` names it (libc6:amd64). dpkg knows a file by the
# path its package ships it at, which on a merged-/usr system may be the other side of the
# /lib -> /usr/lib link from the path ldd prints, or the file a soname link points to: those
# are tried too. A path that no package ships is printed as "-<TAB>PATH" and makes the exit
# status 1.
set -uo pipefail
declare -A owner
mapfile -t paths

# One dpkg -S for many paths: a path without wildcards is looked up directly, so it is quick.
lookup() {
    local line pkgs path
    while IFS= read -r line; do
        case $line in diversion* | '') continue ;; esac
        pkgs=${line%%: /*}
        path=${line#"$pkgs: "}
        owner[$path]=$pkgs
    done < <(dpkg -S "$@" 2>/dev/null)
}
other_side() {  # /lib/x -> /usr/lib/x and back
    case $1 in
    /usr/lib/* | /usr/lib64/* | /usr/bin/* | /usr/sbin/*) echo "${1#/usr}" ;;
    /lib/* | /lib64/* | /bin/* | /sbin/*) echo "/usr$1" ;;
    esac
}

[ ${#paths[@]} -gt 0 ] && lookup "${paths[@]}"
status=0
for path in "${paths[@]}"; do
    pkg=${owner[$path]:-}
    if [ -z "$pkg" ]; then
        real=$(readlink -f "$path" 2>/dev/null || true)
        for alt in "$(other_side "$path")" "$real" "$(other_side "$real")"; do
            if [ -z "$alt" ] || [ "$alt" = "$path" ]; then continue; fi
            [ -n "${owner[$alt]:-}" ] || lookup "$alt"
            pkg=${owner[$alt]:-}
            [ -n "$pkg" ] && break
        done
    fi
    if [ -z "$pkg" ]; then
        pkg=-
        status=1
    fi
    printf '%s\t%s\n' "$pkg" "$path"
done
exit $status
