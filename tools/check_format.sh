#!/usr/bin/env bash
# Fails when a C or C++ file of the repository differs from what clang-format
# (Debian's, with .clang-format) makes of it; `tools/check_format.sh --fix`
# rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c' strata/runtime strata/guest_memory)
if [ "${1:-}" = "--fix" ]; then
  clang-format -i --style=file "${files[@]}"
else
  clang-format --dry-run --Werror --style=file "${files[@]}"
fi
