#!/usr/bin/env python3
"""Runs the CPU benchmark in every build side by side and prints time ratios.

Builds compared (each prints "kernel=<name> ns=<n> checksum=0x<hex>"):
  native   cpu_bench_native          (x86-64, the same C source)
  qemu     qemu-mipsel cpu_bench_qemu (static mipsel Linux, MIPS II)
  lowered  cpu_bench_lowered         (recompiled, lowering passes on)
  plain    cpu_bench_plain           (recompiled, STRATA_PLAIN_AUTO form)

Each build runs --repeat times; the fastest time per kernel counts. The
checksums of all builds must agree, or the script fails (exit 1). Targets:
lowered <= 2.0 x native, plain <= 3.0 x native, and each recompiled form
faster than qemu by >= 1.5 x on integer kernels and >= 10 x on float kernels.
A missed target is reported, not an error.
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LINE_RE = re.compile(r"^kernel=(\w+) ns=(\d+) checksum=(0x[0-9A-F]{8})$")
KERNEL_RE = re.compile(r"X\((\w+),\s*(\d+),\s*([01])\)")

LOWERED_LIMIT = 2.0
PLAIN_LIMIT = 3.0
QEMU_INT_FACTOR = 1.5
QEMU_FLOAT_FACTOR = 10.0


def read_kernels():
    """[(name, is_float)] in index order, from the list the builds share."""
    with open(os.path.join(HERE, "kernels.h"), encoding="utf-8") as f:
        return [(m.group(1), m.group(3) == "1") for m in KERNEL_RE.finditer(f.read())]


def run_build(label, command, args, repeat):
    """{kernel: (best ns, checksum)} over `repeat` runs."""
    best = {}
    for _ in range(repeat):
        proc = subprocess.run(command + args, capture_output=True, text=True, check=False)
        if proc.returncode != 0:
            sys.exit(f"{label}: exit code {proc.returncode}\n{proc.stderr}")
        for line in proc.stdout.splitlines():
            m = LINE_RE.match(line.strip())
            if not m:
                continue
            name, ns, checksum = m.group(1), int(m.group(2)), m.group(3)
            if name in best and best[name][1] != checksum:
                sys.exit(f"{label}: checksum of {name} changed between runs")
            if name not in best or ns < best[name][0]:
                best[name] = (ns, checksum)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--guest-dir", required=True, help="folder of cpu_bench_native and cpu_bench_qemu")
    parser.add_argument("--host-dir", required=True, help="folder of cpu_bench_plain and cpu_bench_lowered")
    parser.add_argument("--qemu", default="qemu-mipsel")
    parser.add_argument("--scale", type=int, default=100, help="iterations in percent of the defaults")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("kernels", nargs="*", help="kernels to run (default: all)")
    opts = parser.parse_args()

    kernels = read_kernels()
    if opts.kernels:
        unknown = sorted(set(opts.kernels) - {name for name, _ in kernels})
        if unknown:
            sys.exit(f"unknown kernel: {', '.join(unknown)}")
        kernels = [k for k in kernels if k[0] in opts.kernels]
    args = ["--scale", str(opts.scale)] + [name for name, _ in kernels]

    builds = [
        ("native", [os.path.join(opts.guest_dir, "cpu_bench_native")]),
        ("lowered", [os.path.join(opts.host_dir, "cpu_bench_lowered")]),
        ("plain", [os.path.join(opts.host_dir, "cpu_bench_plain")]),
        ("qemu", [opts.qemu, os.path.join(opts.guest_dir, "cpu_bench_qemu")]),
    ]
    results = {}
    for label, command in builds:
        if not os.path.exists(command[-1]):
            sys.exit(f"{label}: {command[-1]} not found (build the cpu_bench targets first)")
        results[label] = run_build(label, command, args, opts.repeat)

    failed = False
    for name, _ in kernels:
        sums = {label: results[label].get(name, (0, None))[1] for label, _ in builds}
        if None in sums.values() or len(set(sums.values())) != 1:
            print(f"CHECKSUM MISMATCH for {name}: " + " ".join(f"{k}={v}" for k, v in sums.items()))
            failed = True
    if failed:
        return 1

    header = (f"{'kernel':<11} {'kind':<5} {'native ms':>9} {'lowered/nat':>11} {'plain/nat':>9} "
              f"{'qemu/nat':>8} {'qemu/lowered':>12} {'qemu/plain':>10}  targets")
    print(header)
    print("-" * len(header))
    misses = 0
    for name, is_float in kernels:
        ns = {label: results[label][name][0] for label, _ in builds}
        lowered = ns["lowered"] / ns["native"]
        plain = ns["plain"] / ns["native"]
        qemu = ns["qemu"] / ns["native"]
        q_low = ns["qemu"] / ns["lowered"]
        q_plain = ns["qemu"] / ns["plain"]
        factor = QEMU_FLOAT_FACTOR if is_float else QEMU_INT_FACTOR
        missed = []
        if lowered > LOWERED_LIMIT:
            missed.append(f"lowered>{LOWERED_LIMIT:g}x")
        if plain > PLAIN_LIMIT:
            missed.append(f"plain>{PLAIN_LIMIT:g}x")
        if q_low < factor:
            missed.append(f"qemu/lowered<{factor:g}")
        if q_plain < factor:
            missed.append(f"qemu/plain<{factor:g}")
        misses += len(missed)
        print(f"{name:<11} {'float' if is_float else 'int':<5} {ns['native'] / 1e6:>9.2f} {lowered:>11.2f} "
              f"{plain:>9.2f} {qemu:>8.2f} {q_low:>12.2f} {q_plain:>10.2f}  "
              f"{'met' if not missed else 'MISSED: ' + ', '.join(missed)}")
    print(f"checksums agree in all {len(builds)} builds; {misses} target(s) missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
