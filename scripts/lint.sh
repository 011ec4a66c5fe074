#!/usr/bin/env bash
# The code's form: clang-format (every C++ file of the tree as .clang-format says) and clang-tidy
# (src/, with .clang-tidy, every warning an error), over the dev build's compile commands.
# Ends with "lint: N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

passed=0
failed=0
# The C++ files: git's list in a checkout; in a tree without one (a release tarball, or no git
# on the machine) every such file under the source folders, build trees left out.
if prefix=$(git rev-parse --show-prefix 2>/dev/null) && [ -z "$prefix" ]; then
    mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
else
    mapfile -t files < <(find src tests bench fuzz -name build -prune -o -type f \
        \( -name '*.cpp' -o -name '*.hpp' \) -print 2>/dev/null | sort)
fi
if [ "${#files[@]}" -eq 0 ]; then
    # clang-format without a file would read standard input and find nothing to say.
    echo "lint: no C++ file found to check"
    failed=$((failed + 1))
elif clang-format --dry-run --Werror "${files[@]}"; then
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
