#!/usr/bin/env bash
# The code's form: clang-format (every tracked C++ file as .clang-format says) and clang-tidy
# (src/, with .clang-tidy, every warning an error), over the dev build's compile commands.
# Ends with "lint: N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

passed=0
failed=0
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if clang-format --dry-run --Werror "${files[@]}"; then
    echo "lint: clang-format clean (${#files[@]} files)"
    passed=$((passed + 1))
else
    echo "lint: clang-format would change the files above (run clang-format -i on them)"
    failed=$((failed + 1))
fi

if [ ! -f build/dev/compile_commands.json ]; then
    cmake --preset dev >/dev/null
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if run-clang-tidy -p build/dev -j "$(nproc)" -quiet "$root/src/" >"$log" 2>&1 &&
    ! grep -qE '(warning|error): ' "$log"; then
    echo "lint: clang-tidy clean"
    passed=$((passed + 1))
else
    grep -E '(warning|error): ' "$log" | sort -u
    echo "lint: clang-tidy found the above"
    failed=$((failed + 1))
fi
echo "lint: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
