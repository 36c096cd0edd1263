#!/usr/bin/env python3
"""End-to-end checks of generated code.

compare:     the recompiled run prints the same result line as the native and
             qemu builds of the same source.
regenerate:  a second strata_gen run with the same inputs rewrites nothing."""
import argparse
import os
import re
import subprocess
import sys


def run(command, env=None):
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def compare(args):
    host = run([args.host, args.executable])
    native = run([args.native])
    qemu = run([args.qemu_runner, args.qemu])
    if not re.fullmatch(r"result=0x[0-9A-F]{8}\n", host):
        sys.exit(f"unexpected host output: {host!r}")
    if not host == native == qemu:
        sys.exit(f"results differ: recompiled {host!r} native {native!r} qemu {qemu!r}")
    print(f"all three agree: {host}", end="")


def regenerate(args):
    env = dict(os.environ)
    env.pop("STRATA_PLAIN_AUTO", None)
    if args.plain:
        env["STRATA_PLAIN_AUTO"] = "1"
    out = run([args.gen, args.executable, "--auto", args.dir, "0x08804000", args.span], env)
    if "\n  rewritten units:   0\n" not in out:
        sys.exit(f"the second run rewrote units:\n{out}")
    with open(os.path.join(args.dir, "auto_codegen_report.json"), encoding="ascii") as report_file:
        report = report_file.read()
    if '"rewritten_translation_units": 0,\n  "registry_rewritten": false,' not in report:
        sys.exit(f"the second run's report shows a rewrite:\n{report}")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("compare")
    for name in ("--host", "--executable", "--native", "--qemu", "--qemu-runner"):
        c.add_argument(name, required=True)
    r = sub.add_parser("regenerate")
    for name in ("--gen", "--executable", "--dir", "--span"):
        r.add_argument(name, required=True)
    r.add_argument("--plain", action="store_true")
    args = parser.parse_args()
    compare(args) if args.command == "compare" else regenerate(args)


if __name__ == "__main__":
    main()
