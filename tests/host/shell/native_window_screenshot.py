#!/usr/bin/env python3
"""Screenshots of the real game window under an X server of the test's own.

Starts Xvfb (the display number comes back through -displayfd, so parallel
tests never collide), runs native_window_probe for each pixel format with
the X11 video driver, dumps the screen with xwd and compares the window's
client area, found as the bounding box of non-black pixels on the black
root, with the expected conversion of the probe's pattern at the centre of
every scaled pixel block; then opens the text input dialog, types into it
with xdotool (in a UTF-8 locale, so accented letters go through) and checks
the accepted text. Keeps each screenshot as a PNG in --out.
"""
import argparse
import ctypes
import ctypes.util
import os
import struct
import subprocess
import sys
import zlib


def pattern_value(bx, by, fmt):
    h = ((bx * 2654435761) ^ (by * 40503 * 65537)) & 0xFFFFFFFF
    if fmt == 0:
        return (h & 0xFFFF) | 0x0400
    if fmt == 1:
        return (h & 0x7FFF) | 0x0200 | ((bx & 1) << 15)
    if fmt == 2:
        return (h & 0xFFFF) | 0x0080
    return h | 0x8000


def expected_rgb(v, fmt):
    """(r, g, b) of one PSP pixel, channels widened by repeating their bits."""
    def widen(c, bits):
        return ((c << bits) | c) >> (2 * bits - 8)
    if fmt == 0:
        return widen(v & 31, 5), widen((v >> 5) & 63, 6), widen((v >> 11) & 31, 5)
    if fmt == 1:
        return widen(v & 31, 5), widen((v >> 5) & 31, 5), widen((v >> 10) & 31, 5)
    if fmt == 2:
        return (v & 15) * 17, ((v >> 4) & 15) * 17, ((v >> 8) & 15) * 17
    return v & 255, (v >> 8) & 255, (v >> 16) & 255


def read_xwd(data):
    fields = struct.unpack(">25I", data[:100])
    header_size, version = fields[0], fields[1]
    if version != 7:
        raise SystemExit("unexpected xwd version %d" % version)
    width, height = fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    ncolors = fields[19]
    if bits_per_pixel not in (24, 32):
        raise SystemExit("expected 24 or 32 bits per pixel, got %d" % bits_per_pixel)
    step = bits_per_pixel // 8
    offset = header_size + ncolors * 12
    order = "little" if byte_order == 0 else "big"

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    for y in range(height):
        start = offset + y * bytes_per_line
        line = data[start:start + width * step]
        words = [int.from_bytes(line[i:i + step], order) for i in range(0, width * step, step)]
        rows.append([((w & red_mask) >> rs, (w & green_mask) >> gs, (w & blue_mask) >> bs) for w in words])
    return width, height, rows


def write_png(path, width, height, rows):
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def start_xvfb():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-br",
                               "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            byte = pipe.read(1)
            if not byte:
                server.kill()
                raise SystemExit("Xvfb did not report its display")
            number += byte
    return server, ":" + number.decode().strip()


def keysym(character):
    """The X keysym of a character: Latin-1 as itself, the rest as Unicode keysyms."""
    code = ord(character)
    return code if code < 0x100 else code | 0x01000000


def bind_keysyms(display, text):
    """Gives each character of text beyond ASCII a keycode of its own that held
    nothing, for good. Left to itself, xdotool binds a scratch keycode for
    such a character, sends it and unbinds it at once; a busy client that
    looks the key up after the unbinding sees nothing and loses the
    character."""
    wanted = sorted({keysym(c) for c in text if ord(c) > 0x7E})
    if not wanted:
        return
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    x11.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
    x11.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    x11.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise SystemExit("cannot open display %s" % display)
    try:
        low, high, per = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        x11.XDisplayKeycodes(connection, ctypes.byref(low), ctypes.byref(high))
        count = high.value - low.value + 1
        table = x11.XGetKeyboardMapping(connection, low.value, count, ctypes.byref(per))
        empty = [low.value + i for i in range(count)
                 if all(table[i * per.value + j] == 0 for j in range(per.value))]
        x11.XFree(table)
        if len(empty) < len(wanted):
            raise SystemExit("only %d free keycodes for %d characters" % (len(empty), len(wanted)))
        for keycode, symbol in zip(reversed(empty), wanted):
            both = (ctypes.c_ulong * 2)(symbol, symbol)  # shifted or not
            x11.XChangeKeyboardMapping(connection, keycode, 2, both, 1)
        x11.XSync(connection, 0)
    finally:
        x11.XCloseDisplay(connection)


def key_names(text):
    """xdotool key names that type text (after bind_keysyms)."""
    return ["space" if c == " " else c if c.isascii() and c.isalnum() else "U%04X" % ord(c) for c in text]


def type_into_window(display, text, window=None):
    """Types text and Enter into the game window as a player would, one key
    after the other."""
    env = dict(os.environ, DISPLAY=display, LC_ALL="C.UTF-8")
    if window is None:
        found = subprocess.run(["xdotool", "search", "--name", "Encore Port"], env=env, check=True,
                               stdout=subprocess.PIPE, timeout=30).stdout.split()
        if not found:
            raise SystemExit("typing: no game window")
        window = found[0]
    bind_keysyms(display, text)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True, timeout=30)
    subprocess.run(["xdotool", "key", "--delay", "30"] + key_names(text) + ["Return"], env=env, check=True,
                   timeout=120)


def screenshot(probe, display, arguments, png, typed=None):
    env = dict(os.environ, DISPLAY=display, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy")
    child = subprocess.Popen([probe] + arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    outcome = None
    try:
        line = child.stdout.readline().decode().strip()
        if line != "READY":
            raise SystemExit("%s: probe said %r" % (arguments, line))
        shot = subprocess.run(["xwd", "-root", "-silent", "-display", display], check=True,
                              stdout=subprocess.PIPE, timeout=30).stdout
        if typed is not None:
            type_into_window(display, typed)
            child.stdin.write(b"outcome\n")
            child.stdin.flush()
            outcome = child.stdout.readline().decode("utf-8").rstrip("\n")
    finally:
        child.stdin.close()
        child.wait(timeout=30)
    if child.returncode != 0:
        raise SystemExit("%s: probe exited with %d (%r)" % (arguments, child.returncode, outcome))
    width, height, rows = read_xwd(shot)
    write_png(png, width, height, rows)
    return width, height, rows, outcome


def check_dialog(probe, display, out_dir):
    """The dialog panel sits centred over the frame, the frame-rate box in the corner."""
    width, height, rows, outcome = screenshot(probe, display, ["3", "dialog"],
                                              os.path.join(out_dir, "native_window_dialog.png"),
                                              typed="A\u00f1o \u00f1and\u00fa")
    left, top = (width - 960) // 2, (height - 544) // 2
    face = rows[top + 272 + 60][left + 480 - 200]
    if face != (0xF0, 0xF0, 0xF0):
        raise SystemExit("dialog: no dialog face at the centre, got %s" % (face,))
    box = rows[top + 17][left + 17]
    if box != (0, 0, 0):
        raise SystemExit("dialog: no frame-rate box, got %s" % (box,))
    print("dialog: panel and frame-rate box shown")
    # Typing replaces the selected initial text and stops at 8 units.
    want = "OUTCOME accepted=1 text=A\u00f1o \u00f1and"
    if outcome != want:
        raise SystemExit("dialog: typed text gave %r, expected %r" % (outcome, want))
    print("dialog: typed text accepted as %r" % outcome)


def check_format(probe, display, fmt, out_dir):
    width, height, rows, _ = screenshot(probe, display, [str(fmt)],
                                     os.path.join(out_dir, "native_window_format%d.png" % fmt))
    xs = [x for y in range(0, height, 4) for x in range(width) if rows[y][x] != (0, 0, 0)]
    ys = [y for y in range(height) if any(p != (0, 0, 0) for p in rows[y][::4])]
    if not xs or not ys:
        raise SystemExit("format %d: nothing on the screen" % fmt)
    left, top = min(xs), min(ys)
    client_w, client_h = max(xs) - left + 1, max(ys) - top + 1
    if (client_w, client_h) != (960, 544):
        raise SystemExit("format %d: client area %dx%d at (%d, %d), expected 960x544" %
                         (fmt, client_w, client_h, left, top))
    bad = 0
    for by in range(17):
        for bx in range(30):
            want = expected_rgb(pattern_value(bx, by, fmt), fmt)
            # The centre of the block, scaled twice.
            got = rows[top + (by * 16 + 8) * 2][left + (bx * 16 + 8) * 2]
            if got != want:
                bad += 1
                if bad <= 5:
                    print("format %d block (%d, %d): got %s want %s" % (fmt, bx, by, got, want))
    if bad:
        raise SystemExit("format %d: %d of 510 blocks differ" % (fmt, bad))
    print("format %d: 510 blocks match at (%d, %d)" % (fmt, left, top))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    server, display = start_xvfb()
    try:
        for fmt in range(4):
            check_format(args.probe, display, fmt, args.out)
        check_dialog(args.probe, display, args.out)
    finally:
        server.terminate()
        server.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
