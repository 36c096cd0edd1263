#!/usr/bin/env bash
# Sets up, builds (release with debug info) and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset default
cmake --build --preset default
ctest --preset default
