#!/usr/bin/env bash
# Overload run of the built proxy: bench/soak.sh overload (see there for options and variables).
#   bench/overload.sh                   # UDP in: find the sustained rate, 60 s at twice it, 30 s quiet
#   bench/overload.sh --proto tcp       # TCP in, a connection per packet: 30 s at twice it
exec "$(dirname "${BASH_SOURCE[0]}")/soak.sh" overload "$@"
