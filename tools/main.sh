#!/usr/bin/env bash
# Sets up, builds (the build recompiles the bundled sample and lays out its
# content root), then runs encore_boot on that root: the probe run, which stops
# at the first system call without a handler and prints the import report; the
# bootstrap run, with the services as far as they are built, which captures the
# sample's frame to build/default/sample_frame.bmp, after which the note the
# sample wrote on the memory stick is shown (its last line comes from the
# sample's threads); and, when a display is there, the same run in the game
# window, held for 10 s (close it to end sooner; in the window the sample's
# exit request is not an expected end, so that run leaves its failure note
# ultimo_fallo.txt in the root). encore_boot exits 2 after a completed run,
# whatever stopped it; anything else is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset default
# Only the game host and what it needs (its content root, the recompiled
# sample); tools/test.sh builds the rest.
cmake --build --preset default --target encore_boot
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
run_boot --root "$root" --bootstrap --capture-frame build/default/sample_frame.bmp
echo "== the sample's note, $root/userdata/ms0/encore_sample.txt:"
cat "$root/userdata/ms0/encore_sample.txt"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "== encore_boot --root $root --bootstrap --window"
  run_boot --root "$root" --bootstrap --window --hold-on-stop 10000
else
  echo "== no display: the game window is not opened (the frame is in build/default/sample_frame.bmp)"
fi
