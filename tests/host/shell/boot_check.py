#!/usr/bin/env python3
"""Process-level checks of encore_boot (exit codes checked explicitly).

run:      runs a host on a copy of a content root ({root} in the arguments)
          and checks its exit code, lines of standard output and the exact
          standard error; --records checks a file of 16-byte controller
          records.
discover: copies a host into a scratch tree and starts it without arguments,
          once for each place the content root can be found."""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile


def fail(message, done=None):
    if done is not None:
        message += f"\n--- exit {done.returncode}\n--- stdout\n{done.stdout}--- stderr\n{done.stderr}"
    sys.exit(message)


def environment(pairs):
    env = dict(os.environ, SDL_VIDEODRIVER="offscreen", SDL_AUDIODRIVER="dummy")
    for name in ("ORV_INPUT_OFFSET_MS", "ENCORE_DIAGNOSTIC_AUTOPLAY", "ENCORE_HIDE_LOG"):
        env.pop(name, None)
    for pair in pairs:
        name, _, value = pair.partition("=")
        env[name] = value
    return env


def check_records(path, expected, done):
    """PATH holds 16-byte controller records (time stamp, buttons, lx, ly, six
    reserved bytes); EXPECTED has one TIME:HEX item per record, comma
    separated: HEX is bytes 4 to 15 exactly, TIME is * or LOW..HIGH, the
    little-endian time stamp at least LOW and below HIGH. Time stamps
    increase strictly."""
    try:
        with open(path, "rb") as written:
            data = written.read()
    except OSError as error:
        fail(f"{path} was not written: {error}", done)
    items = expected.split(",")
    records = [data[at:at + 16] for at in range(0, len(data), 16)]
    if len(data) % 16 != 0 or len(records) != len(items):
        fail(f"{path} holds {len(data)} bytes, not {len(items)} records: {data.hex().upper()}", done)
    previous = None
    for index, (record, item) in enumerate(zip(records, items)):
        window, _, state = item.partition(":")
        stamp = int.from_bytes(record[:4], "little")
        shown = f"record {index} {record.hex().upper()} (time stamp {stamp})"
        if record[4:].hex().upper() != state.upper():
            fail(f"{shown}: bytes 4 to 15 are not {state}", done)
        if window != "*":
            low, _, high = window.partition("..")
            if not int(low) <= stamp < int(high):
                fail(f"{shown}: time stamp outside {window}", done)
        if previous is not None and stamp <= previous:
            fail(f"{shown}: time stamp not after the previous record's", done)
        previous = stamp


def run(args):
    with tempfile.TemporaryDirectory() as scratch:
        scratch = os.path.realpath(scratch)
        root = os.path.join(scratch, "root")
        # The root as the build laid it out: what an earlier run of the
        # README's command wrote there (interactive logs, captures, the
        # failure note) is left behind.
        shutil.copytree(args.root, root,
                        ignore=shutil.ignore_patterns("native_interactive_*", "ultimo_fallo.txt"))
        command = [part.replace("{root}", root) for part in args.command]
        done = subprocess.run(command, capture_output=True, text=True, cwd=scratch, env=environment(args.env))
        if done.returncode != args.expect_code:
            fail(f"expected exit code {args.expect_code}", done)
        lines = done.stdout.splitlines()
        wanted_lines = list(args.line)
        if args.native_result:
            # The module entry's result, as the native build of the same C prints it.
            native = subprocess.run([args.native_result], capture_output=True, text=True, check=True).stdout
            wanted_lines.append(f"module_return_value={int(native.strip().split('=0x')[1], 16)}")
        for wanted in wanted_lines:
            wanted = wanted.replace("{root}", root)
            if wanted == "ELF_SHA256={digest}":
                with open(os.path.join(root, "local/japan/EBOOT.ELF"), "rb") as executable:
                    wanted = "ELF_SHA256=" + hashlib.sha256(executable.read()).hexdigest()
            if not any(line == wanted or (wanted.endswith("*") and line.startswith(wanted[:-1])) for line in lines):
                fail(f"no line {wanted!r}", done)
        for unwanted in args.no_line:
            if any(line.startswith(unwanted) for line in lines):
                fail(f"a line begins with {unwanted!r}", done)
        if args.stderr is not None and done.stderr != args.stderr.replace("{root}", root).replace("\\n", "\n"):
            fail(f"standard error is not {args.stderr!r}", done)
        for path in args.absent:
            if os.path.exists(os.path.join(root, path)):
                fail(f"{path} was created", done)
        for pair in args.file:
            path, _, text = pair.partition("=")
            try:
                with open(os.path.join(root, path), "rb") as written:
                    got = written.read().decode("utf-8", "replace")
            except OSError as error:
                fail(f"{path} was not written: {error}", done)
            if got != text.replace("\\n", "\n"):
                fail(f"{path} holds {got!r}", done)
        for pair in args.records:
            path, _, expected = pair.partition("=")
            check_records(os.path.join(root, path), expected, done)
    print(f"exit {args.expect_code} as expected")


def discover(args):
    with tempfile.TemporaryDirectory() as scratch:
        top = os.path.realpath(scratch)
        program = os.path.join(top, "a", "b", "encore_boot")
        os.makedirs(os.path.dirname(program))
        shutil.copy2(args.host, program)
        wrong_elf = "Diagnostic failed: Wrong ELF: rebuild generated code for this input\n"
        cases = [
            # Nothing found: the grandparent, in Japanese, even without an executable there.
            (top, "ja", None, f"Diagnostic failed: Cannot open file for SHA-256: {top}/local/japan/EBOOT.ELF\n"),
            (os.path.join(top, "a"), "en", os.path.join(top, "a"), wrong_elf),
            (os.path.join(top, "a", "b"), "en", os.path.join(top, "a", "b"), wrong_elf),
        ]
        for root, language, executable_at, failure in cases:
            if executable_at is not None:
                os.makedirs(os.path.join(executable_at, "local", "japan"), exist_ok=True)
                with open(os.path.join(executable_at, "local", "japan", "EBOOT.ELF"), "wb") as elf:
                    elf.write(b"not the game")
            marker = os.path.join(root, "analysis", "extracted", "jp" if language == "ja" else "en",
                                  "PSP_GAME", "USRDIR", "media", "afs", "EncoreDataList.afs")
            os.makedirs(os.path.dirname(marker), exist_ok=True)
            with open(marker, "wb") as data_list:
                data_list.write(b"AFS")
            done = subprocess.run([program], capture_output=True, text=True, cwd=top, env=environment([]))
            log = os.path.join(root, "analysis", f"native_interactive_{language}.log")
            expected = f"Port en desarrollo. Registro: {log}\n{failure}"
            if done.returncode != 1 or done.stderr != expected:
                fail(f"started from {program} the root should be {root}:\nexpected stderr {expected!r}", done)
            if not os.path.isfile(log):
                fail(f"no interactive log at {log}", done)
        if os.path.exists(os.path.join(top, "ultimo_fallo.txt")):
            fail("a start without arguments wrote the short failure note")
    print("the copied host found each content root")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("run")
    r.add_argument("--root", required=True)
    r.add_argument("--expect-code", type=int, required=True)
    r.add_argument("--line", action="append", default=[])
    r.add_argument("--stderr")
    r.add_argument("--env", action="append", default=[])
    r.add_argument("--absent", action="append", default=[])
    r.add_argument("--file", action="append", default=[], help="PATH=TEXT: the run left TEXT in PATH of the root")
    r.add_argument("--records", action="append", default=[],
                   help="PATH=TIME:HEX,...: the run left these controller records in PATH of the root")
    r.add_argument("--no-line", action="append", default=[])
    r.add_argument("--native-result")
    r.add_argument("command", nargs=argparse.REMAINDER)
    d = sub.add_parser("discover")
    d.add_argument("--host", required=True)
    args = parser.parse_args()
    if args.mode == "run":
        if args.command and args.command[0] == "--":
            args.command = args.command[1:]
        run(args)
    else:
        discover(args)


if __name__ == "__main__":
    main()
