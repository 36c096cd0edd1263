#!/usr/bin/env python3
"""Checks who includes what among the project's own headers.

- A header in an `internal/` folder belongs to the folder above it: only that
  folder's own files (and the tests, under tests/) include it.
- Test-support headers live under tests/ and are included with the tests/
  prefix; nothing outside tests/ and benchmarks/ includes them.
- Game host code (host/) uses only the runtime's public headers listed in
  HOST_RUNTIME_HEADERS.

Usage: check_includes.py <repository root>; prints every violation and exits 1
when there is one.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".inc")
EXTENSIONLESS_HEADERS = ("strata/runtime", "strata/guest_memory")
HOST_RUNTIME_HEADERS = {
    "strata/runtime",
    "strata/guest_memory",
    "strata/error.hpp",
    "strata/hex.hpp",
    "strata/elf_image.hpp",
    "strata/module_info.hpp",
    "strata/nid_registry.hpp",
    "strata/sha256.hpp",
    "strata/allegrex_context.hpp",
    "strata/thread_identity.hpp",
    "strata/loaded_executable.hpp",
    "strata/number_text.hpp",
}
SKIPPED_FOLDERS = {".git", "build"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def project_files(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if d not in SKIPPED_FOLDERS and not d.startswith("."))
        for name in sorted(files):
            path = os.path.relpath(os.path.join(folder, name), root)
            if name.endswith(SOURCE_SUFFIXES) or path in EXTENSIONLESS_HEADERS:
                yield path


def violations(root):
    found = []
    for path in project_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            text = source.read()
        for included in INCLUDE.findall(text):
            if not os.path.exists(os.path.join(root, included)):
                if path.startswith("tests/") and os.path.exists(os.path.join(root, "tests", included)):
                    found.append(f"{path}: includes {included} without the tests/ prefix")
                continue  # otherwise a header found elsewhere (generated, system, beside the file)
            if "/internal/" in included:
                owner = included.split("/internal/")[0] + "/"
                if not path.startswith(owner) and not path.startswith("tests/"):
                    found.append(f"{path}: includes {included}, internal to {owner}")
            if included.startswith("tests/") and not path.startswith(("tests/", "benchmarks/")):
                found.append(f"{path}: includes the test-support header {included}")
            if path.startswith("host/") and included.startswith("strata/") and included not in HOST_RUNTIME_HEADERS:
                found.append(f"{path}: includes {included}, not a runtime header of the game host")
    return found


def main():
    if len(sys.argv) != 2:
        print("usage: check_includes.py <repository root>", file=sys.stderr)
        return 2
    found = violations(sys.argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
