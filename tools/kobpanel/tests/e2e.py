"""End-to-end tests of kobpanel: the real panel, the real DLL and the bus
simulator under Wine, on the Xvfb display that scripts/with-wine.sh gives.
The panel is looked at and worked from outside by kobpanel_probe.exe (window
texts, list rows, clicks), as a person at the screen would.

    python3 e2e.py BIN_DIR TestClass     (BIN_DIR: kobpanel.exe, kobpanel_probe.exe, the DLL, KOBSrv32.exe)

Every test starts with no simulator running and lets the panel's library
start one (with KOBSIM_OPTIONS), and stops it at the end. A screenshot of
the live panel goes to build/win32/artifacts/kobpanel-e2e.png.
"""
import collections
import csv
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

BIN = None
ARTIFACTS = None
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import wine_programs  # noqa: E402
from wine_programs import WINE, winpath, tool_env as panel_env  # noqa: E402

# Xvfb has no window manager: for a screenshot with the window's frame,
# Wine draws it itself (for kobpanel.exe only, and only during that test).
DECORATION_KEY = r"HKCU\Software\Wine\AppDefaults\kobpanel.exe"

# The ids of tools/kobpanel/ids.h the tests use.
IDC_SCAN, IDC_SUMMARY, IDC_DEVICES, IDC_VALUES_TITLE, IDC_VALUES = 100, 101, 102, 103, 104
IDC_TABS, IDC_STATUS, IDC_STATE_TEXT, IDC_STATE_BUTTON = 106, 107, 108, 109
IDC_PLOT, IDC_PLOT_SAVE = 201, 202
IDC_RAW_BYTES, IDC_RAW_SIZE, IDC_RAW_LONG, IDC_RAW_SEND, IDC_RAW_REPLY = 211, 212, 213, 214, 215
IDC_LOG, IDC_LOG_COPY, IDC_LOG_SAVE = 221, 225, 226
COLOR_HIGHLIGHT = 13
# How long the panel waits without any answer before it says that a server
# whose state cannot be told does not answer (server_watch.h's SILENT_MS).
SERVER_SILENT_S = 5
# The plot's first colour (plot_view.cpp): the first series' line.
FIRST_SERIES_RGB = (0, 92, 197)
(IDC_SIM_SUMMARY, IDC_SIM_DEVICES, IDC_SIM_ADDRESS, IDC_SIM_CHANNEL, IDC_SIM_POSITION, IDC_SIM_MOVE, IDC_SIM_SPEED,
 IDC_SIM_SPEED_SET, IDC_SIM_INPUT, IDC_SIM_INPUT_SET, IDC_SIM_FAMILY, IDC_SIM_KEYS, IDC_SIM_ADD, IDC_SIM_REMOVE,
 IDC_SIM_FAULT_KIND, IDC_SIM_FAULT_RULE, IDC_SIM_FAULT_ADD, IDC_SIM_FAULT_CLEAR, IDC_SIM_COMMAND, IDC_SIM_SEND,
 IDC_SIM_REPLY) = range(231, 252)
IDC_SET_LABEL, IDC_SET_EDIT, IDC_SET_BUTTON, IDC_ACTION = 1000, 1100, 1200, 1300

# The simulator's default bus: address, family, model, serial, version.
DEFAULT_BUS = [
    ("1", "Q4", "400", "10001", "1.0"),
    ("2", "Q4", "400", "10002", "1.0"),
    ("3", "P6", "600", "20001", "2.0"),
    ("4", "LX9", "900", "30001", "3.0"),
    ("5", "NQ7", "700", "40001", "4.0"),
]


def run_wine(argv, env=None, timeout=60):
    """Output through files: a simulator started under Wine would hold a pipe open."""
    return wine_programs.run_wine(argv, env=env, timeout=timeout, output_to_file=True)


def stop_simulator():
    return run_wine([os.path.join(BIN, "KOBSrv32.exe"), "--stop"], timeout=30)[0]


def sim_control(line):
    """A command on the simulator's control channel: (exit code, output);
    exit code 3 when no simulator runs."""
    code, out, err = run_wine([os.path.join(BIN, "KOBSrv32.exe"), "--control", line], timeout=30)
    return code, out + err


def probe(*args, timeout=60):
    return run_wine([os.path.join(BIN, "kobpanel_probe.exe")] + [str(a) for a in args], timeout=timeout)


def read_png(path):
    """Decodes a PNG of 8-bit RGB without interlacing through zlib: (width,
    height, rows of (r, g, b)); fails on a bad CRC or unfiltered data it
    cannot read."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    at, chunks, idat = 8, [], b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + body) == crc, "bad CRC in %r" % kind
        chunks.append(kind)
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 2, 0), (depth, colour, interlace)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    assert chunks[0] == b"IHDR" and chunks[-1] == b"IEND", chunks
    raw = zlib.decompress(idat)
    stride = 1 + 3 * width
    assert len(raw) == stride * height, "image data of %d bytes" % len(raw)
    rows = []
    for y in range(height):
        line = raw[y * stride:(y + 1) * stride]
        assert line[0] == 0, "row %d has filter %d" % (y, line[0])
        rows.append([tuple(line[1 + 3 * x:4 + 3 * x]) for x in range(width)])
    return width, height, rows


class View:
    """One look at the panel (kobpanel_probe dump)."""

    def __init__(self, data):
        self.data = data
        self.controls = data["controls"]

    def control(self, cid):
        return self.controls.get(str(cid), {})

    def text(self, cid):
        return self.control(cid).get("text", "")

    def rows(self, cid):
        return self.control(cid).get("rows", [])

    def status(self):
        parts = self.control(IDC_STATUS).get("parts", [])
        return parts + [""] * (2 - len(parts))

    def tabs(self):
        return self.control(IDC_TABS).get("tabs", [])

    def value(self, name, column=1):
        """A cell of the values list: the row whose first cell is name."""
        for row in self.rows(IDC_VALUES):
            if row and row[0] == name and column < len(row):
                return row[column]
        return None

    def plot(self, series):
        """What the plot says it draws of a series: (points, last value or
        None, the series it lies on or None), or None when it has no such
        series."""
        m = re.search(r"(?:: |; )%s: (\d+) points?(?:, last (-?\d+))?(?:, on ([^;]+))?" % re.escape(series),
                      self.text(IDC_PLOT))
        if not m:
            return None
        return int(m.group(1)), None if m.group(2) is None else int(m.group(2)), m.group(3)

    def setter_row(self, label):
        """The setter row index whose label is label."""
        for cid, c in self.controls.items():
            cid = int(cid)
            if IDC_SET_LABEL <= cid < IDC_SET_LABEL + 90 and c["text"] == label:
                return cid - IDC_SET_LABEL
        return None


class PanelTest(unittest.TestCase):
    """Each test starts the panel with no simulator running; the panel's
    library starts one. Both are stopped at the end."""

    sim_options = None
    panel_args = ()
    decorated = False
    # The test starts the simulator itself, in the foreground, so that its
    # process is the test's own (self.sim) and can be killed; the panel's
    # library then finds a server started and starts none.
    own_simulator = False

    def setUp(self):
        stop_simulator()
        if self.decorated:
            run_wine(["reg", "add", DECORATION_KEY + r"\X11 Driver", "/v", "Decorated", "/d", "N", "/f"])
        self.tmp = tempfile.mkdtemp(prefix="kobpanel-e2e-")
        self.trace = os.path.join(self.tmp, "trace.txt")
        options = '--trace "%s"' % winpath(self.trace)
        if self.sim_options:
            options += " " + self.sim_options
        self.out = open(os.path.join(self.tmp, "panel.out"), "w")
        self.panel = None
        self.sim = None
        if self.own_simulator:
            self.addCleanup(self.end_own_simulator)
            self.sim = subprocess.Popen([WINE, os.path.join(BIN, "KOBSrv32.exe"), "--foreground"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=panel_env(options))
            deadline = time.monotonic() + 30
            while sim_control("state")[0] != 0:
                self.assertLess(time.monotonic(), deadline, "the simulator did not start")
                time.sleep(0.2)
        # From here on the panel is ended whatever happens.
        self.addCleanup(self.end_panel)
        self.panel = subprocess.Popen([WINE, os.path.join(BIN, "kobpanel.exe")] + list(self.panel_args),
                                      stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      env=panel_env(options))
        if not self.wait_for_window():
            self.fail("the panel's window did not appear\n%s" % self.diagnosis())

    def wait_for_window(self, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if probe("wait", 2000, timeout=60)[0] == 0:
                return True
            if self.panel.poll() is not None:
                return False
        return False

    def diagnosis(self):
        """What a test that saw no window reports: the windows there are, the
        panel's output and exit status, and whether the display answers."""
        windows = probe("windows")[1]
        self.out.flush()
        with open(os.path.join(self.tmp, "panel.out"), errors="replace") as f:
            output = f.read()
        display = subprocess.run(["xdpyinfo"], capture_output=True, text=True) if shutil.which("xdpyinfo") else None
        return "windows:\n%s\npanel's output:\n%s\npanel's exit status: %r\ndisplay %s: %s" % (
            windows, output, self.panel.poll(), os.environ.get("DISPLAY"),
            "answers" if display and display.returncode == 0 else (display.stderr.strip() if display else "?"))

    def end_own_simulator(self):
        if self.sim.poll() is None:
            self.sim.kill()
        self.sim.wait(30)

    def end_panel(self):
        if self.panel and self.panel.poll() is None:
            code, out, err = probe("close", 20000)
            if code != 0:
                self.panel.kill()
            try:
                self.panel.wait(30)
            except subprocess.TimeoutExpired:
                self.panel.kill()
        self.out.close()
        stop_simulator()
        if self.decorated:
            run_wine(["reg", "delete", DECORATION_KEY, "/f"])
        shutil.rmtree(self.tmp, ignore_errors=True)

    def look(self):
        # A dump fails when the panel left a message unanswered for a while
        # (a busy machine): it is taken again rather than read half empty.
        for attempt in range(3):
            code, out, err = probe("dump")
            if code == 0:
                break
        self.assertEqual(code, 0, err)
        return View(json.loads(out))

    def wait_for(self, what, check, timeout=20):
        """Looks until check(view) is true; the last view on time-out."""
        deadline = time.monotonic() + timeout
        while True:
            v = self.look()
            if check(v):
                return v
            if time.monotonic() > deadline:
                self.fail("%s: not seen within %d s; last look: status %r, summary %r, title %r, values %r" %
                          (what, timeout, v.status(), v.text(IDC_SUMMARY), v.text(IDC_VALUES_TITLE),
                           v.rows(IDC_VALUES)))
            time.sleep(0.2)

    def do(self, *args):
        code, out, err = probe(*args)
        self.assertEqual(code, 0, "probe %r: %s" % (args, err))
        return out

    def trace_lines(self):
        try:
            with open(self.trace, errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_trace(self, pattern, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            hits = [l for l in self.trace_lines() if re.search(pattern, l)]
            if hits:
                return hits
            if time.monotonic() > deadline:
                self.fail("no trace line matching %r; last lines:\n%s" % (pattern, "\n".join(self.trace_lines()[-10:])))
            time.sleep(0.2)

    def state_line(self, v):
        """The state line's text and button, each None when hidden."""
        shown = lambda cid: v.text(cid) if v.control(cid).get("visible") else None
        return shown(IDC_STATE_TEXT), shown(IDC_STATE_BUTTON)

    def wait_for_bus(self):
        return self.wait_for("the scanned bus", lambda v: len(v.rows(IDC_DEVICES)) == 5 and v.value("position") not in (None, "", "\u2026"))

    def select_device(self, row, address):
        self.do("select", IDC_DEVICES, row)
        return self.wait_for("device %d selected" % address,
                             lambda v: ("at address %d" % address) in v.text(IDC_VALUES_TITLE)
                             and v.rows(IDC_VALUES) and all(c not in ("", "\u2026") for c in v.rows(IDC_VALUES)[0][1:2]))

    def save_through_dialog(self, button, name):
        """Clicks a Save button and answers its Save As dialog with a file in
        the test's folder; the file's path once it is written."""
        path = os.path.join(self.tmp, name)
        self.do("click", button)
        self.do("save-as", winpath(path), 20000)
        deadline = time.monotonic() + 10
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertTrue(os.path.exists(path), "%s was not written" % path)
        return path

    def screen_colours(self, rect):
        """The colours of a rectangle of the screen, most frequent first."""
        x, y, w, h = rect
        xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True)
        self.assertEqual(xwd.returncode, 0, "xwd could not read the screen")
        out = subprocess.run(["convert", "xwd:-", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-format", "%c",
                              "histogram:info:-"], input=xwd.stdout, capture_output=True)
        colours = collections.Counter()
        for line in out.stdout.decode(errors="replace").splitlines():
            m = re.match(r"\s*(\d+): \(\s*(\d+),\s*(\d+),\s*(\d+)", line)
            if m:
                colours[tuple(int(g) for g in m.groups()[1:4])] += int(m.group(1))
        return [c for c, _ in colours.most_common()]

    def screenshot(self, name):
        """The panel's window from the screen, as a PNG under build/."""
        code, out, err = probe("rect")
        if code != 0 or not shutil.which("xwd") or not shutil.which("convert"):
            return None
        x, y, w, h = [int(n) for n in out.split()]
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        # The screen may be smaller than the window's rectangle.
        x, y = max(x, 0), max(y, 0)
        xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True)
        if xwd.returncode != 0:
            return None
        subprocess.run(["convert", "xwd:-", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", path],
                       input=xwd.stdout, capture_output=True)
        return path if os.path.exists(path) else None


class Live(PanelTest):
    decorated = True

    def test_lists_the_bus_and_shows_moving_values(self):
        v = self.wait_for_bus()
        # The list: the simulator's default bus, decoded.
        self.assertEqual([tuple(r[:5]) for r in v.rows(IDC_DEVICES)], DEFAULT_BUS)
        self.assertEqual(v.rows(IDC_DEVICES)[1][6], "moving")
        self.assertIn("5 devices on the bus (COM1, digital, 9600 baud)", v.text(IDC_SUMMARY))
        # At start the first device is selected and its values show.
        self.assertIn("Q4 at address 1", v.text(IDC_VALUES_TITLE))
        self.assertEqual([r[0] for r in v.rows(IDC_VALUES)], ["position", "mode", "resolution"])
        self.assertEqual(v.value("position"), "0")
        self.assertRegex(v.status()[1], r"Live: Q4 at 1, every 100 ms")
        self.assertEqual(v.tabs()[:3], ["Plot", "Raw command", "Call log"])

        # The Q4 at 2 moves at 100 counts/s: its position changes while we look.
        v = self.select_device(1, 2)
        first = int(v.value("position"))
        v = self.wait_for("the position of 2 moving on", lambda v: v.value("position") not in (None, "")
                          and int(v.value("position")) > first + 20, timeout=10)
        self.assertEqual(v.rows(IDC_DEVICES)[1][6], "moving")

        # An NQ7: one row per value, one column per channel.
        v = self.select_device(4, 5)
        self.assertEqual([r[0] for r in v.rows(IDC_VALUES)], ["position", "mode", "resolution", "cmr"])
        self.assertEqual(v.rows(IDC_VALUES)[0][1:], ["0", "0", "0", "0"])
        self.assertEqual(v.rows(IDC_VALUES)[2][1:], ["1", "1", "1", "1"])

        # An LX9 standing still: its two positions lie on one line, and the
        # plot says so.
        v = self.select_device(3, 4)
        v = self.wait_for("the LX9's plot", lambda v: (v.plot("position2") or (0,))[0] >= 3)
        self.assertEqual(v.plot("position2")[1:], (0, "position1"), v.text(IDC_PLOT))
        self.assertEqual(v.plot("position1")[2], None)

        # The screenshot: the moving Q4 with its plot.
        self.select_device(1, 2)
        time.sleep(3)
        path = self.screenshot("kobpanel-e2e.png")
        if path:
            print("screenshot: %s" % path)


    def test_the_selected_device_stays_highlighted_while_a_field_has_the_focus(self):
        if not shutil.which("xwd") or not shutil.which("convert"):
            self.skipTest("xwd and convert read the screen")
        v = self.wait_for_bus()
        self.select_device(1, 2)
        field = IDC_SET_EDIT + v.setter_row("position") * 4
        self.do("focus", field)
        self.wait_for("the field's focus", lambda v: v.data.get("focus") == field)
        highlight = tuple(int(n) for n in self.do("syscolor", COLOR_HIGHLIGHT).split())
        inset = lambda r: (r[0] + 4, r[1] + 2, max(r[2] - 8, 1), max(r[3] - 4, 1))
        selected = [int(n) for n in self.do("item-rect", IDC_DEVICES, 1).split()]
        other = [int(n) for n in self.do("item-rect", IDC_DEVICES, 2).split()]
        # The list repaints after the focus moved: on a busy machine that
        # can take a while, so the screen is read until it shows the row
        # (or the time is up, and the last look is what the check sees).
        deadline = time.time() + 10
        colour = self.screen_colours(inset(selected))[0]
        while colour != highlight and time.time() < deadline:
            time.sleep(0.2)
            colour = self.screen_colours(inset(selected))[0]
        self.assertEqual(colour, highlight, "the selected row is drawn in the highlight colour")
        self.assertNotEqual(self.screen_colours(inset(other))[0], highlight, "and another row is not")
        path = self.screenshot("kobpanel-e2e-focus.png")
        if path:
            print("screenshot: %s" % path)

    def test_each_device_keeps_its_plot_and_the_plot_saves_as_png(self):
        self.wait_for_bus()
        self.select_device(1, 2)
        v = self.wait_for("a plot of the Q4 at 2", lambda v: "Q4 at address 2" in v.text(IDC_PLOT)
                          and (v.plot("position") or (0,))[0] >= 20)
        before = v.plot("position")[0]
        # Another device, and back: the history of 2 is still there, with
        # what was read while it was selected.
        self.select_device(0, 1)
        self.wait_for("the plot of 1", lambda v: "Q4 at address 1" in v.text(IDC_PLOT))
        self.do("select", IDC_DEVICES, 1)
        v = self.wait_for("the plot of 2 again", lambda v: "Q4 at address 2" in v.text(IDC_PLOT))
        self.assertGreaterEqual(v.plot("position")[0], before, v.text(IDC_PLOT))

        # The plot as a picture: a PNG of the plot window, its line in it.
        self.wait_for("more readings", lambda v: v.plot("position")[0] > before)
        path = self.save_through_dialog(IDC_PLOT_SAVE, "plot.png")
        width, height, rows = read_png(path)
        self.assertGreater(width, 300)
        self.assertGreater(height, 150)
        pixels = collections.Counter(p for row in rows for p in row)
        self.assertEqual(pixels.most_common(1)[0][0], (255, 255, 255), "a white plot area")
        self.assertGreater(pixels[FIRST_SERIES_RGB], 50, "the position's line is drawn")
        v = self.wait_for("the saved message", lambda v: "Saved the plot" in v.status()[0])
        self.assertIn("(%dx%d)" % (width, height), v.status()[0])


class Setting(PanelTest):
    def test_set_goes_to_the_server_and_bad_text_does_not(self):
        v = self.wait_for_bus()
        row = v.setter_row("position")
        self.assertIsNotNone(row, "no position field for the Q4; title %r, fields %r" % (
            v.text(IDC_VALUES_TITLE), {k: c["text"] for k, c in v.controls.items() if 1000 <= int(k) < 1400}))
        edit, button = IDC_SET_EDIT + row * 4, IDC_SET_BUTTON + row * 4
        self.assertEqual(v.text(edit), "", "a position's field starts empty (it moves on)")
        self.assertEqual(v.text(IDC_SET_EDIT + v.setter_row("resolution") * 4), "1", "a setting's shows its value")

        self.do("set-text", edit, "777")
        self.do("click", button)
        self.wait_for_trace(r"Q4SetPosition\(29\) req=1,777\b")
        v = self.wait_for("the set position", lambda v: v.value("position") == "777")
        self.assertRegex(v.status()[0], r"^Q4SetPosition\(1, 777\) = 0")

        # Text that is no number is refused in the panel: nothing is sent.
        sets = len([l for l in self.trace_lines() if "Q4SetPosition" in l])
        self.do("set-text", edit, "12abc")
        self.do("click", button)
        v = self.wait_for("the refusal", lambda v: "is not a whole number" in v.status()[0])
        self.assertIn("'12abc'", v.status()[0])
        time.sleep(0.5)
        self.assertEqual(len([l for l in self.trace_lines() if "Q4SetPosition" in l]), sets)

        # The server's refusal shows with its message.
        mode = v.setter_row("mode")
        self.do("set-text", IDC_SET_EDIT + mode * 4, "9")
        self.do("click", IDC_SET_BUTTON + mode * 4)
        v = self.wait_for("the server's refusal", lambda v: v.status()[0].startswith("Q4SetMode(1, 9) = 3004"))
        self.assertIn("out of range", v.status()[0])
        # The refused 9 does not stay in the field: it shows the mode the
        # device has, as the table does.
        v = self.wait_for("the mode's field reset", lambda v: v.text(IDC_SET_EDIT + mode * 4) != "9")
        self.assertEqual(v.text(IDC_SET_EDIT + mode * 4), v.value("mode"))
        self.assertEqual(v.value("mode"), "0")

        # An NQ7: one Set per channel; channel 2's goes out with its own code.
        v = self.select_device(4, 5)
        row = v.setter_row("position")
        self.do("set-text", IDC_SET_EDIT + row * 4 + 2, "0x100")
        self.do("click", IDC_SET_BUTTON + row * 4 + 2)
        self.wait_for_trace(r"NQ7SetPosition\(90\) req=5,256\b")
        v = self.wait_for("channel 2's position", lambda v: v.rows(IDC_VALUES)[0][1:] == ["0", "0", "256", "0"])

        # An action button: the Q4's origin.
        v = self.select_device(1, 2)
        self.do("click", IDC_ACTION + 0)
        self.wait_for_trace(r"Q4SetOrigin\(23\) req=2")

        # Every call the user made is in the log, with its status.
        log = v.rows(IDC_LOG)
        v = self.wait_for("the log", lambda v: any(r[1] == "Q4SetOrigin(2)" for r in v.rows(IDC_LOG)))
        calls = {r[1]: r[2] for r in v.rows(IDC_LOG)}
        self.assertEqual(calls.get("Q4SetPosition(1, 777)"), "0")
        self.assertEqual(calls.get("Q4SetMode(1, 9)"), "3004")
        self.assertEqual(calls.get("NQ7SetPosition(5, 2, 256)"), "0")
        self.assertIn("GetAllDeviceInfo(5)", calls)
        del log

    def test_the_log_copies_and_saves_as_csv(self):
        v = self.wait_for_bus()
        row = v.setter_row("position")
        self.do("set-text", IDC_SET_EDIT + row * 4, "321")
        self.do("click", IDC_SET_BUTTON + row * 4)
        mode = v.setter_row("mode")
        self.do("set-text", IDC_SET_EDIT + mode * 4, "9")
        self.do("click", IDC_SET_BUTTON + mode * 4)
        self.wait_for("the refusal", lambda v: v.status()[0].startswith("Q4SetMode(1, 9) = 3004"))
        self.do("tab", "Call log")
        v = self.look()
        shown = v.rows(IDC_LOG)

        # Saved as CSV: what the list shows, with the status as a number.
        path = self.save_through_dialog(IDC_LOG_SAVE, "log.csv")
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["time", "call", "status", "status_text", "ms", "result"])
        by_call = {r[1]: r for r in rows[1:]}
        self.assertEqual(by_call["Q4SetPosition(1, 321)"][2:4], ["0", "0"])
        refused = by_call["Q4SetMode(1, 9)"]
        self.assertEqual(refused[2], "3004")
        self.assertIn("out of range", refused[5])
        self.assertIn("GetAllDeviceInfo(5)", by_call)
        self.assertTrue(all(len(r) == 6 for r in rows), "six fields on every line")
        self.assertGreaterEqual(len(rows) - 1, len(shown))
        self.assertEqual([r[1] for r in rows[1:len(shown) + 1]], [r[1] for r in shown], "in the list's order")
        v = self.wait_for("the saved message", lambda v: "of the log to" in v.status()[0])
        self.assertIn("Saved %d entries" % (len(rows) - 1), v.status()[0])

        # Copied: one row chosen, then none (the whole log), tab-separated.
        index = [r[1] for r in shown].index("Q4SetMode(1, 9)")
        self.do("select", IDC_LOG, index)
        self.do("click", IDC_LOG_COPY)
        self.wait_for("the copy", lambda v: "Copied 1 entry" in v.status()[0])
        # (The probe's output is read as text: CR LF comes as one line end.)
        lines = self.do("clipboard").splitlines()
        self.assertEqual(lines[0].split("\t"), rows[0])
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(lines[1].split("\t")[1:4], ["Q4SetMode(1, 9)", "3004", "3004"])
        self.do("unselect", IDC_LOG)
        self.do("click", IDC_LOG_COPY)
        v = self.wait_for("the copy of the whole log", lambda v: "Copied the whole log" in v.status()[0])
        entries = int(re.search(r"log: (\d+) entr", v.status()[0]).group(1))
        lines = self.do("clipboard").splitlines()
        self.assertEqual(len(lines), entries + 1)
        self.assertGreaterEqual(entries, len(rows) - 1)
        self.assertIn("Q4SetPosition(1, 321)", [l.split("\t")[1] for l in lines])


    def test_raw_command_shows_the_reply_bytes(self):
        self.wait_for_bus()
        self.do("tab", "Raw command")
        self.do("set-text", IDC_RAW_BYTES, "01 02 0a ff")
        self.do("set-text", IDC_RAW_SIZE, "6")
        self.do("click", IDC_RAW_SEND)
        v = self.wait_for("the raw reply", lambda v: "= 0" in v.text(IDC_RAW_REPLY))
        # The simulator echoes the bytes sent and pads with zeros.
        self.assertIn("00: 01 02 0a ff 00 00", v.text(IDC_RAW_REPLY))
        self.wait_for_trace(r"Mcommand\(13\)")

        self.do("set-text", IDC_RAW_BYTES, "01 zz")
        self.do("click", IDC_RAW_SEND)
        v = self.wait_for("the refusal", lambda v: "'zz' is not a hexadecimal byte" in v.text(IDC_RAW_REPLY))


class Responsive(PanelTest):
    def ping_all(self, seconds):
        """The window answers messages all along (each within 2 s)."""
        deadline = time.monotonic() + seconds
        answered = 0
        while time.monotonic() < deadline:
            code, out, err = probe("ping", 2000)
            self.assertEqual(code, 0, "the window did not answer: " + err)
            answered += 1
            time.sleep(0.2)
        return answered

    def test_the_window_answers_when_the_server_is_gone(self):
        self.wait_for_bus()
        self.select_device(1, 2)
        self.assertEqual(stop_simulator(), 0)
        # Every call now waits out its time-out; the window does not.
        self.ping_all(3)
        # The live part shows the failing call of whichever poll came last
        # (the settings' GetAllDeviceInfo or the position's): the position's
        # comes within a few passes.
        self.wait_for("the failing live reading",
                      lambda v: re.search(r"Q4GetPosition\(2\) = (258|1000100)", v.status()[1]), timeout=15)
        # A server stopped is gone as well as one killed: the state line says so.
        v = self.wait_for("the server-gone line", lambda v: "is gone" in (self.state_line(v)[0] or ""))
        self.assertEqual(self.state_line(v)[1], "Start KOBSrv32.EXE")
        # A scan goes to the worker too: the window still answers while it fails.
        self.do("click", IDC_SCAN)
        self.ping_all(2)
        v = self.wait_for("the failed scan", lambda v: "scan stopped" in v.text(IDC_SUMMARY), timeout=20)
        # The list keeps what it last knew.
        self.assertEqual(len(v.rows(IDC_DEVICES)), 5)
        # And closing the window still ends the program.
        code, out, err = probe("close", 30000)
        self.assertEqual((code, out.strip()), (0, "0"), err)


# A reading that comes after its call has given up: 1200 ms is past the
# call's 1000 ms wait, and early enough in the next call (which waits for
# that owed reply first) to leave it more than half of its own time-out to
# send in.
LATE_READING = "Q4GetPosition:1200"


class Slow(PanelTest):
    # Every reading of a position comes after its call has given up.
    sim_options = "--delay " + LATE_READING

    def test_a_call_that_times_out_shows_and_the_panel_goes_on(self):
        v = self.wait_for("the list", lambda v: len(v.rows(IDC_DEVICES)) == 5, timeout=30)
        # The status line and the value's cell, each read in a message of
        # its own, until both show it.
        v = self.wait_for("the time-out", lambda v: "Q4GetPosition(1) = 258 (time-out)" in v.status()[1]
                          and v.value("position") == "err 258", timeout=20)
        for _ in range(5):
            code, out, err = probe("ping", 2000)
            self.assertEqual(code, 0, "the window did not answer: " + err)
        # Another device's values come all the same.
        self.do("select", IDC_DEVICES, 2)
        v = self.wait_for("the P6's input", lambda v: "P6 at address 3" in v.text(IDC_VALUES_TITLE)
                          and v.value("input") == "0 (0x00)", timeout=20)


    def test_a_server_that_answers_nothing_is_said_not_to_answer_until_it_does(self):
        v = self.wait_for("the list", lambda v: len(v.rows(IDC_DEVICES)) == 5, timeout=30)
        # A server that answers some calls (all but the delayed positions)
        # is slow, not silent: no state line.
        self.wait_for("the time-out", lambda v: "Q4GetPosition(1) = 258 (time-out)" in v.status()[1], timeout=20)
        time.sleep(SERVER_SILENT_S + 2)
        self.assertEqual(self.state_line(self.look()), (None, None))
        # Now it answers none of the panel's calls (its information is not
        # answered either), while it runs: whether it will cannot be told,
        # and there is nothing to start.
        self.assertEqual(sim_control("fault no-answer GetAllDeviceInfo")[0], 0)
        v = self.wait_for("the no-answer line", lambda v: self.state_line(v)[0] is not None, timeout=30)
        text, button = self.state_line(v)
        self.assertRegex(text, r"^no answer from the server: it \(process \d+\) runs but did not answer in time: it is "
                               r"busy or stuck \(kobctl channel status says whether a reply is owed\)$")
        self.assertIsNone(button)
        self.assertIn("(stale)", v.value("mode"))
        # It answers again: the line goes, the bus is read again.
        code, out = sim_control("fault clear")
        self.assertEqual(code, 0, out)
        v = self.wait_for("the answers", lambda v: self.state_line(v) == (None, None)
                          and v.value("position") not in (None, "") and "stale" not in v.value("position")
                          and "stale" not in v.value("mode"), timeout=30)
        self.assertIn("5 devices on the bus", v.text(IDC_SUMMARY))
        self.assertNotIn("stale", v.text(IDC_SUMMARY))


class ServerGone(PanelTest):
    """The simulator killed under the open panel: the panel says that the
    server is gone, keeps its values marked stale, and its button starts a
    simulator that takes over."""
    own_simulator = True
    decorated = True

    def test_the_panel_says_the_server_is_gone_and_starts_one_that_takes_over(self):
        self.wait_for_bus()
        v = self.select_device(1, 2)
        self.assertEqual(self.state_line(v), (None, None), "no state while the server answers")
        killed_position = int(v.value("position"))

        self.sim.kill()
        self.sim.wait(30)
        v = self.wait_for("the server-gone line", lambda v: self.state_line(v)[0] is not None, timeout=20)
        text, button = self.state_line(v)
        self.assertRegex(text, r"^the server \(process \d+\) is gone \(its objects are held by 1 client\); "
                               r"start one with KOBSrv32\.EXE: it takes over$")
        self.assertEqual(button, "Start KOBSrv32.EXE")
        # The values stay, marked stale, and so does what the scan found.
        v = self.wait_for("the stale values", lambda v: v.rows(IDC_VALUES)
                          and all(r[1].endswith(" (stale)") for r in v.rows(IDC_VALUES)))
        self.assertGreaterEqual(int(v.value("position").split()[0]), killed_position)
        self.assertEqual(len(v.rows(IDC_DEVICES)), 5)
        self.assertIn("stale: the server does not answer", v.text(IDC_SUMMARY))
        # The library started no server: the panel's objects keep the
        # started signal, which it takes for a running server.
        time.sleep(2)
        self.assertEqual(sim_control("state")[0], 3, "no simulator runs")
        path = self.screenshot("kobpanel-e2e-gone.png")
        if path:
            print("screenshot: %s" % path)

        # The button starts the simulator beside the panel: it adopts the
        # objects, the line goes, the bus is scanned (and initialised: the
        # new simulator's bus starts afresh) and the values are fresh.
        self.do("click", IDC_STATE_BUTTON)
        self.wait_for_trace(r"\badopt objects=", timeout=20)
        v = self.wait_for("the server answering again", lambda v: self.state_line(v) == (None, None), timeout=30)
        v = self.wait_for("fresh values", lambda v: "initialised now" in v.text(IDC_SUMMARY)
                          and "at address 2" in v.text(IDC_VALUES_TITLE) and v.rows(IDC_VALUES)
                          and all(r[1] not in ("", "\u2026") and "stale" not in r[1] and "err" not in r[1]
                                  for r in v.rows(IDC_VALUES)), timeout=30)
        self.assertEqual([tuple(r[:5]) for r in v.rows(IDC_DEVICES)], DEFAULT_BUS)
        first = int(v.value("position"))
        self.wait_for("the position moving on", lambda v: v.value("position").isdigit()
                      and int(v.value("position")) > first + 20, timeout=15)
        self.assertEqual(sim_control("state")[0], 0, "the started simulator serves")


class SimulatorPage(PanelTest):
    """The Simulator page steers the simulator through its control channel
    while the panel's library reads the bus."""

    def control_lines(self):
        return [l for l in self.trace_lines() if " control " in l]

    def test_move_speed_faults_and_plugging_through_the_page(self):
        self.wait_for_bus()
        v = self.wait_for("the Simulator page", lambda v: "Simulator" in v.tabs())
        self.do("tab", "Simulator")
        v = self.wait_for("the simulator's state", lambda v: len(v.rows(IDC_SIM_DEVICES)) == 5)
        self.assertEqual([r[:2] for r in v.rows(IDC_SIM_DEVICES)],
                         [["1", "Q4"], ["2", "Q4"], ["3", "P6"], ["4", "LX9"], ["5", "NQ7"]])
        self.assertIn("5 devices", v.text(IDC_SIM_SUMMARY))
        self.assertEqual(v.text(IDC_SIM_ADDRESS), "1", "the selected device's address")

        # Move: the panel's own reading through the library shows it.
        self.do("set-text", IDC_SIM_POSITION, "1234")
        self.do("click", IDC_SIM_MOVE)
        v = self.wait_for("the moved position", lambda v: v.value("position") == "1234")
        self.assertIn("Simulator: move 1 1234: ok", v.status()[0])
        self.wait_for_trace(r'control "move 1 1234" ok')

        # Speed: it moves on, and stops again.
        self.do("set-text", IDC_SIM_SPEED, "500")
        self.do("click", IDC_SIM_SPEED_SET)
        self.wait_for("the position moving", lambda v: int(v.value("position")) > 1400, timeout=15)
        self.do("set-text", IDC_SIM_SPEED, "0")
        self.do("click", IDC_SIM_SPEED_SET)
        self.wait_for_trace(r'control "speed 1 0" ok')

        # A field that is no number: refused in the panel, nothing sent.
        sent = len(self.control_lines())
        self.do("set-text", IDC_SIM_POSITION, "far")
        self.do("click", IDC_SIM_MOVE)
        v = self.wait_for("the refusal", lambda v: "position: 'far' is not a whole number" in v.text(IDC_SIM_REPLY))
        # The simulator's own refusal: a P6 has no position.
        self.do("set-text", IDC_SIM_ADDRESS, "3")
        self.do("set-text", IDC_SIM_POSITION, "5")
        self.do("click", IDC_SIM_MOVE)
        v = self.wait_for("the simulator's refusal", lambda v: "no position" in v.text(IDC_SIM_REPLY))
        self.assertTrue(v.status()[0].startswith("Simulator: move 3 5: "), v.status()[0])
        self.assertEqual(len([l for l in self.control_lines() if '"move 3 5" ok' in l or "far" in l]), 0)
        del sent

        # A fault rule: the live reading times out, the window goes on; cleared, it recovers.
        self.do("set-text", IDC_SIM_FAULT_RULE, LATE_READING)
        self.do("click", IDC_SIM_FAULT_ADD)
        v = self.wait_for("the rule's reply", lambda v: "rule: --delay " + LATE_READING in v.text(IDC_SIM_REPLY))
        self.assertNotIn("{", v.text(IDC_SIM_REPLY), "the reply as text, not JSON")
        self.assertNotIn("\nok", v.text(IDC_SIM_REPLY))
        v = self.wait_for("the delayed reading", lambda v: "Q4GetPosition(1) = 258" in v.status()[1], timeout=15)
        self.wait_for("the rule listed", lambda v: "Q4GetPosition" in v.text(IDC_SIM_SUMMARY))
        for _ in range(3):
            code, out, err = probe("ping", 2000)
            self.assertEqual(code, 0, "the window did not answer: " + err)
        self.do("click", IDC_SIM_FAULT_CLEAR)
        self.wait_for("the recovery", lambda v: v.status()[1] == "Live: Q4 at 1, every 100 ms", timeout=20)
        self.wait_for("no rules", lambda v: "no fault rules" in v.text(IDC_SIM_SUMMARY))

        # Plug in a Q4 at 9, scan: the list shows it; unplug it, scan: gone.
        self.do("set-text", IDC_SIM_ADDRESS, "9")
        self.do("set-text", IDC_SIM_KEYS, "serial=999 model=401")
        self.do("click", IDC_SIM_ADD)
        self.wait_for_trace(r'control "add Q4 9 serial=999 model=401" ok')
        self.do("click", IDC_SCAN)
        v = self.wait_for("the plugged-in device", lambda v: len(v.rows(IDC_DEVICES)) == 6)
        self.assertEqual(v.rows(IDC_DEVICES)[5][:4], ["9", "Q4", "401", "999"])
        self.do("set-text", IDC_SIM_ADDRESS, "9")
        self.do("click", IDC_SIM_REMOVE)
        self.wait_for_trace(r'control "remove 9" ok')
        self.do("click", IDC_SCAN)
        self.wait_for("the unplugged device gone", lambda v: len(v.rows(IDC_DEVICES)) == 5)

        # Any command: help lists them.
        self.do("set-text", IDC_SIM_COMMAND, "help")
        self.do("click", IDC_SIM_SEND)
        v = self.wait_for("the help", lambda v: "move ADDRESS" in v.text(IDC_SIM_REPLY))

        # The calls to the simulator are in the log with the library's.
        self.do("tab", "Call log")
        v = self.look()
        calls = [r[1] for r in v.rows(IDC_LOG)]
        self.assertIn("control: move 1 1234", calls)
        self.assertIn("control: fault clear", calls)


    def test_a_p6_plots_its_input_bits(self):
        self.wait_for_bus()
        self.wait_for("the Simulator page", lambda v: "Simulator" in v.tabs())
        self.do("tab", "Simulator")
        self.do("set-text", IDC_SIM_ADDRESS, "3")
        self.do("set-text", IDC_SIM_INPUT, "0x81")
        self.do("click", IDC_SIM_INPUT_SET)
        self.wait_for_trace(r'control "input 3 0x81" ok')
        self.do("tab", "Plot")
        self.do("select", IDC_DEVICES, 2)
        v = self.wait_for("the P6's bits", lambda v: "Input bits of P6 at address 3" in v.text(IDC_PLOT)
                          and all((v.plot("bit %d" % b) or (0,))[0] >= 5 for b in range(8)))
        self.assertNotIn("no positions", v.text(IDC_PLOT))
        self.assertEqual([v.plot("bit %d" % b)[1] for b in range(8)], [1, 0, 0, 0, 0, 0, 0, 1], v.text(IDC_PLOT))
        self.assertEqual(v.value("input"), "129 (0x81)")


class KobScript(unittest.TestCase):
    """./kob panel starts the panel under the project's prefix."""

    def setUp(self):
        stop_simulator()

    def tearDown(self):
        stop_simulator()

    def test_kob_panel_starts_the_panel_and_its_simulator(self):
        env = dict(os.environ, KOB_BIN=BIN)
        env.pop("KOBSIM_OPTIONS", None)
        with tempfile.TemporaryFile() as out:
            p = subprocess.Popen(["sh", os.path.join(ROOT, "kob"), "panel", "--interval", "200"], env=env,
                                 stdout=out, stderr=out, stdin=subprocess.DEVNULL)
            try:
                code, pid, err = probe("wait", 60000, timeout=90)
                self.assertEqual(code, 0, err)
                deadline = time.monotonic() + 20
                while True:
                    code, out_text, err = probe("dump")
                    v = View(json.loads(out_text) if code == 0 else {"controls": {}})
                    if "every 200 ms" in v.status()[1]:
                        break
                    self.assertLess(time.monotonic(), deadline, "no live reading: %r" % v.status())
                    time.sleep(0.2)
                self.assertEqual(len(v.rows(IDC_DEVICES)), 5, "the library started the simulator")
                code, out_text, err = probe("close", 20000)
                self.assertEqual((code, out_text.strip()), (0, "0"), err)
                self.assertEqual(p.wait(30), 0)
            finally:
                if p.poll() is None:
                    p.kill()

    def test_kob_panel_needs_a_display(self):
        env = dict(os.environ, KOB_BIN=BIN)
        env.pop("DISPLAY", None)
        r = subprocess.run(["sh", os.path.join(ROOT, "kob"), "panel"], env=env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn("kob: the panel is a window and DISPLAY is not set", r.stderr)


class Loading(unittest.TestCase):
    """Without the library or its server the panel says so and exits with
    kobctl's codes (no display: the boxes return at once)."""

    def setUp(self):
        stop_simulator()
        self.tmp = tempfile.mkdtemp(prefix="kobpanel-load-")
        shutil.copy(os.path.join(BIN, "kobpanel.exe"), self.tmp)

    def tearDown(self):
        stop_simulator()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_panel(self, *args):
        return run_wine([os.path.join(self.tmp, "kobpanel.exe")] + list(args), env=panel_env(display=False))

    def test_no_library(self):
        code, out, err = self.run_panel()
        self.assertEqual(code, 3)
        self.assertRegex(err, r"kobpanel: cannot load KOBDrv32\.dll: there is no KOBDrv32\.dll beside kobpanel \(in .*\)")

    def test_no_server(self):
        shutil.copy(os.path.join(BIN, "KOBDrv32.dll"), self.tmp)
        code, out, err = self.run_panel()
        self.assertEqual(code, 4)
        self.assertIn("kobpanel: cannot load KOBDrv32.dll: the server KOBSrv32.EXE could not be started"
                      " \u2014 is it beside the DLL?", err)

    def test_bad_arguments(self):
        for args, text in [(["--interval", "5"], "--interval: '5' is out of range 10..60000"),
                           (["--interval"], "--interval needs a value"),
                           (["--size", "big"], "--size needs WIDTHxHEIGHT"),
                           (["--frobnicate"], "unknown option '--frobnicate'")]:
            with self.subTest(args=args):
                code, out, err = self.run_panel(*args)
                self.assertEqual(code, 2)
                self.assertIn("kobpanel: " + text, err)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv[1])
    ARTIFACTS = os.path.abspath(os.path.join(BIN, "..", "artifacts"))
    sys.argv = [sys.argv[0]] + sys.argv[2:]
    unittest.main(verbosity=2)
