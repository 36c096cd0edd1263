#!/usr/bin/env python3
"""The settings menu over the real game window, under an X server of the test's own.

Starts Xvfb (-displayfd), runs settings_menu_probe with the X11 video driver
on a fresh content root, opens the menu with F1 (xdotool, as a player), walks
the four sections with Page Down, changes the volume, captures a key for
cross, opens and closes it with Start + Select on a virtual pad, and after each step dumps the screen with xwd and checks the layout
at points well inside its panels: the background, the top bar, the current
section's marks, the selected row and its marker, the art panel and the
length of the notice in the status line. Every screenshot is kept as a PNG
in --out. Then Escape closes the menu (the game picture is back), and a
fresh start of the probe reads the settings and bindings the menu wrote.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_window_screenshot import read_xwd, start_xvfb, write_png  # noqa: E402

BACKGROUND = (7, 13, 20)
TOP_BAR = (57, 222, 201)
SECTION_BAR = (57, 240, 218)
SECTION_TAB = (24, 57, 63)
ROW = (16, 29, 40)
CURRENT_ROW = (28, 52, 63)
ROW_MARKER = (239, 76, 166)
ART_PANEL = (13, 25, 34)
STATUS_INK = (85, 231, 211)
GAME_GREY = (128, 128, 128)


class Menu:
    def __init__(self, probe, display, root, out):
        self.display = display
        self.out = out
        self.env = dict(os.environ, DISPLAY=display, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy")
        self.child = subprocess.Popen([probe, "run", root], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      env=self.env)
        line = self.child.stdout.readline().decode().strip()
        if line != "READY":
            raise SystemExit("probe said %r" % line)
        found = self.xdotool("search", "--name", "Encore Port").split()
        if not found:
            raise SystemExit("no game window")
        self.window = found[0].decode()
        self.xdotool("windowfocus", "--sync", self.window)

    def xdotool(self, *arguments):
        return subprocess.run(["xdotool"] + list(arguments), env=self.env, check=True, stdout=subprocess.PIPE,
                              timeout=30).stdout

    def keys(self, *names):
        for name in names:
            self.xdotool("key", name)
            time.sleep(0.15)
        time.sleep(0.4)

    def shot(self, name):
        data = subprocess.run(["xwd", "-root", "-silent", "-display", self.display], check=True,
                              stdout=subprocess.PIPE, timeout=30).stdout
        width, height, rows = read_xwd(data)
        write_png(os.path.join(self.out, name + ".png"), width, height, rows)
        xs = [x for y in range(0, height, 8) for x in range(width) if rows[y][x] != (0, 0, 0)]
        ys = [y for y in range(height) if any(p != (0, 0, 0) for p in rows[y][::8])]
        if not xs or not ys:
            raise SystemExit("%s: nothing on the screen" % name)
        return Layout(name, rows, min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)

    def command(self, text):
        self.child.stdin.write((text + "\n").encode())
        self.child.stdin.flush()
        answer = self.child.stdout.readline().decode().strip()
        if answer != "OK":
            raise SystemExit("%s: probe said %r" % (text, answer))
        time.sleep(0.3)

    def close(self):
        self.child.stdin.close()
        self.child.wait(timeout=30)
        if self.child.returncode != 0:
            raise SystemExit("probe exited with %d" % self.child.returncode)


class Layout:
    """A screenshot seen through the menu's logical 1280 x 720 space."""

    def __init__(self, name, rows, left, top, width, height):
        self.name, self.rows, self.left, self.top = name, rows, left, top
        self.width, self.height = width, height
        self.k = min(height / 720.0, width / 1280.0)
        self.ox = int((width - 1280 * self.k) * 0.5)
        self.oy = int((height - 720 * self.k) * 0.5)

    def at(self, x, y):
        return self.rows[self.top + self.oy + round(y * self.k)][self.left + self.ox + round(x * self.k)]

    def expect(self, what, x, y, colour):
        got = self.at(x, y)
        if got != colour:
            raise SystemExit("%s: %s at (%d, %d) is %s, expected %s" % (self.name, what, x, y, got, colour))

    def menu(self, section, row):
        if (self.width, self.height) != (960, 544):
            raise SystemExit("%s: client area %dx%d, expected 960x544" % (self.name, self.width, self.height))
        self.expect("background", 640, 80, BACKGROUND)
        self.expect("top bar", 640, 2, TOP_BAR)
        self.expect("art panel", 1245, 625, ART_PANEL)
        for i in range(4):
            y = 217 + 76 * i
            self.expect("section %d tab" % i, 24, y - 35, SECTION_BAR if i == section else (13, 24, 33))
            if i == section:
                self.expect("section %d tab fill" % i, 180, y - 10, SECTION_TAB)
        for j in range((6, 6, 9, 2)[section]):
            y = 186 + 49 * j
            self.expect("row %d" % j, 926, y - 6, CURRENT_ROW if j == row else ROW)
            self.expect("row %d marker" % j, 223, y - 22, ROW_MARKER if j == row else ROW)
        print("%s: section %d, row %d, panels in place" % (self.name, section, row))

    def status_end(self):
        """Logical x of the status line's rightmost ink, 0 when empty."""
        last = 0
        for y in range(672, 686):
            for x in range(25, 1250, 2):
                if self.at(x, y) == STATUS_INK:
                    last = max(last, x)
        return last


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    root = os.path.join(args.out, "root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "config"))
    server, display = start_xvfb()
    try:
        menu = Menu(args.probe, display, root, args.out)
        try:
            game = menu.shot("settings_menu_closed")
            if game.rows[game.top + 272][game.left + 480] != GAME_GREY:
                raise SystemExit("closed: the game picture is not shown")
            menu.keys("F1")
            first = menu.shot("settings_menu_graficos")
            first.menu(0, 0)
            # Placed by the menu: the preferred size centred in the screen's work area.
            if (first.left, first.top) != ((1280 - 960) // 2, (1024 - 544) // 2):
                raise SystemExit("graficos: window at (%d, %d), expected centred" % (first.left, first.top))
            # The key help fills the status line until a notice replaces it.
            help_end = first.status_end()
            if help_end < 600:
                raise SystemExit("graficos: key help ends at %d" % help_end)
            menu.keys("Next", "Left")
            sound = menu.shot("settings_menu_som")
            sound.menu(1, 0)
            notice_end = sound.status_end()
            if not 150 < notice_end < help_end - 250:
                raise SystemExit("som: the saved notice ends at %d" % notice_end)
            print("som: notice shown (ends at %d, key help at %d)" % (notice_end, help_end))
            menu.keys("Next", "Down", "Down", "Return", "k")
            controls = menu.shot("settings_menu_controles")
            controls.menu(2, 2)
            bound_end = controls.status_end()
            print("controles: binding notice shown (ends at %d)" % bound_end)
            if not notice_end + 50 < bound_end < help_end - 100:
                raise SystemExit("controles: the binding notice ends at %d" % bound_end)
            menu.keys("Next")
            menu.shot("settings_menu_sistema").menu(3, 0)
            menu.keys("Escape")
            back = menu.shot("settings_menu_back")
            if back.rows[back.top + 272][back.left + 480] != GAME_GREY:
                raise SystemExit("escape: the game picture is not back")
            print("escape: the game picture is back")
            # Start and Select held together on a pad open the menu once.
            menu.command("pad down")
            menu.shot("settings_menu_pad").menu(3, 0)
            menu.command("pad up")
            menu.command("pad down")
            menu.command("pad up")
            closed = menu.shot("settings_menu_pad_closed")
            if closed.rows[closed.top + 272][closed.left + 480] != GAME_GREY:
                raise SystemExit("pad: the second Start + Select did not close the menu")
            print("pad: Start + Select opened the menu and closed it again")
            # F8: the online dialog over the game, its status without a handler.
            menu.keys("F8")
            online = menu.shot("online_dialog")
            left, top = online.left + (960 - 560) // 2, online.top + (544 - 430) // 2
            for what, x, y, want in (("caption", 60, 3, (0x2B, 0x57, 0x9A)), ("face", 280, 420, (0xF0, 0xF0, 0xF0)),
                                     ("game", -20, 200, GAME_GREY)):
                got = online.rows[top + y][left + x]
                if got != want:
                    raise SystemExit("online: %s at (%d, %d) is %s, expected %s" % (what, x, y, got, want))
            ink = [x for x in range(12, 548) for y in range(26 + 182, 26 + 200) if online.rows[top + y][left + x] == (0, 0, 0)]
            if not ink:
                raise SystemExit("online: no status text")
            print("online: dialog over the game with its status line")
        finally:
            menu.close()
    finally:
        server.terminate()
        server.wait(timeout=30)
    env = dict(os.environ, SDL_VIDEODRIVER="offscreen", SDL_AUDIODRIVER="dummy")
    fresh = subprocess.run([args.probe, "check", root], env=env, check=True, stdout=subprocess.PIPE,
                           timeout=60).stdout.decode()
    if fresh != "volume=95\nwindow_size=0\ncross=K\n":
        raise SystemExit("fresh start read %r" % fresh)
    print("fresh start: volume 95 and cross on K, as the menu wrote them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
