#!/usr/bin/env python3
"""The bundled sample's frame in encore_boot.

capture: runs encore_boot --bootstrap --capture-frame on a copy of the content
root and compares the BMP with the conversion of the sample's pattern (four
coloured quarters inside a 4-pixel white frame, 32-bit pixels): every pixel
outside the frame-rate box of the capture overlay must match exactly.

x11: runs it with --show-test-window and a hold under an X server of the
test's own, takes a screenshot of the screen while the window holds the last
frame and compares it at the centres of the quarters and on the frame's white
border (the frame is scaled twice into the centred 960 x 544 window).
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import native_window_screenshot as shots  # noqa: E402

WIDTH, HEIGHT = 480, 272
OVERLAY = (8, 8, 160, 34)  # left, top, right, bottom (exclusive) of the capture's frame-rate box


def pattern_rgb(x, y):
    """(r, g, b) of the sample's frame at (x, y)."""
    if x < 4 or y < 4 or x >= WIDTH - 4 or y >= HEIGHT - 4:
        return 0xFF, 0xFF, 0xFF
    if y < HEIGHT // 2:
        return (0xE0, 0x20, 0x20) if x < WIDTH // 2 else (0x20, 0xC0, 0x20)
    return (0x20, 0x20, 0xE0) if x < WIDTH // 2 else (0xE0, 0xE0, 0x20)


def run_host(host, root, extra, env=None):
    return subprocess.run([host, "--root", root, "--bootstrap"] + extra, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120, env=env)


def check_capture(host, root):
    with tempfile.TemporaryDirectory() as work:
        copy = os.path.join(work, "root")
        shutil.copytree(root, copy, symlinks=True)
        bmp = os.path.join(work, "frame.bmp")
        done = run_host(host, copy, ["--capture-frame", bmp])
        if done.returncode != 2:
            raise SystemExit("exit code %d\n%s%s" % (done.returncode, done.stdout.decode(), done.stderr.decode()))
        if ("frame_capture=" + bmp) not in done.stdout.decode().splitlines():
            raise SystemExit("no frame_capture line")
        data = open(bmp, "rb").read()
    if len(data) != 522294 or data[:2] != b"BM":
        raise SystemExit("BMP of %d bytes" % len(data))
    width, height = struct.unpack("<ii", data[18:26])
    if (width, height) != (WIDTH, -HEIGHT):
        raise SystemExit("BMP size %d x %d" % (width, height))
    bad = 0
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if OVERLAY[0] <= x < OVERLAY[2] and OVERLAY[1] <= y < OVERLAY[3]:
                continue
            at = 54 + (y * WIDTH + x) * 4
            r, g, b = pattern_rgb(x, y)
            if data[at:at + 4] != bytes((b, g, r, 0xFF)):
                bad += 1
                if bad <= 5:
                    print("pixel (%d, %d): %s" % (x, y, data[at:at + 4].hex()))
    if bad:
        raise SystemExit("%d pixels differ" % bad)
    print("capture: every pixel outside the overlay matches")


def check_x11(host, root, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    server, display = shots.start_xvfb()
    try:
        with tempfile.TemporaryDirectory() as work:
            copy = os.path.join(work, "root")
            shutil.copytree(root, copy, symlinks=True)
            env = dict(os.environ, DISPLAY=display, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy")
            child = subprocess.Popen([host, "--root", copy, "--bootstrap", "--show-test-window", "--hold-on-stop",
                                      "4000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            try:
                for line in child.stdout:
                    if line.startswith(b"diagnostic_hold_ms="):
                        break
                else:
                    raise SystemExit("no hold")
                shot = subprocess.run(["xwd", "-root", "-silent", "-display", display], check=True,
                                      stdout=subprocess.PIPE, timeout=30).stdout
                child.stdout.read()
            finally:
                child.wait(timeout=60)
            if child.returncode != 2:
                raise SystemExit("exit code %d: %s" % (child.returncode, child.stderr.read().decode()))
    finally:
        server.terminate()
        server.wait(timeout=30)
    width, height, rows = shots.read_xwd(shot)
    shots.write_png(os.path.join(out_dir, "display_sample.png"), width, height, rows)
    left, top = (width - 2 * WIDTH) // 2, (height - 2 * HEIGHT) // 2
    points = [(120, 68), (360, 68), (120, 204), (360, 204), (240, 1), (1, 136), (478, 136), (240, 270)]
    bad = 0
    for x, y in points:
        got = rows[top + 2 * y + 1][left + 2 * x + 1]
        if got != pattern_rgb(x, y):
            bad += 1
            print("frame (%d, %d): got %s want %s" % (x, y, got, pattern_rgb(x, y)))
    if bad:
        raise SystemExit("%d of %d layout points differ" % (bad, len(points)))
    print("x11: the window shows the sample's frame at %d layout points" % len(points))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["capture", "x11"])
    parser.add_argument("--host", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--out", default=".")
    args = parser.parse_args()
    if args.mode == "capture":
        check_capture(args.host, args.root)
    else:
        check_x11(args.host, args.root, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
