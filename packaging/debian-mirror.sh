#!/usr/bin/env bash
# Prints the Debian mirror that apt on this machine uses for bookworm (from
# /etc/apt/sources.list and /etc/apt/sources.list.d/*), or deb.debian.org when none is found.
set -euo pipefail
mirror=""
shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
    # deb822: the URIs of a stanza whose Suites include bookworm (not bookworm-security).
    mirror=$(awk '
        /^[[:space:]]*$/ { if (uri != "" && suite) { print uri; exit } uri = ""; suite = 0; next }
        /^URIs:/ { uri = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") suite = 1 }
        END { if (uri != "" && suite) print uri }' "$f" | head -1)
    [ -n "$mirror" ] && break
done
if [ -z "$mirror" ]; then
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] || continue
        mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/) { if ($(i+1) == "bookworm") print $i; break } }' "$f" | head -1)
        [ -n "$mirror" ] && break
    done
fi
echo "${mirror:-http://deb.debian.org/debian}"
