#!/usr/bin/env python3
"""Prints what the guest toolchain produced: for each PSP executable its ELF
type, segments, the module record, the stub and relocation sections, the
import count per library and the SHA-256 digest of the file."""

import argparse
import hashlib
import subprocess
import sys
from collections import Counter

from guest_elf import SHT_PSP_REL, Elf, ElfError, GuestImage

LOAD_BASE = 0x08804000
SHOWN_SECTIONS = (".text", ".sceStub.text", ".rodata.sceModuleInfo", ".lib.ent", ".lib.stub",
                  ".rodata.sceResident", ".rodata.sceNid", ".rodata", ".data", ".bss")


def show(path, readelf):
    elf = Elf.read(path)
    image = GuestImage(elf, LOAD_BASE)
    counts = image.relocate()
    info = image.module_info()
    if info is None:
        raise ElfError(f"{path}: no module info")
    imports = image.imports(info)
    digest = hashlib.sha256(elf.data).hexdigest()
    kind = "relocatable PRX (type 0xFFA0)" if elf.is_prx() else f"fixed-address ELF (type {elf.type})"
    print(f"== {path}")
    print(f"   {kind}, {len(elf.data)} bytes, loaded at 0x{image.start:08X}..0x{image.end:08X}, "
          f"entry 0x{elf.entry + image.base:08X}")
    print(f"   module \"{info['name']}\" record at 0x{info['address']:08X} gp=0x{info['gp']:08X} "
          f"stubs 0x{info['stub_top']:08X}..0x{info['stub_end']:08X}")
    for s in elf.sections:
        if s.name in SHOWN_SECTIONS or s.type == SHT_PSP_REL:
            label = "PSP relocations" if s.type == SHT_PSP_REL else f"0x{s.addr:08X}"
            print(f"   {s.name:<26} {label:<16} {s.size:6d} bytes")
    if elf.is_prx():
        print(f"   relocations applied at 0x{LOAD_BASE:08X}: {counts['applied']}"
              f" (unsupported {counts['unsupported']}, invalid {counts['invalid']})")
    else:
        print("   relocations: kept for tools, not applied (fixed-address form)")
    per_library = Counter(lib for lib, _, _ in imports)
    print(f"   imports: {len(imports)} from {len(per_library)} libraries")
    for lib, n in per_library.items():
        print(f"     {lib:<22} {n:3d}")
    if readelf:
        headers = subprocess.run([readelf, "-l", "-W", path], capture_output=True, text=True).stdout
        print("   " + "\n   ".join(line for line in headers.splitlines() if line.strip().startswith("LOAD")))
    print(f"   sha256 {digest}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readelf", help="mipsel readelf for the program header lines")
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args(argv)
    try:
        for path in args.paths:
            show(path, args.readelf)
    except (ElfError, OSError) as e:
        print(f"show_guest.py: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
