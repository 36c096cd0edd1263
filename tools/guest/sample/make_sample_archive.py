#!/usr/bin/env python3
"""Writes the sample content root's archive std.cpk: a CPK header packet and a
table-of-contents packet (plain @UTF tables, the members' base is 0x800) and
two text members, the second of which the sample reads at 0x1100
(sample_files.c).

    make_sample_archive.py <output path>"""
import struct
import sys

BASE = 0x800
MEMBERS = [  # folder, file, text, offset from the base
    ("sample", "first.txt", b"Primer miembro\n", 0x800),
    ("sample", "member.txt", b"Hola desde el archivo\n", 0x900),
]
WIDTH = {0x5: 4, 0x6: 8, 0xA: 4}  # u32, u64, text (an offset into the strings)


def utf_table(columns, rows):
    """columns: (name, type) per-row columns (storage 0x50); rows: value lists."""
    strings = bytearray(b"<NULL>\0")

    def intern(text):
        at = len(strings)
        strings.extend(text.encode("ascii") + b"\0")
        return at

    descriptors = b"".join(struct.pack(">BI", 0x50 | kind, intern(name)) for name, kind in columns)
    row_bytes = bytearray()
    for row in rows:
        for (_, kind), value in zip(columns, row):
            number = intern(value) if kind == 0xA else value
            row_bytes.extend(number.to_bytes(WIDTH[kind], "big"))
    rows_at = 32 + len(descriptors)
    strings_at = rows_at + len(row_bytes)
    data_at = strings_at + len(strings)
    row_width = sum(WIDTH[kind] for _, kind in columns)
    header = b"@UTF" + struct.pack(">IIIIIHHI", data_at - 8, rows_at - 8, strings_at - 8, data_at - 8, 0,
                                   len(columns), row_width, len(rows))
    return header + descriptors + bytes(row_bytes) + bytes(strings)


def packet(tag, payload):
    return tag + b"\0\0\0\0" + struct.pack("<Q", len(payload)) + payload


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} <std.cpk>")
    archive = bytearray(packet(b"CPK ", utf_table([("TocOffset", 0x6), ("ContentOffset", 0x6)], [[BASE, BASE]])))
    toc = packet(b"TOC ", utf_table([("DirName", 0xA), ("FileName", 0xA), ("FileSize", 0x5), ("FileOffset", 0x6)],
                                    [[d, f, len(t), o] for d, f, t, o in MEMBERS]))
    archive.extend(bytes(BASE - len(archive)))
    archive.extend(toc)
    for _, _, text, offset in MEMBERS:
        at = BASE + offset
        archive.extend(bytes(max(0, at - len(archive))))
        archive[at:at + len(text)] = text
    with open(sys.argv[1], "wb") as out:
        out.write(archive)


if __name__ == "__main__":
    main()
