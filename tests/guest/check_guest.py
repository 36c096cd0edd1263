#!/usr/bin/env python3
"""Checks of the guest-program toolchain's products (run by CTest).

  elf        both PSP forms of a program: sections seen by readelf, the module
             record, the import table against the import list, the stubs, and
             the relocatable form loaded at 0x08804000 against the fixed link
  same       a program's native and qemu builds print the same result line
  bad-list   the import generator refuses a list with the expected message
"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "guest"))
from gen_imports import parse_import_list  # noqa: E402
from guest_elf import SHT_PSP_REL, Elf, GuestImage  # noqa: E402

LOAD_BASE = 0x08804000
STUB_WORDS = (0x03E00008, 0x00000000)  # jr ra; nop
RESULT_LINE = re.compile(r"result=0x[0-9A-F]{8}\n\Z")

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)
    return condition


def readelf(tool, path):
    return subprocess.run([tool, "-h", "-S", "-l", "-W", path], check=True,
                          capture_output=True, text=True).stdout


def check_readelf(tool, path, prx):
    text = readelf(tool, path)
    for name in (".rodata.sceModuleInfo", ".lib.stub", ".lib.ent", ".sceStub.text"):
        expect(re.search(r"\] " + re.escape(name) + r"\s", text), f"{path}: readelf shows no {name}")
    expect(re.search(r"\] \.rel\.text\s+LOPROC\+0xa0\s", text),
           f"{path}: readelf shows no .rel.text of type 0x700000A0")
    expect(not re.search(r"\s(REL|RELA)\s", text), f"{path}: a standard relocation section is left")
    kind = r"Processor Specific: \(ffa0\)" if prx else r"EXEC \(Executable file\)"
    expect(re.search(r"Type:\s+" + kind, text), f"{path}: ELF type is not {kind}")


def check_elf(args):
    listed = parse_import_list(args.imports, Path(args.imports).read_text())
    if args.count is not None:
        expect(len(listed) == args.count, f"{args.imports}: {len(listed)} imports, expected {args.count}")
    # The generator groups a library's imports in one entry, in first-seen order.
    libraries = list(dict.fromkeys(lib for lib, _, _, _ in listed))
    grouped = [(lib, nid, sym) for want in libraries for lib, nid, sym, _ in listed if lib == want]

    images = {}
    for path, prx in ((args.fixed, False), (args.reloc, True)):
        check_readelf(args.readelf, path, prx)
        elf = Elf.read(path)
        image = GuestImage(elf, LOAD_BASE)
        counts = image.relocate()
        expect(counts["unsupported"] == 0 and counts["invalid"] == 0,
               f"{path}: relocation counts {counts}")
        types = {info & 0xF for _, _, info in elf.psp_relocations()}
        expect(types <= {2, 4, 5, 6}, f"{path}: relocation types {sorted(types)}")
        expect(any(s.type == SHT_PSP_REL for s in elf.sections), f"{path}: no PSP relocation section")
        info = image.module_info()
        if not expect(info is not None, f"{path}: no module info"):
            continue
        expect(info["name"] == args.module, f"{path}: module name {info['name']!r}")
        imports = image.imports(info)
        expect([(lib, nid) for lib, nid, _ in imports] == [(lib, nid) for lib, nid, _ in grouped],
               f"{path}: import table differs from {args.imports}")
        symbols = elf.symbols()
        base = image.base
        for (lib, nid, stub), (_, _, symbol) in zip(imports, grouped):
            expect(symbols.get(symbol, -1) + base == stub, f"{path}: {symbol} is not the stub of {lib} 0x{nid:08X}")
            expect((image.load32(stub), image.load32(stub + 4)) == STUB_WORDS, f"{path}: stub of {symbol}")
        expect("harness_result" in symbols and "module_start" in symbols,
               f"{path}: harness_result or module_start missing")
        expect(elf.entry == symbols.get("module_start"), f"{path}: entry is not module_start")
        if args.code_pointers:
            section, wanted = args.code_pointers.split(":")
            text = elf.section(".text")
            start, end = text.addr + base, text.addr + base + text.size
            seg = [v.vaddr + base for v in elf.segments]
            found = sum(1 for name, offset, info in elf.psp_relocations()
                        if name == ".rel" + section and info & 0xF == 2
                        and start <= image.load32(offset + seg[(info >> 8) & 0xFF]) < end)
            expect(found >= int(wanted), f"{path}: {found} code pointers in {section}, expected {wanted}")
        if prx:
            first = elf.loads()[0]
            record = next(s for s in elf.sections if s.name == ".rodata.sceModuleInfo")
            expect(first.paddr == record.offset, f"{path}: first segment paddr is not the module record offset")
        images[prx] = image
        print(f"{Path(path).name}: module {info['name']} imports={len(imports)} "
              f"relocations={counts['applied']} size=0x{image.end - image.start:X}")

    if len(images) == 2:
        fixed, reloc = images[False], images[True]
        same = (fixed.start, fixed.end) == (reloc.start, reloc.end) and fixed.memory == reloc.memory
        if not same and (fixed.start, fixed.end) == (reloc.start, reloc.end):
            at = next(i for i in range(0, len(fixed.memory), 4)
                      if fixed.memory[i:i + 4] != reloc.memory[i:i + 4])
            failures.append(f"relocated module differs from the fixed link at 0x{fixed.start + at:08X}")
        else:
            expect(same, "relocated module does not occupy the fixed link's addresses")


def check_same(args):
    outputs = []
    for command in (args.native, args.qemu):
        run = subprocess.run(command.split("|"), capture_output=True, text=True, timeout=60)
        expect(run.returncode == 0, f"{command}: exit code {run.returncode}")
        expect(RESULT_LINE.match(run.stdout), f"{command}: output {run.stdout!r}")
        outputs.append(run.stdout)
    expect(outputs[0] == outputs[1], f"native printed {outputs[0]!r}, qemu printed {outputs[1]!r}")
    print(outputs[0], end="")


def check_bad_list(args):
    with tempfile.TemporaryDirectory() as work:
        run = subprocess.run([sys.executable, "-B", args.generator, "--module", "Bad", "--imports", args.list,
                              "--output", str(Path(work) / "imports.s")], capture_output=True, text=True)
        expect(run.returncode == 1, f"generator exit code {run.returncode}")
        expect(run.stderr == f"gen_imports.py: {args.list}:{args.expect}\n",
               f"generator said {run.stderr!r}")
        expect(not (Path(work) / "imports.s").exists(), "generator wrote output for a bad list")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    elf = sub.add_parser("elf")
    elf.add_argument("--readelf", required=True)
    elf.add_argument("--module", required=True)
    elf.add_argument("--imports", required=True)
    elf.add_argument("--count", type=int)
    elf.add_argument("--code-pointers", help="SECTION:N, at least N relocated words there point into .text")
    elf.add_argument("fixed")
    elf.add_argument("reloc")
    same = sub.add_parser("same")
    same.add_argument("--native", required=True, help="command, arguments separated by |")
    same.add_argument("--qemu", required=True, help="command, arguments separated by |")
    bad = sub.add_parser("bad-list")
    bad.add_argument("--generator", required=True)
    bad.add_argument("--list", required=True)
    bad.add_argument("--expect", required=True, help="message after '<list>:'")
    args = parser.parse_args()
    {"elf": check_elf, "same": check_same, "bad-list": check_bad_list}[args.mode](args)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
