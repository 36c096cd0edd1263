"""The launcher as a player meets it, in a real X server (Xvfb, started here
with -displayfd so parallel runs never share a display): the file chooser is
driven with xdotool, the progress window is read from its pixels, close
requests are sent as a window manager would (WM_DELETE_WINDOW), and a
screenshot of each state is kept in $LAUNCHER_SCREENSHOTS.

Each test makes its own project root: the real preparation script behind a
gate that holds it at 37 % and again before its READY line until the test
opens the gate, and a stand-in game host that records how it was started.
"""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import iso_writer  # noqa: E402
import test_prepare_launch as fixtures  # noqa: E402

LAUNCHER = os.environ.get("LAUNCHER_BIN", "")
SHOTS = os.environ.get("LAUNCHER_SCREENSHOTS", os.path.join(tempfile.gettempdir(), "launcher_screenshots"))
LIMIT_S = 60  # bound of every wait for a state of the program

FILL = (57, 222, 201)
TRACK = (25, 49, 56)
TIP = (196, 255, 247)

GATE = r'''
import os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))

def gate(name):
    for _ in range(6000):
        if os.path.exists(name):
            return
        time.sleep(0.02)
    sys.exit(5)

print("PROGRESS|37|Copiando dados de teste", flush=True)
gate("go")
real = subprocess.Popen([sys.executable, "-u", os.path.join(here, "real_prepare_launch.py"), sys.argv[1]],
                        stdout=subprocess.PIPE)
for line in real.stdout:
    if line.startswith(b"READY|"):
        gate("go2")
    sys.stdout.buffer.write(line)
    sys.stdout.flush()
sys.exit(real.wait())
'''

HOST = r'''#!/usr/bin/env python3
import os, sys
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "record.txt"), "w") as f:
    f.write("\n".join(sys.argv[1:]) + "\n")
    f.write("ENCORE_HIDE_LOG=" + os.environ.get("ENCORE_HIDE_LOG", "<unset>") + "\n")
exit_file = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_code.txt")
sys.exit(int(open(exit_file).read()) if os.path.exists(exit_file) else 2)
'''


def wait_for(condition, what):
    deadline = time.monotonic() + LIMIT_S
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def parse_ppm(data):
    """Width, height and RGB bytes of a binary PPM (comments allowed)."""
    tokens = []
    at = 0
    while len(tokens) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        tokens.append(data[start:at])
    if tokens[0] != b"P6" or tokens[3] != b"255":
        raise AssertionError("unexpected picture format")
    return int(tokens[1]), int(tokens[2]), data[at + 1:]


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


class Desktop(unittest.TestCase):
    def setUp(self):
        if not LAUNCHER or not os.path.exists(LAUNCHER):
            self.fail("LAUNCHER_BIN names no launcher program")
        self.sandbox = tempfile.mkdtemp(prefix="launcher_window_")
        self.addCleanup(shutil.rmtree, self.sandbox, True)
        os.makedirs(SHOTS, exist_ok=True)
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp"], pass_fds=[write_end], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        self.addCleanup(self.stop, self.xvfb)
        self.assertTrue(number.isdigit(), "Xvfb gave no display")
        self.display = ":" + number
        home = os.path.join(self.sandbox, "home")
        os.mkdir(home)
        self.env = dict(os.environ, DISPLAY=self.display, GDK_BACKEND="x11", GTK_CSD="0", NO_AT_BRIDGE="1",
                        LC_ALL="C.UTF-8", HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local"), GSETTINGS_BACKEND="memory")
        self.env.pop("ENCORE_HIDE_LOG", None)
        self.processes = []
        self.root = self.make_root("project")

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.kill()
        process.wait()

    def make_root(self, name, gated=True):
        root = os.path.join(self.sandbox, name)
        for folder in ("tools", "config", "build/encore"):
            os.makedirs(os.path.join(root, folder))
        script = os.path.join(REPO, "tools", "prepare_launch.py")
        if gated:
            shutil.copy(script, os.path.join(root, "tools", "real_prepare_launch.py"))
            with open(os.path.join(root, "tools", "prepare_launch.py"), "w") as f:
                f.write(GATE)
        else:
            shutil.copy(script, os.path.join(root, "tools", "prepare_launch.py"))
        with open(os.path.join(root, "config", "controls.ini"), "w") as f:
            f.write("[keys]\n")
        with open(os.path.join(root, "config", "settings.ini"), "w") as f:
            f.write("language=ja\n")
        host = os.path.join(root, "build", "encore", "encore_boot")
        with open(host, "w") as f:
            f.write(HOST)
        os.chmod(host, 0o755)
        return root

    def start(self, *args):
        process = subprocess.Popen([LAUNCHER] + list(args), env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.processes.append(process)
        self.addCleanup(self.stop, process)
        return process

    def x(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=LIMIT_S).stdout.decode().split()

    def window(self, name):
        """The visible window whose title matches name (a regular expression)."""
        return wait_for(lambda: (self.x("search", "--onlyvisible", "--name", name) or [None])[-1], name)

    def gone(self, name):
        wait_for(lambda: not self.x("search", "--onlyvisible", "--name", name), "the end of " + name)

    def capture(self, window="root"):
        """The picture of a window (or the screen) as rows of RGB triples."""
        source = ["xwd", "-silent"] + (["-root"] if window == "root" else ["-id", window])
        xwd = subprocess.run(source, env=self.env, stdout=subprocess.PIPE, check=True, timeout=LIMIT_S).stdout
        ppm = subprocess.run(["convert", "xwd:-", "ppm:-"], input=xwd, stdout=subprocess.PIPE, check=True,
                             timeout=LIMIT_S).stdout
        width, height, data = parse_ppm(ppm)
        return width, height, data, xwd

    def pixel(self, picture, x, y):
        width, _, data, _ = picture
        at = 3 * (y * width + x)
        return tuple(data[at:at + 3])

    def shot(self, name, window="root"):
        picture = self.capture(window)
        subprocess.run(["convert", "xwd:-", os.path.join(SHOTS, name + ".png")], input=picture[3], check=True,
                       timeout=LIMIT_S)
        return picture

    def drawn(self, window):
        """Waits until a newly mapped window has painted itself (no longer
        all black, as a fresh X window is)."""
        def painted():
            width, height, data, _ = self.capture(window)
            return any(data[3 * (y * width + x)] for y in range(0, height, 7) for x in range(0, width, 7))
        wait_for(painted, "window {} to be painted".format(window))
        return window

    def keys(self, window, *keys):
        self.x("windowfocus", "--sync", window)
        self.x("key", *keys)

    def choose(self, path):
        chooser = self.drawn(self.window("^Selecione a ISO de Zephine Tavi: Project ENCORE \\(PSP\\)$"))
        self.shot(self.id().split(".")[-1] + "-1-chooser")
        # Keys typed before the location entry has opened go elsewhere, and
        # the entry may take a Return for its completion: each attempt opens
        # the entry, replaces its text and presses Return until the chooser
        # is gone.
        for attempt in range(5):
            self.x("windowfocus", "--sync", chooser)
            self.x("key", "ctrl+l")
            time.sleep(0.2 * (attempt + 1))
            self.x("key", "ctrl+a")
            self.x("type", "--delay", "5", path)
            for _ in range(3):
                self.x("key", "Return")
                for _ in range(40):
                    if not self.x("search", "--onlyvisible", "--name", "^Selecione a ISO"):
                        return
                    time.sleep(0.05)
        raise AssertionError("the chooser did not take the path")

    def close_request(self, window):
        """WM_DELETE_WINDOW, as a window manager sends for the close button."""
        x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(self.display.encode())
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = int(window)
        event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
        x11.XFlush(display)
        x11.XCloseDisplay(display)

    def bar_at(self, window, percent):
        """Waits until the window shows the bar filled to percent."""
        end = 40 + percent * 596 // 100

        def shows():
            picture = self.capture(window)
            if picture[0] != 676 or picture[1] != 338:
                return None
            inside = self.pixel(picture, end - 4, 234) == FILL and self.pixel(picture, end - 1, 234) == TIP
            after = end >= 636 or self.pixel(picture, end + 2, 234) == TRACK
            return picture if inside and after else None

        return wait_for(shows, "the bar at {} %".format(percent))

    def exit_code(self, process):
        try:
            return process.wait(timeout=LIMIT_S)
        except subprocess.TimeoutExpired:
            raise AssertionError("the launcher did not end")

    def image(self, name="disc.iso", files=None):
        path = os.path.join(self.sandbox, name)
        iso_writer.write_iso(path, fixtures.as_tree(files or fixtures.disc_files()))
        return path

    def record(self, root=None):
        with open(os.path.join(root or self.root, "build", "encore", "record.txt")) as f:
            return f.read().splitlines()


class PicksPreparesAndStarts(Desktop):
    def test_whole_run(self):
        image = self.image()
        launcher = self.start("--root", self.root, "--no-log", "--diagnostic-ms", "1800000")
        self.choose(image)

        progress = self.window("^Project ENCORE - Carregando$")
        # Without a window manager the outer window is the client area, placed
        # where a 676 x 338 rectangle is centred on the 1280 x 800 screen.
        self.assertEqual(self.x("getwindowgeometry", "--shell", progress)[1:5],
                         ["X=302", "Y=231", "WIDTH=676", "HEIGHT=338"])
        picture = self.bar_at(progress, 37)
        self.assertEqual(self.pixel(picture, 0, 0), FILL)  # the top strip
        self.shot("test_whole_run-2-progress-37", progress)

        # The close button only brings up the wait box; the window stays.
        self.close_request(progress)
        box = self.drawn(self.window("^Project ENCORE$"))
        self.shot("test_whole_run-3-wait-box", box)
        self.keys(box, "Return")
        self.gone("^Project ENCORE$")
        self.assertEqual(self.x("search", "--onlyvisible", "--name", "^Project ENCORE - Carregando$"), [progress])

        open(os.path.join(self.root, "go"), "w").close()
        self.bar_at(progress, 100)
        self.shot("test_whole_run-4-progress-100", progress)
        open(os.path.join(self.root, "go2"), "w").close()

        self.assertEqual(self.exit_code(launcher), 0)
        game = os.path.join(self.root, "local", "game")
        self.assertEqual(self.record(), ["--root", game, "--settings-file",
                                         os.path.join(self.root, "config", "settings.ini"), "--language", "ja",
                                         "--window", "--cpu-renderer", "--max-runtime-ms", "900000",
                                         "ENCORE_HIDE_LOG=1"])
        self.assertTrue(os.path.isfile(os.path.join(game, "analysis", "extracted", "jp", *fixtures.MARKER.split("/"))))
        self.assertTrue(os.path.isfile(os.path.join(game, "config", "controls.ini")))
        with open(os.path.join(self.root, "local", "launcher.log")) as f:
            self.assertIn("READY|" + game + "|ja\n", f.read())


class ShowsFailures(Desktop):
    def test_damaged_image_shows_the_script_error(self):
        root = self.make_root("plain", gated=False)
        damaged = os.path.join(self.sandbox, "damaged.iso")
        with open(damaged, "wb") as f:
            f.write(b"\x00" * 64 * 2048)
        launcher = self.start("--root", root)
        self.choose(damaged)
        box = self.drawn(self.window("^Nao foi possivel iniciar Project ENCORE$"))
        self.shot("test_damaged_image_shows_the_script_error-2-failure-box", box)
        self.keys(box, "Return")
        self.assertEqual(self.exit_code(launcher), 1)
        self.assertFalse(os.path.exists(os.path.join(root, "build", "encore", "record.txt")))

    def test_game_host_failure_box(self):
        root = self.make_root("plain", gated=False)
        with open(os.path.join(root, "build", "encore", "exit_code.txt"), "w") as f:
            f.write("1")
        launcher = self.start("--root", root)
        self.choose(self.image())
        # The progress window closes when the host starts; the box comes once
        # the host has ended with 1.
        box = self.drawn(self.window("^Project ENCORE$"))
        self.assertTrue(os.path.exists(os.path.join(root, "build", "encore", "record.txt")))
        self.assertEqual(self.x("search", "--onlyvisible", "--name", "Carregando"), [])
        self.shot("test_game_host_failure_box-2-error-box", box)
        self.keys(box, "Return")
        self.assertEqual(self.exit_code(launcher), 0)

    def test_second_close_ends_a_hanging_preparation(self):
        launcher = self.start("--root", self.root)
        self.choose(self.image())
        progress = self.window("^Project ENCORE - Carregando$")
        self.bar_at(progress, 37)
        self.close_request(progress)
        self.keys(self.window("^Project ENCORE$"), "Return")
        self.gone("^Project ENCORE$")
        self.close_request(progress)
        self.assertEqual(self.exit_code(launcher), 1)
        self.shot("test_second_close_ends_a_hanging_preparation-2-closed")
        self.assertEqual(self.x("search", "--onlyvisible", "--name", "Project ENCORE"), [])
        self.assertFalse(os.path.exists(os.path.join(self.root, "build", "encore", "record.txt")))

    def test_one_launcher_per_root(self):
        first = self.start("--root", self.root)
        chooser = self.window("^Selecione a ISO")
        second = self.start("--root", os.path.join(self.root, "tools", ".."))
        box = self.drawn(self.window("^Project ENCORE$"))
        self.shot("test_one_launcher_per_root-1-already-open", box)
        self.keys(box, "Return")
        self.assertEqual(self.exit_code(second), 0)
        # Another root is not held by the first launcher.
        other = self.start("--root", self.make_root("other"))
        wait_for(lambda: len(self.x("search", "--onlyvisible", "--name", "^Selecione a ISO")) == 2, "two choosers")
        self.stop(other)
        # Cancelling the chooser ends the launcher with 0.
        self.keys(chooser, "Escape")
        self.assertEqual(self.exit_code(first), 0)


if __name__ == "__main__":
    unittest.main()
