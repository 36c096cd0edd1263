#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`) and runs each for $1 seconds
# (default 60) on a copy of its seed corpus in tests/fuzz/corpus/<name>/.
# Prints the executions each target reached; exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: tools/fuzz.sh [seconds]" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets

build=build/fuzz/tests/fuzz
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for seeds in tests/fuzz/corpus/*/; do
  name="$(basename "$seeds")"
  target="$build/fuzz_$name"
  if [ ! -x "$target" ]; then
    echo "fuzz: no target fuzz_$name for corpus $seeds" >&2
    status=1
    continue
  fi
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  cp -r "$seeds". "$work/$name/corpus/"
  log="$work/$name/log"
  # Inputs up to 200 KB, the size the tools' bounds are set for (libFuzzer
  # would otherwise stay near its 4 KB default and never reach them). The
  # tools finish any such input within 5 s; instrumented, about ten times that.
  if "$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=60 -rss_limit_mb=2048 -max_len=204800 \
      -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 60 "$log" >&2
    mkdir -p build/fuzz/findings
    cp -r "$work/$name/artifacts/." build/fuzz/findings/ 2>/dev/null || true
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  echo "fuzz_$name: $result, ${runs:-?} executions in ${seconds} s"
done
exit "$status"
