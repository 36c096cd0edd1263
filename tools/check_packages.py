#!/usr/bin/env python3
"""Checks that every system file a build used comes from a Debian package a new
machine has: one of its initial image (tools/image-packages.txt) or one that
tools/setup.sh installs (tools/packages.txt), with the dependencies of either
(never their recommendations, which setup.sh does not install).

The files are what the build recorded: every header of every compilation
(ninja's dependency log and the depfiles of custom commands), and every program
and library path in the CMake cache (compilers, find_program and find_library
results, imported targets' files named there).

usage: tools/check_packages.py BUILD_DIR...
Prints one line per file whose package is missing and exits 1; exits 0 silently
otherwise.
"""

import glob
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYSTEM_PREFIXES = ("/usr/", "/lib/", "/lib64/", "/bin/", "/sbin/", "/etc/", "/opt/")


def read_list(path):
    with open(path, encoding="utf-8") as f:
        return [line.split("#", 1)[0].strip() for line in f if line.split("#", 1)[0].strip()]


def dpkg_file_owners():
    """Path -> package, from dpkg's own file lists (one read, no dpkg -S per file)."""
    owners = {}
    for listing in glob.glob("/var/lib/dpkg/info/*.list"):
        package = os.path.basename(listing)[: -len(".list")].split(":", 1)[0]
        with open(listing, encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                owners.setdefault(line.rstrip("\n"), package)
    return owners


def installed_relations():
    """Installed package -> the names its Depends and Pre-Depends can be met by,
    and virtual name -> installed packages that provide it."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Pre-Depends}, ${Depends}\t${Provides}\n"],
        check=True, capture_output=True, text=True).stdout
    depends, provides = {}, {}
    for line in out.splitlines():
        package, status, deps, provided = (line.split("\t") + ["", "", ""])[:4]
        if not status.endswith(" installed"):
            continue
        names = []
        for clause in deps.split(","):
            for alternative in clause.split("|"):
                name = re.sub(r"[\s(\[].*", "", alternative.strip()).split(":", 1)[0]
                if name:
                    names.append(name)
        depends[package] = names
        for item in provided.split(","):
            name = re.sub(r"[\s(].*", "", item.strip())
            if name:
                provides.setdefault(name, []).append(package)
    return depends, provides


def closure(roots, depends, provides):
    """Every installed package reachable from the roots through dependencies; an
    alternative or a virtual name counts as met by each installed package that
    can meet it, so the check never asks for a package apt would not pick."""
    seen, stack = set(), list(roots)
    while stack:
        name = stack.pop()
        for package in [name] + provides.get(name, []):
            if package in seen or package not in depends:
                continue
            seen.add(package)
            stack.extend(depends[package])
    return seen


def parse_depfile(text):
    text = text.replace("\\\n", " ")
    paths = []
    for line in text.splitlines():
        if ":" not in line:
            continue
        _, deps = line.split(":", 1)
        paths.extend(p.replace("\\ ", " ") for p in re.split(r"(?<!\\)\s+", deps.strip()) if p)
    return paths


def used_files(build_dir):
    files = set()
    deps = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True, capture_output=True,
                          text=True).stdout
    for line in deps.splitlines():
        if line.startswith("    "):
            files.add(line.strip())
    for depfile in glob.glob(os.path.join(build_dir, "**", "*.d"), recursive=True):
        with open(depfile, encoding="utf-8", errors="surrogateescape") as f:
            files.update(parse_depfile(f.read()))
    cache = os.path.join(build_dir, "CMakeCache.txt")
    with open(cache, encoding="utf-8") as f:
        for line in f:
            match = re.match(r"^[A-Za-z_0-9]+:(FILEPATH|STRING|PATH|INTERNAL)=(/.*)$", line.rstrip("\n"))
            if match:
                for value in match.group(2).split(";"):
                    if os.path.isfile(value):
                        files.add(value)
    return {os.path.normpath(f) for f in files if os.path.isabs(f) and f.startswith(SYSTEM_PREFIXES)}


def candidates(path):
    """Names dpkg may list the file under: as used, resolved, and across the
    merged /usr (Debian 12 lists /lib/... for files found as /usr/lib/...)."""
    names = [path, os.path.realpath(path)]
    for name in list(names):
        for a, b in (("/usr/lib/", "/lib/"), ("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/")):
            if name.startswith(a):
                names.append(b + name[len(a):])
            elif name.startswith(b):
                names.append(a + name[len(b):])
    return names


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().split("\n\n")[-2], file=sys.stderr)
        return 2
    image = read_list(os.path.join(ROOT, "tools", "image-packages.txt"))
    setup = read_list(os.path.join(ROOT, "tools", "packages.txt"))
    depends, provides = installed_relations()
    allowed = closure(image + setup, depends, provides)
    owners = dpkg_file_owners()

    missing = {}
    unowned = 0
    for build_dir in argv[1:]:
        for path in sorted(used_files(build_dir)):
            package = next((owners[n] for n in candidates(path) if n in owners), None)
            if package is None:
                unowned += 1  # made by the build or by a tool, not installed by a package
                continue
            if package not in allowed:
                missing.setdefault(package, path)
    for package, path in sorted(missing.items()):
        print(f"check_packages: {path} comes from the Debian package {package}, which neither the machine "
              f"image nor tools/setup.sh provides: add {package} to tools/packages.txt", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
