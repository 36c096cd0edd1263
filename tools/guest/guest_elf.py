"""Small reader for the 32-bit little-endian MIPS ELF files of guest programs:
headers, sections, symbols, the module record, the import table, and a model
of how a PSP loader places and relocates a module (used to prove that the
relocatable form loaded at the fixed base is the fixed-address link)."""

import struct

PT_LOAD = 1
SHT_NOBITS = 8
SHT_REL = 9
SHT_PSP_REL = 0x700000A0
ET_PSP_PRX = 0xFFA0
MODULE_INFO_SECTIONS = (".sceModuleInfo", ".rodata.sceModuleInfo")


class ElfError(Exception):
    pass


class Segment:
    FORMAT = "<8I"

    def __init__(self, index, raw):
        (self.type, self.offset, self.vaddr, self.paddr, self.filesz, self.memsz,
         self.flags, self.align) = struct.unpack(self.FORMAT, raw)
        self.index = index


class Section:
    FORMAT = "<10I"

    def __init__(self, index, header_offset, raw):
        (self.name_offset, self.type, self.flags, self.addr, self.offset, self.size,
         self.link, self.info, self.addralign, self.entsize) = struct.unpack(self.FORMAT, raw)
        self.index = index
        self.header_offset = header_offset
        self.name = ""


class Elf:
    def __init__(self, data, path="<bytes>"):
        self.data = bytearray(data)
        self.path = path
        if len(data) < 52 or data[:4] != b"\x7fELF":
            raise ElfError(f"{path}: not an ELF file")
        if data[4] != 1 or data[5] != 1:
            raise ElfError(f"{path}: not a 32-bit little-endian ELF file")
        (self.type, self.machine, _, self.entry, self.phoff, self.shoff, _, _, self.phentsize,
         self.phnum, self.shentsize, self.shnum, self.shstrndx) = struct.unpack_from(
             "<HHIIIIIHHHHHH", data, 16)
        self.segments = [Segment(i, self._span(self.phoff + i * self.phentsize, 32))
                         for i in range(self.phnum)]
        self.sections = []
        for i in range(self.shnum):
            offset = self.shoff + i * self.shentsize
            self.sections.append(Section(i, offset, self._span(offset, 40)))
        if self.shstrndx < self.shnum:
            names = self.section_data(self.sections[self.shstrndx])
            for s in self.sections:
                end = names.find(b"\0", s.name_offset)
                s.name = names[s.name_offset:end].decode("ascii", "replace") if end >= 0 else ""

    @classmethod
    def read(cls, path):
        with open(path, "rb") as f:
            return cls(f.read(), path)

    def _span(self, offset, size):
        if offset + size > len(self.data):
            raise ElfError(f"{self.path}: truncated ELF structure at offset {offset:#x}")
        return bytes(self.data[offset:offset + size])

    def section_data(self, section):
        if section.type == SHT_NOBITS:
            return b""
        return self._span(section.offset, section.size)

    def section(self, name):
        return next((s for s in self.sections if s.name == name), None)

    def loads(self):
        return [s for s in self.segments if s.type == PT_LOAD]

    def is_prx(self):
        return self.type == ET_PSP_PRX

    def symbols(self):
        """{name: value} of every named symbol."""
        return {name: value for symtab in self.sections if symtab.type == 2
                for name, value, _ in self.raw_symbols(symtab) if name}

    def raw_symbols(self, symtab):
        strings = self.section_data(self.sections[symtab.link])
        raw = self.section_data(symtab)
        for pos in range(0, len(raw) - 15, 16):
            name_offset, value, _, _, _, shndx = struct.unpack_from("<IIIBBH", raw, pos)
            end = strings.find(b"\0", name_offset)
            yield strings[name_offset:end].decode("ascii", "replace"), value, shndx

    def psp_relocations(self):
        """[(section name, offset, info)] of every PSP relocation section."""
        result = []
        for s in self.sections:
            if s.type == SHT_PSP_REL:
                raw = self.section_data(s)
                if len(raw) % 8:
                    raise ElfError(f"{self.path}: malformed PSP relocation section {s.name}")
                result += [(s.name,) + struct.unpack_from("<II", raw, p) for p in range(0, len(raw), 8)]
        return result


class GuestImage:
    """Guest memory holding one loaded module (only the bytes it occupies)."""

    def __init__(self, elf, base):
        self.elf = elf
        self.base = base if elf.is_prx() else 0
        self.seg = [s.vaddr + self.base for s in elf.segments]
        loads = elf.loads()
        if not loads:
            raise ElfError(f"{elf.path}: no loadable segment")
        self.start = min(self.seg[s.index] for s in loads)
        self.end = max(self.seg[s.index] + s.memsz for s in loads)
        self.memory = bytearray(self.end - self.start)
        for s in loads:
            at = self.seg[s.index] - self.start
            self.memory[at:at + s.filesz] = elf.data[s.offset:s.offset + s.filesz]

    def contains(self, address, size):
        return self.start <= address and address + size <= self.end

    def load32(self, address):
        return struct.unpack_from("<I", self.memory, address - self.start)[0]

    def store32(self, address, value):
        struct.pack_into("<I", self.memory, address - self.start, value & 0xFFFFFFFF)

    def relocate(self):
        """Applies the PSP relocation sections as the loader does; returns
        {'applied': n, 'unsupported': n, 'invalid': n}."""
        counts = {"applied": 0, "unsupported": 0, "invalid": 0}
        if not self.elf.is_prx():
            return counts
        nseg = len(self.seg)
        for section in (s for s in self.elf.sections if s.type == SHT_PSP_REL):
            raw = self.elf.section_data(section)
            if len(raw) % 8:
                raise ElfError(f"malformed PSP relocation section {section.name}")
            entries = [struct.unpack_from("<II", raw, p) for p in range(0, len(raw), 8)]
            first = []
            for offset, info in entries:
                rtype, oseg = info & 0xF, (info >> 8) & 0xFF
                place = (offset + self.seg[oseg]) & 0xFFFFFFFF if oseg < nseg else None
                valid = (place is not None and self.contains(place, 4)
                         and (rtype == 2 or place % 4 == 0))
                first.append((place, self.load32(place) if valid else None))
                if not valid:
                    counts["invalid"] += 1
            for i, (offset, info) in enumerate(entries):
                place, a = first[i]
                if a is None:
                    continue
                rtype, aseg = info & 0xF, (info >> 16) & 0xFF
                if aseg >= nseg:
                    counts["invalid"] += 1
                    continue
                s = self.seg[aseg]
                if rtype == 2:
                    self.store32(place, a + s)
                elif rtype == 4:
                    self.store32(place, (a & 0xFC000000) | ((a + (s >> 2)) & 0x03FFFFFF))
                elif rtype == 5:
                    lo = next((first[k][1] & 0xFFFF for k in range(i + 1, len(entries))
                               if entries[k][1] & 0xF == 6 and (entries[k][1] ^ info) <= 0xFF
                               and first[k][1] is not None), None)
                    if lo is None:
                        counts["invalid"] += 1
                        continue
                    lo = lo - 0x10000 if lo & 0x8000 else lo
                    full = ((a << 16) + s + lo) & 0xFFFFFFFF
                    low = full & 0xFFFF
                    low = low - 0x10000 if low & 0x8000 else low
                    self.store32(place, (a & 0xFFFF0000) | (((full - low) & 0xFFFFFFFF) >> 16))
                elif rtype == 6:
                    self.store32(place, (a & 0xFFFF0000) | ((a + s) & 0xFFFF))
                else:
                    counts["unsupported"] += 1
                    continue
                counts["applied"] += 1
        return counts

    def read_c_string(self, address, limit=128):
        at = address - self.start
        end = self.memory.find(b"\0", at, at + limit)
        if at < 0 or end < 0:
            raise ElfError(f"unterminated guest string at 0x{address:08X}")
        return self.memory[at:end].decode("ascii", "replace")

    def module_info_address(self):
        for s in self.elf.sections:
            if s.name in MODULE_INFO_SECTIONS:
                if s.size >= 52:
                    return s.addr + self.base
                break
        if not self.elf.is_prx():
            return None
        f = self.elf.loads()[0].paddr & 0x7FFFFFFF
        for s in self.elf.loads():
            if s.offset <= f and f - s.offset + 52 <= s.filesz:
                return self.seg[s.index] + f - s.offset
        return None

    def module_info(self):
        address = self.module_info_address()
        if address is None or not self.contains(address, 52):
            return None
        at = address - self.start
        raw = bytes(self.memory[at:at + 52])
        name = raw[4:32].split(b"\0", 1)[0].decode("ascii", "replace")
        attributes, = struct.unpack_from("<H", raw, 0)
        gp, ent_top, ent_end, stub_top, stub_end = struct.unpack_from("<5I", raw, 32)
        return {"address": address, "name": name, "attributes": attributes,
                "version": (raw[2], raw[3]), "gp": gp, "export_top": ent_top,
                "export_end": ent_end, "stub_top": stub_top, "stub_end": stub_end}

    def imports(self, info):
        """[(library, nid, stub address)] in table order."""
        result = []
        p = info["stub_top"]
        while p < info["stub_end"]:
            if not self.contains(p, 20):
                raise ElfError(f"invalid import stub table at 0x{p:08X}")
            name_address = self.load32(p)
            length = self.memory[p - self.start + 8]
            count, = struct.unpack_from("<H", self.memory, p - self.start + 10)
            nids, stubs = self.load32(p + 12), self.load32(p + 16)
            step = 20 if length < 6 else length * 4
            if p + step > info["stub_end"]:
                raise ElfError(f"corrupt import table length at 0x{p:08X}")
            library = self.read_c_string(name_address)
            for i in range(count):
                result.append((library, self.load32(nids + 4 * i), stubs + 8 * i))
            p += step
        return result
