#!/usr/bin/env python3
"""Writes a functions CSV for strata_gen's manual mode from the FUNC symbols
of an executable's .text section (as readelf lists them)."""
import argparse
import re
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", required=True)
    parser.add_argument("executable")
    parser.add_argument("output")
    args = parser.parse_args()

    def readelf(*flags):
        return subprocess.run([args.readelf, "-W", *flags, args.executable], check=True,
                              capture_output=True, text=True).stdout

    text_index = None
    for line in readelf("-S").splitlines():
        match = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)", line)
        if match and match.group(2) == ".text":
            text_index = match.group(1)
    if text_index is None:
        sys.exit(f"{args.executable}: no .text section")

    rows = []
    for line in readelf("-s").splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) == 8 and fields[3] == "FUNC" and fields[6] == text_index and int(fields[2]) > 0:
            rows.append((int(fields[1], 16), int(fields[2]), fields[7]))
    rows.sort()
    with open(args.output, "w", encoding="ascii") as out:
        out.write("name,start,size\n# from the symbol table\n\n")
        for start, size, name in rows:
            out.write(f"{name},0x{start:08X},{size:X}\n")


if __name__ == "__main__":
    main()
