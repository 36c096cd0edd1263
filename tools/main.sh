#!/usr/bin/env bash
# Sets up, builds, builds the bundled sample executable and runs it as far as
# the system goes.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset default
cmake --build --preset default
cmake --build --preset default --target run_sample
