#!/usr/bin/env python3
"""Turns a guest program linked with `ld -q` into a PSP executable.

Every kept `.rel.*` section is rewritten in place as a PSP relocation section
(type 0x700000A0, 8-byte entries: the site as an offset into its segment, and
an info word with the relocation type in bits 0-7, the site's segment in bits
8-15 and the target's segment in bits 16-23). PC-relative relocations need no
fixing and are dropped. Each HI16 entry is moved to just before its LO16
partner, because the loader pairs a HI16 with the first later LO16 of the
same segments.

--form reloc (linked at 0): targets in a segment other than the first are
stored relative to their segment, the ELF type becomes 0xFFA0 and the first
segment's paddr holds the file offset of the module record.
--form fixed (linked at its load address): the code is left as linked.
"""

import argparse
import struct
import sys

from guest_elf import ET_PSP_PRX, MODULE_INFO_SECTIONS, PT_LOAD, SHT_PSP_REL, SHT_REL, Elf, ElfError

R_MIPS_NONE, R_MIPS_32, R_MIPS_26, R_MIPS_HI16, R_MIPS_LO16, R_MIPS_PC16 = 0, 2, 4, 5, 6, 10
SHF_ALLOC = 2
SHN_ABS = 0xFFF1


def sext16(value):
    value &= 0xFFFF
    return value - 0x10000 if value & 0x8000 else value


class Fixer:
    def __init__(self, elf, relocatable):
        self.elf = elf
        self.relocatable = relocatable
        self.loads = elf.loads()

    def fail(self, message):
        raise ElfError(f"{self.elf.path}: {message}")

    def segment_of_site(self, address):
        for s in self.loads:
            if s.vaddr <= address and address + 4 <= s.vaddr + s.filesz:
                return s
        self.fail(f"relocation site 0x{address:08X} is outside the loaded file data")

    def segment_of_section(self, shndx, what):
        if shndx == 0 or shndx >= len(self.elf.sections):
            self.fail(f"relocation against {what} has no section")
        addr = self.elf.sections[shndx].addr
        inside = [s for s in self.loads if s.vaddr <= addr < s.vaddr + s.memsz]
        at_end = [s for s in self.loads if addr == s.vaddr + s.memsz]
        if inside or at_end:
            return (inside or at_end)[0]
        self.fail(f"relocation target {what} lies in no loadable segment")

    def word(self, address):
        s = self.segment_of_site(address)
        return struct.unpack_from("<I", self.elf.data, s.offset + address - s.vaddr)[0]

    def set_word(self, address, value):
        s = self.segment_of_site(address)
        struct.pack_into("<I", self.elf.data, s.offset + address - s.vaddr, value & 0xFFFFFFFF)

    def convert(self, section):
        target = self.elf.sections[section.info] if section.info < len(self.elf.sections) else None
        if target is None or not target.flags & SHF_ALLOC:
            self.fail(f"{section.name} relocates a section that is not loaded")
        symtab = self.elf.sections[section.link]
        symbols = list(self.elf.raw_symbols(symtab))
        raw = self.elf.section_data(section)
        entries = [struct.unpack_from("<II", raw, p) for p in range(0, len(raw) - 7, 8)]

        kept = []  # (type, site, site segment, target segment, symbol index)
        for offset, info in entries:
            rtype, sym = info & 0xFF, info >> 8
            if rtype in (R_MIPS_NONE, R_MIPS_PC16):
                continue
            if rtype not in (R_MIPS_32, R_MIPS_26, R_MIPS_HI16, R_MIPS_LO16):
                self.fail(f"unsupported relocation type {rtype} at 0x{offset:08X} in {section.name}")
            name, _, shndx = symbols[sym] if sym < len(symbols) else (f"#{sym}", 0, 0)
            if shndx == SHN_ABS:
                continue  # an absolute value stays where it is
            kept.append((rtype, offset, self.segment_of_site(offset),
                         self.segment_of_section(shndx, name or f"symbol #{sym}"), sym))

        ordered = []
        pending = []  # HI16 entries waiting for their LO16 partner
        for entry in kept:
            if entry[0] == R_MIPS_HI16:
                pending.append(entry)
                continue
            if entry[0] == R_MIPS_LO16:
                partners = [h for h in pending if h[4] == entry[4] and h[3] is entry[3]]
                if self.relocatable:
                    for h in partners:
                        self.rebase_hi16(h, entry)
                ordered += partners
                pending = [h for h in pending if h not in partners]
            ordered.append(entry)
        if pending:
            self.fail(f"HI16 relocation at 0x{pending[0][1]:08X} in {section.name} has no LO16 partner")

        if self.relocatable:
            for rtype, site, _, target_segment, _ in ordered:
                self.rebase(rtype, site, target_segment.vaddr)

        out = b"".join(struct.pack("<II", site - seg.vaddr,
                                   rtype | (seg.index << 8) | (tseg.index << 16))
                       for rtype, site, seg, tseg, _ in ordered)
        self.elf.data[section.offset:section.offset + section.size] = out.ljust(section.size, b"\0")
        section.type, section.size, section.link, section.entsize = SHT_PSP_REL, len(out), 0, 8
        self.write_section_header(section)

    def rebase_hi16(self, hi, lo):
        """Rewrites a HI16 immediate for a target stored relative to its segment
        (the LO16 words are rewritten later, in rebase)."""
        base = hi[3].vaddr
        if not base:
            return
        full = ((self.word(hi[1]) << 16) + sext16(self.word(lo[1]))) & 0xFFFFFFFF
        full = (full - base) & 0xFFFFFFFF
        high = ((full + 0x8000) >> 16) & 0xFFFF
        self.set_word(hi[1], (self.word(hi[1]) & 0xFFFF0000) | high)

    def rebase(self, rtype, site, base):
        if not base or rtype == R_MIPS_HI16:
            return
        a = self.word(site)
        if rtype == R_MIPS_32:
            a = a - base
        elif rtype == R_MIPS_26:
            a = (a & 0xFC000000) | ((a - (base >> 2)) & 0x03FFFFFF)
        elif rtype == R_MIPS_LO16:
            a = (a & 0xFFFF0000) | ((a - base) & 0xFFFF)
        self.set_word(site, a)

    def write_section_header(self, s):
        struct.pack_into("<10I", self.elf.data, s.header_offset, s.name_offset, s.type, s.flags,
                         s.addr, s.offset, s.size, s.link, s.info, s.addralign, s.entsize)

    def run(self):
        for section in [s for s in self.elf.sections if s.type == SHT_REL]:
            self.convert(section)
        if self.relocatable:
            self.mark_prx()

    def mark_prx(self):
        info = next((s for s in self.elf.sections if s.name in MODULE_INFO_SECTIONS), None)
        if info is None:
            self.fail("no module info section")
        first = self.loads[0]
        first.paddr = info.offset
        struct.pack_into("<I", self.elf.data, self.elf.phoff + first.index * self.elf.phentsize + 12,
                         first.paddr)
        struct.pack_into("<H", self.elf.data, 16, ET_PSP_PRX)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--form", choices=("fixed", "reloc"), required=True)
    parser.add_argument("input", help="ELF linked with ld -q")
    parser.add_argument("output", help="PSP executable to write")
    args = parser.parse_args(argv)
    try:
        elf = Elf.read(args.input)
        if not any(s.type == PT_LOAD for s in elf.segments):
            raise ElfError(f"{args.input}: no loadable segment")
        Fixer(elf, args.form == "reloc").run()
    except (ElfError, OSError) as e:
        print(f"fix_relocs.py: error: {e}", file=sys.stderr)
        return 1
    with open(args.output, "wb") as f:
        f.write(elf.data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
