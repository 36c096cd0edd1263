#!/usr/bin/env python3
"""The game window and the utility dialogs end to end, under an X server of
the test's own.

Runs a game host built around the window-and-dialogs guest program
(guest/window_dialogs.c) with --bootstrap --window on a copy of its content
root, with SCRN0001.BMP and SCRN0003.BMP already in the screenshot folder.
The test and the guest meet on conditions, never on fixed sleeps:
- for each pixel format the guest shows its pattern and then polls for
  ms0:/SYNC/FORMATn; the test waits for the first such poll in the
  interactive log, screenshots the real window (xwd) until the pattern is
  there at the centre of every block the frame-rate box leaves free (or a
  generous deadline passes), keeps the image, and creates the file;
- for the on-screen keyboard the test waits for "OskInitStart" and for the
  dialog's face on the screen, then types the text with xdotool and Enter.
After the exit-game request it checks the exit code, the log lines, the two
screenshots written into the gaps (every pixel the last pattern), the old
screenshots untouched, the typed text the guest wrote as UTF-16 and the
savedata container of the slot. Screenshots, the log and the written
bitmaps are kept in --out.
"""
import argparse
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import native_window_screenshot as shots  # noqa: E402  (the shared X11 helpers)

DEADLINE_S = 180.0
TYPED = "A\u00f1o \u00f1and\u00fa \u30cb\u30c3\u30af"
OLD_SCREENSHOTS = {"SCRN0001.BMP": b"old screenshot 1", "SCRN0003.BMP": b"old screenshot 3"}
CONTAINER = "userdata/ms0/PSP/SAVEDATA/ORVTEST00SLOT01/DATA.BIN.orvpc"


class Failure(Exception):
    pass


class Run:
    """The game host under the test's X server, and its interactive log."""

    def __init__(self, host, root, display, out):
        self.root = root
        self.display = display
        self.out = out
        self.env = dict(os.environ, DISPLAY=display, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy",
                        ENCORE_HIDE_LOG="1")
        for name in ("ORV_INPUT_OFFSET_MS", "ENCORE_DIAGNOSTIC_AUTOPLAY"):
            self.env.pop(name, None)
        self.stdout = open(os.path.join(out, "host_stdout.txt"), "wb")
        self.stderr = open(os.path.join(out, "host_stderr.txt"), "wb")
        self.child = subprocess.Popen([host, "--root", root, "--bootstrap", "--window"], cwd=os.path.dirname(root),
                                      stdout=self.stdout, stderr=self.stderr, env=self.env)
        self.lines = []
        self.partial = b""
        self.log = None
        self.window = None

    def read_log(self):
        if self.log is None:
            found = glob.glob(os.path.join(self.root, "analysis", "native_interactive_*.log"))
            if not found:
                return
            self.log = open(found[0], "rb")
        data = self.partial + self.log.read()
        *complete, self.partial = data.split(b"\n")
        self.lines.extend(line.decode("utf-8", "replace") for line in complete)

    def wait_for(self, what, ready, deadline=DEADLINE_S):
        """Polls ready() until it gives something other than None."""
        until = time.monotonic() + deadline
        while True:
            self.read_log()
            found = ready()
            if found is not None:
                return found
            if self.child.poll() is not None:
                raise Failure("the host ended (exit %d) while waiting for %s" % (self.child.returncode, what))
            if time.monotonic() > until:
                raise Failure("no %s within %d s" % (what, deadline))
            time.sleep(0.05)

    def wait_line(self, prefix):
        return self.wait_for("log line %r" % prefix,
                             lambda: next((line for line in self.lines if line.startswith(prefix)), None))

    def game_window(self):
        if self.window is None:
            def search():
                done = subprocess.run(["xdotool", "search", "--name", "^Encore Port 0\\.0\\.0-boot"], env=self.env,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
                ids = done.stdout.split()
                return ids[0].decode() if ids else None
            self.window = self.wait_for("game window", search)
        return self.window

    def screenshot(self):
        done = subprocess.run(["xwd", "-id", self.game_window(), "-silent", "-display", self.display],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if done.returncode != 0:
            return None
        return shots.read_xwd(done.stdout)

    def wait_screen(self, what, png, verdict):
        """Screenshots until verdict(width, height, rows) gives None (the
        expected picture); keeps the last image and raises with the last
        verdict when the deadline passes."""
        last = ["no screenshot"]
        shot = [None]

        def ready():
            taken = self.screenshot()
            if taken is None:
                return None
            shot[0] = taken
            problem = verdict(*taken)
            if problem is None:
                return True
            last[0] = problem
            return None
        try:
            self.wait_for(what, ready)
        except Failure as failure:
            raise Failure("%s (last: %s)" % (failure, last[0]))
        finally:
            if shot[0] is not None:
                shots.write_png(os.path.join(self.out, png), *shot[0])

    def close(self):
        if self.child.poll() is None:
            self.child.kill()
            self.child.wait(timeout=30)
        self.stdout.close()
        self.stderr.close()
        if self.log is not None:
            self.log.close()


def frame_layout(width, height):
    """The frame's place at the default preferences (PSP aspect, sharp
    scaling): scaled by the smaller ratio, centred."""
    scale = min(height / 272, width / 480)
    dw, dh = int(480 * scale), int(272 * scale)
    return (width - dw) // 2, (height - dh) // 2, scale


def fps_box(width, height):
    """The frame-rate box (shown by default) as left, top, right, bottom."""
    u = max(min(height / 272, width / 480), 1)
    margin = int(8 * u) if int(8 * u) >= 5 else 4
    spacing = int(6 * u) if int(6 * u) >= 5 else 4
    font = min(int(11 * u), height // 18)
    font = font if font >= 12 else 11
    return margin, margin, margin + min(width - 2 * margin, int(122 * u)), margin + spacing + font


def pattern_verdict(fmt):
    def verdict(width, height, rows):
        left, top, scale = frame_layout(width, height)
        box = fps_box(width, height)
        bad, compared, example = 0, 0, None
        for by in range(17):
            for bx in range(30):
                x = left + int((bx * 16 + 8) * scale)
                y = top + int((by * 16 + 8) * scale)
                if box[0] <= x < box[2] and box[1] <= y < box[3]:
                    continue
                compared += 1
                want = shots.expected_rgb(shots.pattern_value(bx, by, fmt), fmt)
                if rows[y][x] != want:
                    bad += 1
                    example = example or "block (%d, %d) %s, expected %s" % (bx, by, rows[y][x], want)
        if bad:
            return "%d of %d blocks differ in a %dx%d window, e.g. %s" % (bad, compared, width, height, example)
        if rows[box[1] + 1][box[0] + 1] != (0, 0, 0):
            return "no frame-rate box at (%d, %d)" % (box[0] + 1, box[1] + 1)
        print("format %d: %d blocks match in the %dx%d window" % (fmt, compared, width, height))
        return None
    return verdict


def dialog_verdict(width, height, rows):
    # A point of the panel's face, clear of its controls (the panel is centred).
    x, y = width // 2 - 200, height // 2 + 60
    if rows[y][x] != (0xF0, 0xF0, 0xF0):
        return "no dialog face at (%d, %d): %s" % (x, y, rows[y][x])
    return None


def read_bmp(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM":
        raise Failure("%s is not a bitmap" % path)
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    if bits != 32 or height >= 0:
        raise Failure("%s: expected a 32-bit top-down bitmap, got %d bits, height %d" % (path, bits, height))
    return width, -height, data[offset:]


def check_screenshot(path, fmt):
    width, height, pixels = read_bmp(path)
    if (width, height) != (480, 272):
        raise Failure("%s is %dx%d" % (path, width, height))
    for y in range(height):
        for x in range(width):
            want = shots.expected_rgb(shots.pattern_value(x // 16, y // 16, fmt), fmt)
            b, g, r = pixels[(y * width + x) * 4:(y * width + x) * 4 + 3]
            if (r, g, b) != want:
                raise Failure("%s pixel (%d, %d) is %s, expected %s" % (path, x, y, (r, g, b), want))


def drive(run):
    for fmt in range(4):
        run.wait_line("HLE: IoGetstat path=ms0:/SYNC/FORMAT%d " % fmt)
        run.wait_screen("format %d in the window" % fmt, "window_format%d.png" % fmt, pattern_verdict(fmt))
        sync = os.path.join(run.root, "userdata", "ms0", "SYNC")
        os.makedirs(sync, exist_ok=True)
        open(os.path.join(sync, "FORMAT%d" % fmt), "wb").close()
    run.wait_line("HLE: OskInitStart params=")
    run.wait_screen("the text input dialog", "window_keyboard.png", dialog_verdict)
    print("keyboard: the dialog is shown")
    shots.type_into_window(run.display, TYPED, run.game_window())
    run.wait_for("the end of the run", run.child.poll, deadline=DEADLINE_S)
    run.read_log()


def check_results(run):
    if run.child.returncode != 2:
        raise Failure("the host exited with %d, expected 2" % run.child.returncode)
    verdicts = [line for line in run.lines if line.startswith("HLE: ThreadReturned uid=2 ")]
    # On a failure the guest's verdict names the check, then its observed and expected values.
    if verdicts != ["HLE: ThreadReturned uid=2 status=0x0000600D"]:
        raise Failure("the guest's verdict: %r" % verdicts)
    if "worker_stop=ENCORE requested ExitGame" not in run.lines:
        raise Failure("the run did not end with the exit-game request")

    folder = os.path.join(run.root, "userdata", "ms0", "PICTURE", "ULXX00000")
    if sorted(os.listdir(folder)) != ["SCRN0001.BMP", "SCRN0002.BMP", "SCRN0003.BMP", "SCRN0004.BMP"]:
        raise Failure("the screenshot folder holds %s" % sorted(os.listdir(folder)))
    for name, old in OLD_SCREENSHOTS.items():
        with open(os.path.join(folder, name), "rb") as f:
            if f.read() != old:
                raise Failure("%s was overwritten" % name)
    for name in ("SCRN0002.BMP", "SCRN0004.BMP"):
        if "HLE: ScreenshotUpdate saved=" + os.path.join(folder, name) not in run.lines:
            raise Failure("no log line of %s" % name)
        check_screenshot(os.path.join(folder, name), 3)
    print("screenshots: SCRN0002.BMP and SCRN0004.BMP hold the last frame, the old ones are untouched")

    with open(os.path.join(run.root, "userdata", "ms0", "OSK.TXT"), "rb") as f:
        typed = f.read()
    if typed != TYPED.encode("utf-16-le"):
        raise Failure("OSK.TXT holds %r, expected %r" % (typed.decode("utf-16-le", "replace"), TYPED))
    if "HLE: OskUpdate finished accepted=1 chars=%d" % (len(typed) // 2) not in run.lines:
        raise Failure("no log line of the accepted text")
    print("keyboard: the guest got %r" % TYPED)

    updates = [line for line in run.lines if line.startswith("HLE: SavedataUpdate ")]
    if updates != ["HLE: SavedataUpdate result=0x00000000 request_result=0x00000000"] * 2:
        raise Failure("savedata updates: %r" % updates)
    slot = os.path.dirname(os.path.join(run.root, CONTAINER))
    if sorted(os.listdir(slot)) != [os.path.basename(CONTAINER)]:
        raise Failure("the savedata slot holds %s" % sorted(os.listdir(slot)))
    print("savedata: the slot was saved to %s and loaded back" % CONTAINER)


def keep_outputs(root, out):
    """The interactive log and the files the guest wrote, beside the screenshots."""
    written = glob.glob(os.path.join(root, "analysis", "native_interactive_*.log"))
    written += glob.glob(os.path.join(root, "userdata", "ms0", "PICTURE", "ULXX00000", "SCRN000[24].BMP"))
    written += glob.glob(os.path.join(root, "userdata", "ms0", "OSK.TXT"))
    for path in written:
        shutil.copy(path, out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(os.path.realpath(scratch), "root")
        shutil.copytree(args.root, root, ignore=shutil.ignore_patterns("native_interactive_*", "ultimo_fallo.txt"))
        folder = os.path.join(root, "userdata", "ms0", "PICTURE", "ULXX00000")
        os.makedirs(folder)
        for name, old in OLD_SCREENSHOTS.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(old)
        server, display = shots.start_xvfb()
        run = None
        try:
            run = Run(os.path.abspath(args.host), root, display, args.out)
            drive(run)
            check_results(run)
        except Failure as failure:
            print("FAILED: %s" % failure)
            return 1
        finally:
            if run is not None:
                run.close()
            keep_outputs(root, args.out)
            server.terminate()
            server.wait(timeout=30)
    print("the window and the dialogs passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
