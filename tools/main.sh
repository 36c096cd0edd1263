#!/usr/bin/env bash
# Sets up, builds (the build recompiles the bundled sample and lays out its
# content root), then runs encore_boot on that root twice: the probe run, which
# stops at the first system call without a handler and prints the import
# report, and the bootstrap run, as far as the kernel goes. encore_boot exits 2
# after a completed run, whatever stopped it; anything else is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset default
cmake --build --preset default
root=build/default/content_root
boot=build/default/host/shell/encore_boot
run_boot() {
  local code=0
  "$boot" "$@" || code=$?
  if [ "$code" -ne 2 ]; then
    echo "encore_boot $* exited with $code" >&2
    exit 1
  fi
}
echo "== encore_boot --root $root (probe run)"
run_boot --root "$root"
echo "== encore_boot --root $root --bootstrap"
run_boot --root "$root" --bootstrap
