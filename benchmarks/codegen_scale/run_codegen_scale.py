#!/usr/bin/env python3
"""Recompiler scale benchmark: generates a guest program with at least 1 MiB of
code (gen_program.py), builds it as a fixed-address PSP executable with the
project's guest toolchain, then for each form (plain: STRATA_PLAIN_AUTO set;
lowered: unset) times strata_gen and measures its peak memory, and compiles the
largest generated unit with the host compiler and the build's flags under
/usr/bin/time -v, reporting wall time and peak resident memory.

Prints one "codegen_scale ..." figures line per measurement and a summary table.
Exit code 1 when a step fails or the program has less than 1 MiB of code.
"""

import argparse
import concurrent.futures
import os
import re
import shlex
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIN_CODE_BYTES = 1 << 20
SHF_EXECINSTR = 4

def fail(message):
    sys.exit(f"codegen_scale: {message}")


def run(command, env=None, cwd=None):
    proc = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        fail(f"command failed ({proc.returncode}): {shlex.join(command)}\n{proc.stdout[-4000:]}{proc.stderr[-4000:]}")
    return proc


def code_bytes(path):
    """Total size of the executable sections of a 32-bit little-endian ELF."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    total = 0
    for i in range(shnum):
        _, _, flags, _, _, size = struct.unpack_from("<IIIIII", data, shoff + i * shentsize)
        if flags & SHF_EXECINSTR:
            total += size
    return total


def timed(command, stats, env=None):
    """(wall seconds, peak RSS in KiB) of a command run under /usr/bin/time -v;
    the statistics go to the file `stats`."""
    start = time.monotonic()
    run(["/usr/bin/time", "-v", "-o", stats] + command, env=env)
    wall = time.monotonic() - start
    with open(stats, encoding="utf-8") as f:
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
    if not m:
        fail("no peak memory in the output of /usr/bin/time -v")
    return wall, int(m.group(1))


def build_program(opts, src, obj):
    run([sys.executable, "-B", os.path.join(HERE, "gen_program.py"), "--out", src,
         "--functions", str(opts.functions), "--files", str(opts.files)])
    tools = opts.guest_tools
    imports_s = os.path.join(obj, "imports.s")
    run([sys.executable, "-B", os.path.join(tools, "gen_imports.py"), "--module", "ScaleApp",
         "--imports", os.path.join(src, "program.imports"), "--output", imports_s])
    sources = [os.path.join(tools, "crt0.S"), os.path.join(tools, "string.c"), imports_s]
    sources += sorted(os.path.join(src, n) for n in os.listdir(src) if n.endswith(".c"))

    # The guest toolchain's flags for programs without jump tables.
    psp_flags = shlex.split(opts.psp_flags) + ["-fno-jump-tables", "-DENCORE_GUEST_PSP=1"]

    def compile_one(source):
        out = os.path.join(obj, os.path.basename(source) + ".o")
        run([opts.mipsel_gcc] + psp_flags + ["-I" + tools, "-I" + src, "-c", source, "-o", out])
        return out

    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        objects = list(pool.map(compile_one, sources))
    linked = os.path.join(obj, "scale.linked")
    run([opts.mipsel_ld, "-q", "-z", "max-page-size=256", "-L", tools, "-T", os.path.join(tools, "fixed.ld"),
         "-o", linked] + objects)
    elf = os.path.join(obj, "codegen_scale_fixed.elf")
    run([sys.executable, "-B", os.path.join(tools, "fix_relocs.py"), "--form", "fixed", linked, elf])
    return elf, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--strata-gen", required=True)
    parser.add_argument("--work", required=True, help="scratch folder (rewritten)")
    parser.add_argument("--guest-tools", required=True, help="folder of crt0.S, fixed.ld and the guest tools")
    parser.add_argument("--psp-flags", required=True, help="compile flags of the PSP form of guest programs")
    parser.add_argument("--mipsel-gcc", default="mipsel-linux-gnu-gcc")
    parser.add_argument("--mipsel-ld", default="mipsel-linux-gnu-ld")
    parser.add_argument("--cxx", default="g++")
    parser.add_argument("--cxx-flags", default="-O2 -g -DNDEBUG -std=c++20", help="flags of generated-unit builds")
    parser.add_argument("--include", required=True, help="repository root (include root of strata/)")
    parser.add_argument("--functions", type=int, default=800)
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--span", help="unit span in bytes for strata_gen (default: its own)")
    parser.add_argument("--forms", default="plain,lowered")
    opts = parser.parse_args()

    work = os.path.abspath(opts.work)
    src, obj = os.path.join(work, "src"), os.path.join(work, "obj")
    for d in (src, obj):
        os.makedirs(d, exist_ok=True)

    elf, build_seconds = build_program(opts, src, obj)
    code = code_bytes(elf)
    print(f"codegen_scale program functions={opts.functions} code_bytes={code} "
          f"code_mib={code / (1 << 20):.2f} guest_build_s={build_seconds:.1f}", flush=True)
    if code < MIN_CODE_BYTES:
        fail(f"the generated program has {code} bytes of code, less than 1 MiB")

    rows = []
    for form in opts.forms.split(","):
        out = os.path.join(work, f"generated_{form}")
        os.makedirs(out, exist_ok=True)
        for name in os.listdir(out):  # a fresh run every time, so strata_gen writes every file
            os.remove(os.path.join(out, name))
        env = dict(os.environ)
        if form == "plain":
            env["STRATA_PLAIN_AUTO"] = "1"
        elif form == "lowered":
            env.pop("STRATA_PLAIN_AUTO", None)
        else:
            fail(f"unknown form {form}")
        command = [opts.strata_gen, elf, "--auto", out]
        if opts.span:
            command += ["0x08804000", opts.span]
        gen_wall, gen_rss = timed(command, os.path.join(obj, f"time_gen_{form}.txt"), env=env)

        units = sorted(n for n in os.listdir(out) if re.fullmatch(r"generated_unit_\d+\.cpp", n))
        if not units:
            fail(f"strata_gen wrote no unit for the {form} form")
        total_source = sum(os.path.getsize(os.path.join(out, n)) for n in units)
        largest = max(units, key=lambda n: os.path.getsize(os.path.join(out, n)))
        largest_bytes = os.path.getsize(os.path.join(out, largest))
        cxx = [opts.cxx] + shlex.split(opts.cxx_flags) + ["-I" + opts.include, "-I" + out, "-c",
                                                          os.path.join(out, largest), "-o",
                                                          os.path.join(obj, f"{form}_{largest}.o")]
        cc_wall, cc_rss = timed(cxx, os.path.join(obj, f"time_cxx_{form}.txt"))
        print(f"codegen_scale form={form} span={opts.span or 'default'} units={len(units)} unit_source_bytes={total_source} "
              f"strata_gen_s={gen_wall:.2f} strata_gen_peak_mib={gen_rss / 1024:.0f} "
              f"largest_unit={largest} largest_unit_bytes={largest_bytes} "
              f"compile_s={cc_wall:.1f} compile_peak_mib={cc_rss / 1024:.0f}", flush=True)
        rows.append((form, len(units), total_source, gen_wall, gen_rss, largest, largest_bytes, cc_wall, cc_rss))

    print()
    print(f"guest program: {opts.functions} functions, {code} bytes of code ({code / (1 << 20):.2f} MiB); "
          f"unit span {opts.span or 'strata_gen default'}")
    print(f"{'form':<8} {'units':>5} {'source MiB':>10} {'gen s':>7} {'gen MiB':>8}  {'largest unit':<24} "
          f"{'unit MiB':>8} {'g++ s':>7} {'g++ peak MiB':>12}")
    for form, n, total, gw, grss, largest, lb, cw, crss in rows:
        print(f"{form:<8} {n:>5} {total / (1 << 20):>10.2f} {gw:>7.2f} {grss / 1024:>8.0f}  {largest:<24} "
              f"{lb / (1 << 20):>8.2f} {cw:>7.1f} {crss / 1024:>12.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
