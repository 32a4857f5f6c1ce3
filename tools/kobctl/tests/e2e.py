"""End-to-end tests of kobctl: the real tool, the real DLL and the bus
simulator, all under Wine. Every test starts from no simulator running,
lets the library start one, and stops it at the end.

    python3 e2e.py BIN_DIR TestClass     (BIN_DIR holds kobctl.exe, the DLL, KOBSrv32.exe)

The pure argument rules are native unit tests (tests/cli_unit_test.cpp);
here each row shows what a user sees from the real program.
"""
import contextlib
import csv
import datetime
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN = None
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from wine_programs import WINE, run_wine, winpath, tool_env as kobctl_env  # noqa: E402


def read_version():
    """The version the build was made with (CMake writes it next to bin/)."""
    with open(os.path.join(BIN, "..", "version.txt")) as f:
        return f.read().strip()


def banner():
    return "KOBDrv32.DLL version %s \n" % read_version()


class Run:
    def __init__(self, code, out, err):
        self.code = code
        self.out = out
        self.err = err

    def json(self):
        return json.loads(self.out)

    def json_lines(self):
        return [json.loads(l) for l in self.out.splitlines() if l.strip()]


def kobctl(*args, sim_options=None, timeout=60, exe=None, stdin=None, display=True, cwd=None):
    exe = exe or os.path.join(BIN, "kobctl.exe")
    code, out, err = run_wine([exe] + [str(a) for a in args],
                              env=kobctl_env(sim_options, display), timeout=timeout, stdin=stdin, cwd=cwd)
    return Run(code, out, err)


def call(*args, **kw):
    """One command through kobctl --json; returns the parsed result."""
    r = kobctl("--json", *args, **kw)
    try:
        return r.json() | {"exit_code": r.code}
    except ValueError:
        raise AssertionError("not JSON: %r (stderr %r)" % (r.out, r.err))


def stop_simulator():
    """Exit code of KOBSrv32.EXE --stop: 0 stopped one, 3 none was running."""
    return run_wine([os.path.join(BIN, "KOBSrv32.exe"), "--stop"], timeout=30)[0]


class BusTest(unittest.TestCase):
    """Each test begins with no simulator and must leave none behind."""

    def setUp(self):
        stop_simulator()

    def tearDown(self):
        self.assertIn(stop_simulator(), (0, 3))
        self.assertEqual(stop_simulator(), 3, "a simulator was still running after --stop")

    def init_bus(self, **kw):
        self.assertEqual(call("InitializeKOB", 1, 0, **kw)["status"], 0)


DEFAULT_BUS = [
    # address, family, model, serial, version, positions, value names
    (1, "Q4", 400, 10001, "1.0", 1, ["mode", "resolution", "position"]),
    (2, "Q4", 400, 10002, "1.0", 1, ["mode", "resolution", "position"]),
    (3, "P6", 600, 20001, "2.0", 0, ["input"]),
    (4, "LX9", 900, 30001, "3.0", 2, ["mode", "resolution", "position1", "position2", "input"]),
    (5, "NQ7", 700, 40001, "4.0", 4, ["mode"]),
]


class Scan(BusTest):
    def test_default_bus_is_listed_decoded(self):
        first = kobctl("--json", "scan")
        self.assertEqual(first.code, 0, first.err)
        scan = first.json()
        self.assertEqual((scan["command"], scan["ok"], scan["exit"]), ("scan", True, 0))
        self.assertFalse(scan["initialized_before"], "scan must initialise a fresh bus")
        self.assertTrue(scan["initialized_now"])
        self.assertEqual((scan["comm_port"], scan["analog"], scan["device_count"]), (1, False, 5))
        devices = scan["devices"]
        self.assertEqual(len(devices), len(DEFAULT_BUS))
        for dev, (address, family, model, serial, version, positions, values) in zip(devices, DEFAULT_BUS):
            with self.subTest(address=address):
                self.assertNotIn("info", dev, "named fields, no bare info array")
                self.assertEqual((dev["address"], dev["family"], dev["model"], dev["serial"], dev["version"]),
                                 (address, family, model, serial, version))
                self.assertEqual((dev["positions"], dev["baud_rate"]), (positions, 9600))
                self.assertEqual(list(dev["values"]), values)
                self.assertNotIn("errors", dev)
        # The Q4 at 2 moves at 100 counts/s; the others stand still.
        self.assertEqual([d["status_flags"] for d in devices], [[], ["moving"], [], [], []])
        nq7 = devices[4]
        self.assertEqual([c["channel"] for c in nq7["channels"]], [0, 1, 2, 3])
        for c in nq7["channels"]:
            self.assertEqual(set(c), {"channel", "position", "resolution", "cmr"})

        again = kobctl("scan")
        self.assertEqual(again.code, 0, again.err)
        self.assertIn("5 devices on the bus (COM1, digital, 9600 baud)", again.out)
        self.assertNotIn("initialised now", again.out)
        rows = [l.split() for l in again.out.splitlines() if re.match(r"\s+\d+\s+(Q4|P6|LX9|NQ7)\s", l)]
        self.assertEqual([(int(r[0]), r[1], int(r[2]), int(r[3]), r[4]) for r in rows],
                         [d[:5] for d in DEFAULT_BUS])
        self.assertEqual(rows[1][5], "moving")
        self.assertEqual(rows[2][6:], ["input=0"])
        self.assertEqual(rows[4][6:], ["mode=0", "position=0,0,0,0", "resolution=1,1,1,1", "cmr=0,0,0,0"])

    def test_bus_file_replaces_the_default_bus(self):
        with tempfile.TemporaryDirectory() as d:
            bus = os.path.join(d, "two.bus")
            with open(bus, "w") as f:
                f.write("# two devices\n"
                        "bus baud=19200\n"
                        "device address=9 family=Q4 model=401 serial=555 version=0x0203 position=1000 resolution=4\n"
                        "device address=77 family=NQ7 serial=777 version=0x010a position2=100 cmr=10 resolution3=7\n")
            opts = '--bus "%s"' % winpath(bus)
            scan = kobctl("--json", "scan", sim_options=opts)
            self.assertEqual(scan.code, 0, scan.err)
            devices = scan.json()["devices"]
            self.assertEqual([(x["address"], x["family"]) for x in devices], [(9, "Q4"), (77, "NQ7")])
            q4, nq7 = devices
            self.assertEqual((q4["model"], q4["serial"], q4["version"], q4["version_word"]), (401, 555, "2.3", 0x0203))
            self.assertEqual(q4["values"], {"mode": 0, "resolution": 4, "position": 1000})
            self.assertEqual(nq7["version"], "1.10")
            self.assertEqual([c["position"] for c in nq7["channels"]], [0, 0, 100, 0])
            self.assertEqual([c["resolution"] for c in nq7["channels"]], [1, 1, 1, 7])
            self.assertEqual([c["cmr"] for c in nq7["channels"]], [10] * 4)
            self.assertEqual(q4["baud_rate"], 19200)

    def test_status_bits_are_named_and_a_failed_cell_fails_the_scan(self):
        self.init_bus()
        self.assertEqual(call("Q4StopClocks", 1)["exit_code"], 0)
        self.assertEqual(call("Q4SetSleep")["exit_code"], 0)
        r = kobctl("--json", "scan")
        self.assertEqual(r.code, 1, "a Q4 asleep answers nothing: its cells fail")
        scan = r.json()
        self.assertEqual((scan["ok"], scan["exit"]), (False, 1))
        q4 = scan["devices"][0]
        self.assertEqual(q4["status_flags"], ["asleep", "clocks_stopped"])
        self.assertIsNone(q4["values"]["mode"])
        self.assertEqual({e["value"]: e["status"] for e in q4["errors"]},
                         {"mode": 3007, "resolution": 3007, "position": 3007})
        self.assertIn("asleep", q4["errors"][0]["message"])
        self.assertNotIn("errors", scan["devices"][2], "the P6 is not asleep")
        text = kobctl("scan")
        self.assertEqual(text.code, 1)
        self.assertRegex(text.out, r"\n\s+1\s+Q4\s+400\s+10001\s+1\.0\s+asleep,clocks_stopped\s+mode=err 3007 ")
        self.assertIn("errors:\n  address 1, mode (Q4GetMode): 3007 Q4 device at address 1 is asleep", text.out)

    def test_a_failed_initialisation_stops_the_scan(self):
        r = kobctl("scan", "--init", 0, 0)
        self.assertEqual((r.code, r.out.splitlines()), (1, [
            "InitializeKOB(0, 0) = 3004",
            "    error text: InitializeKOB: comm port 0 out of range 1..99"]))
        j = call("scan", "--init", 0, 0)
        self.assertEqual({k: j[k] for k in ("ok", "exit", "error", "error_text", "init", "device_count", "devices")},
                         {"ok": False, "exit": 1, "error": "call_failed",
                          "error_text": "InitializeKOB(0, 0) returned 3004: InitializeKOB: comm port 0 out of range 1..99",
                          "init": {"value1": 0, "value2": 0, "status": 3004,
                                   "message": "InitializeKOB: comm port 0 out of range 1..99"},
                          "device_count": None, "devices": []})

    def test_info_lists_everything_about_one_device(self):
        r = kobctl("info", 5)
        self.assertEqual(r.code, 0, r.err)
        lines = r.out.splitlines()
        self.assertEqual(lines[0], "(the bus was not initialised: InitializeKOB(1, 0) = 0)")
        self.assertEqual(lines[1], "an NQ7 at address 5")
        for field in ("    model       700", "    serial      40001", "    version     4.0 (0x0400)",
                      "    positions   4", "    baud rate   9600", "    status      - (bits 0x0)", "    mode        0",
                      "    channel 0   position=0 resolution=1 cmr=0",
                      "    channel 3   position=0 resolution=1 cmr=0"):
            self.assertIn(field, lines)
        self.assertEqual(call("NQ7SetPosition", 5, 2, 700)["exit_code"], 0)
        info = call("info", 5)
        self.assertEqual((info["command"], info["exit"], info["initialized_before"]), ("info", 0, True))
        self.assertEqual(info["device"]["channels"][2]["position"], 700)
        q4 = call("info", 2)["device"]
        self.assertEqual((q4["family"], q4["status_flags"]), ("Q4", ["moving"]))
        missing = kobctl("info", 9)
        self.assertEqual(missing.code, 1)
        self.assertIn("GetAllDeviceInfo(9, ...) = 3002", missing.out)
        self.assertIn("no device at address 9", missing.out)
        missing = call("info", 9)
        self.assertEqual((missing["exit"], missing["error_text"]),
                         (1, "address 9: GetAllDeviceInfo returned 3002: no device at address 9 (GetAllDeviceInfo)"))
        self.assertEqual(missing["device"], {"address": 9, "info_status": 3002,
                                                     "errors": [{"call": "GetAllDeviceInfo", "status": 3002,
                                                                 "message": "no device at address 9 (GetAllDeviceInfo)"}]})


# Set call, get call, out-parameter, value: each pair shows that kobctl sends
# its arguments to the right export in the right order and reads the right
# out-parameter back. Device values are chosen unlike their addresses.
ROUND_TRIPS = [
    (["Q4SetMode", 1, 3], ["Q4GetMode", 1], "mode", 3),
    (["Q4SetResolution", 1, 16], ["Q4GetResolution", 1], "resolution", 16),
    (["Q4SetPosition", 1, -1234], ["Q4GetPosition", 1], "position", -1234),
    (["P6SetOutput", 3, 200], ["P6GetInput", 3], "input", 200),
    (["LX9SetMode", 4, 7], ["LX9GetMode", 4], "mode", 7),
    (["LX9SetResolution", 4, 9], ["LX9GetResolution", 4], "resolution", 9),
    (["LX9SetPosition1", 4, 42], ["LX9GetPosition1", 4], "position", 42),
    (["LX9SetPosition2", 4, -7], ["LX9GetPosition2", 4], "position", -7),
    (["LX9SetOutput", 4, 65535], ["LX9GetInput", 4], "input", 65535),
    (["NQ7SetMode", 5, 2], ["NQ7GetMode", 5], "mode", 2),
    (["NQ7SetModeVolatile", 5, 1], ["NQ7GetMode", 5], "mode", 1),
    (["NQ7SetResolution", 5, 3, 11], ["NQ7GetResolution", 5, 3], "resolution", 11),
    (["NQ7SetPosition", 5, 1, 500], ["NQ7GetPosition", 5, 1], "position", 500),
    (["NQ7SetPosition", 5, 2, -3], ["NQ7GetAllPositions", 5], "position3", -3),
    (["NQ7SetCMR", 5, 0, 77], ["NQ7GetCMR", 5, 0], "cmr", 77),
    (["Q4SetPosition", 2, "0x10"], ["Q4StopClocks", 2], None, None),
    (["Q4SetOrigin", 2], ["Q4GetPosition", 2], "position", 0),
    (["Q4SetPosition", 1, "010"], ["Q4GetPosition", 1], "position", 10),
]


class RoundTrip(BusTest):
    def test_set_then_get_per_family(self):
        self.init_bus()
        for set_args, get_args, out, value in ROUND_TRIPS:
            with self.subTest(set=set_args):
                s = call(*set_args)
                self.assertEqual((s["status"], s["exit"], s["exit_code"]), (0, 0, 0), s)
                if len(set_args) > 2:
                    self.assertEqual(list(s["args"].values())[-1], int(str(set_args[-1]), 0)
                                     if str(set_args[-1]).startswith("0x") else int(set_args[-1]))
                g = call(*get_args)
                self.assertEqual(g["status"], 0, g)
                if out:
                    self.assertEqual(g["out"][out], value)

    def test_text_output_names_every_out_parameter(self):
        self.init_bus()
        r = kobctl("GetDeviceInfo", 4)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.out.splitlines(), ["GetDeviceInfo(4, &info1, &info2, &info3, &info4) = 0",
                                              "    info1 = 3", "    info2 = 900", "    info3 = 30001",
                                              "    info4 = 768"])
        # Export names are matched without regard to case.
        self.assertEqual(call("q4getposition", 1)["command"], "Q4GetPosition")

    def test_device_address_change_moves_the_device(self):
        self.init_bus()
        self.assertEqual(call("SetDeviceAddress", 1, 20)["status"], 0)
        self.assertEqual(call("Q4GetMode", 20)["status"], 0)
        self.assertEqual(call("Q4GetMode", 1)["status"], 3002)

    def test_raw_commands_send_and_receive_bytes(self):
        self.init_bus()
        r = call("Mcommand", "0x10,0x20,0xff", 3, 5)
        self.assertEqual(r["status"], 0, r)
        self.assertEqual(r["args"], {"command": [0x10, 0x20, 0xFF], "sizeout": 3, "sizein": 5})
        self.assertEqual(r["out"]["reply"], [0x10, 0x20, 0xFF, 0, 0])
        # One byte per element: 511 and -1 go out as 255 and come back as 255.
        r = call("McommandLong", "65,511,-1", 3, 3)
        self.assertEqual(r["status"], 0, r)
        self.assertEqual(r["out"]["reply"], [65, 255, 255])
        t = kobctl("Mcommand", "1 2", 2, 2)
        self.assertIn("reply = 0x01 0x02", t.out)


# Call, status, a piece of the message that follows the banner.
ERRORS = [
    (["Q4GetPosition", 9], 3002, "no device at address 9"),
    (["Q4GetPosition", 3], 3003, "is a P6, not a Q4"),
    (["Q4SetMode", 1, 7], 3004, "out of range"),
    (["SetBaudRate", 1234], 3004, "not supported"),
    (["SetDeviceAddress", 1, 2], 3006, "in use"),
    (["McommandLong", "", 0, 141], 13001, "function McommandLong \nCommand aborted, sizein too large"),
    (["NQ7GetPosition", 5, 4], 13002, "channel out of range"),
    (["NQ7SetCMR", 5, -1, 3], 13002, "channel out of range"),
]


class Errors(BusTest):
    def check_failure(self, r, status, text):
        self.assertEqual(r["status"], status, r)
        self.assertEqual((r["ok"], r["exit"], r["exit_code"], r["error"]), (False, 1, 1, "call_failed"))
        self.assertTrue(r["error_text"].startswith(banner()), r["error_text"])
        self.assertEqual(r["message"], r["error_text"][len(banner()):])
        self.assertIn(text, r["error_text"])
        self.assertNotIn("out", r, "out-parameters are shown only for a call that returned 0")

    def test_each_kind_of_error_message(self):
        before = call("Q4GetPosition", 1)
        self.check_failure(before, 3001, "bus not initialised")
        self.init_bus()
        for args, status, text in ERRORS:
            with self.subTest(call=args):
                self.check_failure(call(*args), status, text)
        self.assertEqual(call("Q4SetSleep")["status"], 0)
        self.check_failure(call("Q4GetMode", 1), 3007, "asleep")

    def test_text_output_shows_status_name_and_error_text(self):
        self.init_bus()
        r = kobctl("NQ7GetPosition", 5, 4)
        self.assertEqual(r.code, 1)
        self.assertEqual(r.out.splitlines(), [
            "NQ7GetPosition(5, 4, &position) = 13002  (KOB_ERR_CHANNEL_RANGE)",
            "    error text: " + banner().rstrip("\n"),
            "                function NQ7GetPosition ",
            "                Command aborted, channel out of range"])


# The five questions answer through their status: kobctl prints the answer
# and exits 0; only the exchange's own failures exit 1.
# simulator options, question, status, exit code, answer text
QUESTIONS = [
    (None, "IsInitialized", 0, 0, None),
    ("init", "IsInitialized", 1, 0, "bus initialised on COM1"),
    ("init", "GetCommPort", 1, 0, "comm port: COM1"),
    ("init", "IsAnalog", 0, 0, None),
    ("init", "GetNumberOfDevices", 5, 0, "number of devices: 5"),
    ("init", "GetBusyStatus", 1, 0, "busy: 1 position(s) moving"),
    ('--fail GetBusyStatus:4711:"relay 3 stuck"', "GetBusyStatus", 4711, 0, "relay 3 stuck"),
    ("--no-answer GetNumberOfDevices", "GetNumberOfDevices", 258, 1, None),
]


class Questions(BusTest):
    def test_the_answer_is_printed_and_exits_0(self):
        for options, question, status, exit_code, text in QUESTIONS:
            with self.subTest(question=question, options=options):
                stop_simulator()
                if options == "init":
                    self.init_bus()
                    options = None
                r = call(question, sim_options=options)
                self.assertEqual((r["status"], r["exit"], r["exit_code"]), (status, exit_code, exit_code), r)
                if exit_code == 0:
                    self.assertEqual(r["answer"], status)
                    self.assertEqual(r.get("answer_text"), text)
                else:
                    self.assertEqual(r["error"], "call_failed")
                    self.assertIn("WAIT_TIMEOUT", r["error_text"])
        stop_simulator()
        self.init_bus()
        t = kobctl("GetNumberOfDevices")
        self.assertEqual(t.code, 0)
        self.assertEqual(t.out.splitlines(), ["GetNumberOfDevices() = 5", "    answer = 5",
                                              "    server text: number of devices: 5"])


class Faults(BusTest):
    def test_no_answer_is_a_reply_timeout(self):
        r = call("Q4GetMode", 1, sim_options="--no-answer Q4GetMode")
        self.assertEqual(r["status"], 258, r)
        self.assertEqual(r["error_text"], banner() + "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT")

    def test_injected_result_reaches_the_caller_with_its_message(self):
        r = call("Q4GetMode", 1, sim_options='--fail Q4GetMode:4711:"relay 3 stuck"')
        self.assertEqual((r["status"], r["exit_code"]), (4711, 1), r)
        self.assertEqual(r["error_text"], banner() + "relay 3 stuck")

    def test_a_scan_goes_on_past_answered_failures_and_stops_where_no_answer_comes(self):
        # Every device answers its information with a failure: each is
        # listed with it, and the probing goes on until all five answered.
        r = call("scan", sim_options="--fail GetAllDeviceInfo:3009:unplugged")
        self.assertEqual(r["exit_code"], 1)
        self.assertEqual([(d["address"], d["info_status"]) for d in r["devices"]], [(a, 3009) for a in range(1, 6)])
        self.assertNotIn("stopped_at", r)
        self.assertEqual(stop_simulator(), 0)

        # A Q4's mode answers 200 ms after its call gave up: the rest of
        # that Q4 is not read, and the scan goes on with the next device,
        # whose call first waits for the late reply and then, with more
        # than half its time-out left, sends its own.
        r = call("scan", sim_options="--delay Q4GetMode:1200")
        self.assertEqual(r["exit_code"], 1)
        self.assertEqual([d["family"] for d in r["devices"]], ["Q4", "Q4", "P6", "LX9", "NQ7"])
        for q4 in r["devices"][:2]:
            self.assertEqual(q4["values"], {"mode": None, "resolution": None, "position": None})
            self.assertEqual([(e["value"], e["status"]) for e in q4["errors"]], [("mode", 258)])
        self.assertEqual(r["devices"][2]["values"], {"input": 0})
        self.assertNotIn("stopped_at", r)
        self.assertEqual(stop_simulator(), 0)

        # No information gets an answer: the scan stops at the first
        # address instead of waiting out a time-out at each of the others.
        with tempfile.TemporaryDirectory() as d:
            trace = os.path.join(d, "trace.txt")
            r = call("scan", sim_options='--no-answer GetAllDeviceInfo --trace "%s"' % winpath(trace))
            self.assertEqual((r["exit_code"], r["device_count"], r["stopped_at"]), (1, 5, 1))
            self.assertEqual(r["devices"], [{"address": 1, "info_status": 258,
                                             "errors": [{"call": "GetAllDeviceInfo", "status": 258,
                                                         "message": "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT"}]}])
            self.assertEqual(stop_simulator(), 0)
            with open(trace) as f:
                probes = [l for l in f if "GetAllDeviceInfo" in l]
            self.assertEqual(len(probes), 1, probes)

    def test_lock_held_by_a_slow_call_times_out_others(self):
        # A raw command answered after 5 s holds the bus lock that long; a
        # second client's call gives up after its 1 s lock wait.
        self.init_bus(sim_options="--delay Mcommand:5000")
        slow = subprocess.Popen([WINE, os.path.join(BIN, "kobctl.exe"), "--json", "Mcommand", "1", "1", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                stdin=subprocess.DEVNULL, env=kobctl_env())
        try:
            time.sleep(1.5)
            blocked = call("GetBusyStatus")
        finally:
            out = slow.communicate(timeout=60)[0]
        self.assertEqual((blocked["status"], blocked["exit_code"]), (1000100, 1), blocked)
        self.assertEqual(blocked["error_text"], banner() + "Server timeout \nMake sure KOB32Srv has not been closed")
        self.assertEqual(json.loads(out)["out"]["reply"], [1])


class Trace(BusTest):
    def test_each_call_is_one_trace_line_between_register_and_unregister(self):
        with tempfile.TemporaryDirectory() as d:
            trace = os.path.join(d, "trace.txt")
            self.init_bus(sim_options='--trace "%s"' % winpath(trace))
            self.assertEqual(call("Q4SetPosition", 2, 300)["status"], 0)
            self.assertEqual(stop_simulator(), 0)
            with open(trace) as f:
                lines = f.read().splitlines()
        names = [re.search(r" (\w+)\((\d+)\)", l).group(1) for l in lines]
        self.assertEqual(names, ["Register", "InitializeKOB", "Unregister",
                                 "Register", "Q4SetPosition", "Unregister"])
        self.assertRegex(lines[4], r"Q4SetPosition\(29\) req=2,300 result=0")

    def test_options_for_a_simulator_that_already_runs_are_not_used_and_kobctl_says_so(self):
        self.init_bus()
        with tempfile.TemporaryDirectory() as d:
            trace = os.path.join(d, "trace.txt")
            r = kobctl("IsInitialized", sim_options='--trace "%s"' % winpath(trace))
            self.assertEqual(r.code, 0, r.err)
            self.assertIn("a simulator is already running, so KOBSIM_OPTIONS", r.err)
            self.assertIn("is not used", r.err)
            self.assertIn("KOBSrv32.EXE --stop", r.err)
            self.assertFalse(os.path.exists(trace))
        # No options, no note; options for the simulator a call starts, no note.
        self.assertEqual(kobctl("IsInitialized").err, "")
        self.assertEqual(stop_simulator(), 0)
        self.assertEqual(kobctl("IsInitialized", sim_options="--exit-when-idle").err, "")


class Watch(BusTest):
    def test_watch_several_devices_count_times_with_absolute_times(self):
        self.init_bus()
        before = datetime.datetime.now(datetime.timezone.utc)
        r = kobctl("--json", "watch", 2, 3, 5, "--count", 4, "--interval", 200)
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(r.code, 0, r.err)
        readings = r.json_lines()
        self.assertEqual([x["reading"] for x in readings], [1, 2, 3, 4])
        times = [datetime.datetime.fromisoformat(x["time"]) for x in readings]
        for t in times:
            self.assertTrue(before - datetime.timedelta(seconds=2) <= t <= after + datetime.timedelta(seconds=2), t)
        self.assertEqual(times, sorted(times))
        for x in readings:
            self.assertEqual([d["address"] for d in x["devices"]], [2, 3, 5])
            q4, p6, nq7 = x["devices"]
            self.assertEqual((q4["family"], q4["status_flags"], list(q4["values"])), ("Q4", ["moving"], ["position"]))
            self.assertEqual(p6["values"], {"input": 0})
            self.assertEqual([c["position"] for c in nq7["channels"]], [0, 0, 0, 0])
        positions = [x["devices"][0]["values"]["position"] for x in readings]
        self.assertEqual(positions, sorted(set(positions)), "device 2 moves: positions must rise")

    def test_watch_without_addresses_shows_every_device_as_plain_lines(self):
        # Not a terminal: one line per device and reading, with the time.
        r = kobctl("watch", "--count", 2, "--interval", 50, "--all")
        self.assertEqual(r.code, 0, r.err)
        lines = r.out.splitlines()
        self.assertEqual(lines[0], "(the bus was not initialised: InitializeKOB(1, 0) = 0)")
        rows = [l.split(" ", 4) for l in lines[1:]]
        self.assertEqual([(int(x[1]), x[2]) for x in rows], [(d[0], d[1]) for d in DEFAULT_BUS] * 2)
        for x in rows:
            datetime.datetime.fromisoformat(x[0])
        self.assertEqual(rows[4][4], "mode=0 position=0,0,0,0 resolution=1,1,1,1 cmr=0,0,0,0")

    def test_watch_reports_a_device_that_is_not_there(self):
        self.init_bus()
        r = kobctl("watch", 1, 9, "--count", 2, "--interval", 10)
        self.assertEqual(r.code, 1)
        self.assertEqual([l.split(" ", 1)[1] for l in r.out.splitlines()],
                         ["1 Q4 - position=0", "9 ? err 3002 -"] * 2)
        # Why, as a scan says it, once.
        self.assertEqual(r.err, "kobctl: watch: address 9, GetAllDeviceInfo: 3002 no device at address 9 "
                                "(GetAllDeviceInfo)\n")

    def test_watch_as_csv(self):
        r = kobctl("watch", 2, 3, 5, "--csv", "--count", 4, "--interval", 100)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.err, "(the bus was not initialised: InitializeKOB(1, 0) = 0)\n",
                         "CSV is data alone: the note goes to standard error")
        rows = list(csv.reader(io.StringIO(r.out)))
        self.assertEqual(rows[0], ["time_utc", "epoch_ms", "2.position", "3.input", "5.position0", "5.position1",
                                   "5.position2", "5.position3"])
        self.assertEqual(len(rows), 5)
        now = datetime.datetime.now(datetime.timezone.utc)
        times = []
        for row in rows[1:]:
            self.assertEqual(len(row), len(rows[0]))
            t = datetime.datetime.strptime(row[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
            self.assertEqual(int(t.timestamp() * 1000 + 0.5), int(row[1]), "the ISO time and epoch ms are one moment")
            self.assertLess(abs((now - t).total_seconds()), 30)
            times.append(int(row[1]))
            self.assertEqual(row[3:], ["0"] * 5)
        self.assertEqual(times, sorted(times))
        positions = [int(row[2]) for row in rows[1:]]
        self.assertEqual(positions, sorted(set(positions)), "device 2 moves: positions must rise")
        every = kobctl("watch", "--csv", "--all", "--count", 1)
        header = list(csv.reader(io.StringIO(every.out)))[0]
        self.assertEqual(header[2:5], ["1.mode", "1.resolution", "1.position"])
        self.assertIn("5.cmr3", header)


class Batch(BusTest):
    def test_a_thousand_calls_in_one_process(self):
        with tempfile.TemporaryDirectory() as d:
            trace = os.path.join(d, "trace.txt")
            calls = os.path.join(d, "calls.txt")
            with open(calls, "w") as f:
                f.write("\ufeff# set and read back, 500 times\nInitializeKOB 1 0\n")
                for i in range(499):
                    f.write("Q4SetPosition 1 %d\nq4getposition 1\n\n" % (i * 7 - 1000))
                f.write("Q4GetPosition abc\nNQ7GetPosition 5 4\nGetNumberOfDevices\n")
            r = kobctl("--json", "batch", winpath(calls), sim_options='--trace "%s"' % winpath(trace), timeout=120)
            self.assertEqual(stop_simulator(), 0)
            with open(trace) as f:
                traced = [re.search(r" (\w+)\(", l).group(1) for l in f.read().splitlines()]
        self.assertEqual(r.code, 2, "the highest exit status of its lines: a bad argument")
        results = r.json_lines()
        self.assertEqual(len(results), 1002)
        self.assertEqual(traced.count("Register"), 1, "one process, one load")
        # 999 calls of the loop and GetNumberOfDevices; the bad line and the
        # refused channel send nothing.
        self.assertEqual(len(traced), 1 + 1000 + 1, "register, 1000 exchanges, unregister")
        self.assertEqual(results[0]["line"], 2)
        for i in range(499):
            s, g = results[1 + 2 * i], results[2 + 2 * i]
            self.assertEqual((s["command"], s["status"]), ("Q4SetPosition", 0))
            self.assertEqual((g["command"], g["out"]["position"], g["line"]), ("Q4GetPosition", i * 7 - 1000, 4 + 3 * i))
        bad, channel, question = results[-3:]
        self.assertEqual((bad["error"], bad["exit"]), ("bad_arguments", 2))
        self.assertIn("'abc' is not a whole number", bad["error_text"])
        self.assertEqual((channel["status"], channel["exit"]), (13002, 1))
        self.assertEqual((question["answer"], question["exit"]), (5, 0))

    def test_commands_from_standard_input_one_result_line_each(self):
        r = kobctl("-", stdin='InitializeKOB 1 0\nMcommand "1 2" 2 2\nQ4GetPosition 9\nbatch x\n'
                              'Q4SetPosition 1 "5\nGetNumberOfDevices\n')
        self.assertEqual(r.code, 2)
        self.assertEqual(r.out.splitlines(), [
            "InitializeKOB(1, 0) = 0",
            "Mcommand(command, 2, reply, 2) = 0  reply=0x01 0x02",
            "Q4GetPosition(9, &position) = 3002  error: no device at address 9 (Q4GetPosition)",
            "line 4: error: batch: a batch cannot run another batch",
            "line 5: error: a double quote is not closed",
            "GetNumberOfDevices() = 5  answer=5 (number of devices: 5)"])

    def test_a_file_in_every_form_a_user_types(self):
        # An absolute Unix path is a file, never a /option, also from a
        # current folder on another drive than the one that maps the Unix
        # root (C:, where "/tmp/x" alone would mean C:\tmp\x).
        drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        with tempfile.TemporaryDirectory() as d:
            calls = os.path.join(d, "calls.txt")
            with open(calls, "w") as f:
                f.write("IsInitialized\n")
            rows = [
                ("/abs", calls, None),
                ("/abs from C:", calls, drive_c),
                ("Z:/abs", "Z:" + calls, None),
                ("Z:\\abs", "Z:" + calls.replace("/", "\\"), None),
                ("relative", "calls.txt", d),
                ("relative up", os.path.join("..", os.path.basename(d), "calls.txt"), d),
            ]
            for name, path, cwd in rows:
                with self.subTest(form=name, path=path):
                    r = kobctl("batch", path, cwd=cwd)
                    self.assertEqual((r.code, r.out), (0, "IsInitialized() = 0  answer=0\n"), r.err)
                    j = kobctl("--json", "batch", path, cwd=cwd)
                    self.assertEqual(j.json()["command"], "IsInitialized", j.err)

    def test_an_unreadable_file_is_a_usage_error(self):
        r = kobctl("batch", "no-such-file.txt")
        self.assertEqual(r.code, 2)
        self.assertIn("batch: cannot read no-such-file.txt", r.err)
        self.assertEqual(stop_simulator(), 3, "nothing loaded the library")


def server(*args, timeout=30):
    """KOBSrv32.EXE with arguments (--control ...): a Run."""
    return Run(*run_wine([os.path.join(BIN, "KOBSrv32.exe")] + [str(a) for a in args], env=kobctl_env(),
                         timeout=timeout))


# A control command, then a library call that must see what it changed:
# tool ("server": KOBSrv32.EXE --control, "kobctl": kobctl sim), control
# words, the call, and its status and out-parameter (name, value).
SIM_CHANGES = [
    ("server", ["move 1 1234"], ["Q4GetPosition", 1], 0, ("position", 1234)),
    ("kobctl", ["move", 1, -50], ["Q4GetPosition", 1], 0, ("position", -50)),
    ("kobctl", ["MOVE", 5, 2, "0x10"], ["NQ7GetPosition", 5, 2], 0, ("position", 16)),
    ("kobctl", ["move", 4, 2, -7], ["LX9GetPosition2", 4], 0, ("position", -7)),
    ("kobctl", ["speed", 2, 0], ["GetBusyStatus"], 0, None),
    ("kobctl", ["input", 3, 200], ["P6GetInput", 3], 0, ("input", 200)),
    ("kobctl", ["fault", "fail", "Q4GetMode:4711:relay", "3", "stuck"], ["Q4GetMode", 1], 4711, None),
    ("kobctl", ["fault", "clear"], ["Q4GetMode", 1], 0, ("mode", 0)),
    ("kobctl", ["remove", 3], ["P6GetInput", 3], 3002, None),
    ("kobctl", ["add", "P6", 30, "input=7"], ["P6GetInput", 30], 0, ("input", 7)),
]

# Refused by the simulator, which changes nothing: words and a piece of
# standard error (exit status 1). What kobctl itself refuses (exit 2) is in
# BAD_ARGUMENTS.
SIM_REFUSALS = [
    (["move", 9, 1], "kobctl: sim: no device at address 9\n"),
    (["move", 1, "abc"], "'abc' is not a whole number"),
    (["speed", 1, 1, 5], "a Q4 at address 1 has one position"),
    (["fault", "fail", "Q4GetPosition:0"], "RESULT 0 is success"),
    (["fault", "fail", "Q4GetMode:4711:" + "x" * 1100], "longer than 1024 bytes"),
]

# What kobctl refuses before sending anything (exit 2), with the command
# meant: words and the message's piece.
SIM_USAGE_ERRORS = [
    (["frobnicate"], "kobctl: sim: unknown command 'frobnicate' (kobctl sim --help lists the commands)\n"),
    (["mvoe", 1, 5], "kobctl: sim: unknown command 'mvoe' (did you mean move?)\n"),
    (["move"], "kobctl: sim: move needs ADDRESS [CHANNEL] POSITION: 2 words are missing\n"
               "usage: kobctl sim move ADDRESS [CHANNEL] POSITION\n"),
    (["remove", 3, 4], "kobctl: sim: remove takes ADDRESS, got 2 words\n"),
    (["fault", "delya", "Q4GetMode:5"], "unknown fault 'delya' (did you mean delay?)"),
    (["--jsn", "state"], "kobctl: sim: unknown option --jsn (did you mean --json?)"),
]


class Sim(BusTest):
    """kobctl sim: a command to the running simulator's control channel."""

    def test_a_change_is_seen_by_the_next_call_and_sim_never_loads_the_library(self):
        with tempfile.TemporaryDirectory() as d:
            trace = os.path.join(d, "trace.txt")
            self.init_bus(sim_options='--trace "%s"' % winpath(trace))
            for tool, words, read, status, out in SIM_CHANGES:
                with self.subTest(tool=tool, words=words):
                    if tool == "server":
                        c = server("--control", *words)
                    else:
                        c = kobctl("sim", *words)
                    self.assertEqual((c.code, c.err), (0, ""), c.out)
                    r = call(*read)
                    self.assertEqual(r["status"], status, r)
                    if out:
                        self.assertEqual(r["out"][out[0]], out[1], r)
            self.assertEqual(stop_simulator(), 0)
            with open(trace) as f:
                registered = [l for l in f.read().splitlines() if " Register(" in l]
        self.assertEqual(len(registered), 1 + len(SIM_CHANGES),
                         "only InitializeKOB and the reading calls load the library")

    def test_results_for_people_and_as_json(self):
        self.init_bus()
        self.assertEqual(kobctl("sim", "speed", 2, 0).code, 0, "the moving Q4 stops: the bus stays as it is")
        r = kobctl("sim", "move", 1, 77)
        self.assertEqual((r.code, r.out, r.err), (0, "address=1 family=Q4 position=77\n", ""))
        j = kobctl("--json", "sim", "move", 1, 78)
        self.assertEqual((j.code, j.json()), (0, {"command": "sim", "request": "move 1 78", "ok": True, "exit": 0,
                                                  "result": {"address": 1, "family": "Q4", "position": 78}}))
        # A text result as it is, the same as the simulator's own --control.
        bus = kobctl("sim", "bus")
        self.assertEqual(bus.code, 0, bus.err)
        self.assertEqual(bus.out, server("--control", "bus").out)
        self.assertIn("device address=1 family=Q4 model=400 serial=10001 version=0x0100 mode=0 resolution=1 "
                      "position=78 speed=0\n", bus.out)
        state = kobctl("--json", "sim", "state").json()["result"]
        self.assertEqual([d["address"] for d in state["devices"]], [1, 2, 3, 4, 5])
        self.assertEqual(state["clients"], [], "sim is no client of the library")
        # Every reply in one text form: key=value words, each list or object
        # inside on lines of its own; the simulator's --control says the same.
        fault = kobctl("sim", "fault", "delay", "Q4GetMode:100")
        self.assertEqual((fault.code, fault.out),
                         (0, 'rule="--delay Q4GetMode:100"\nrules:\n  --delay Q4GetMode:100\n'))
        self.assertEqual(kobctl("sim", "fault", "clear").out, "cleared=1\nrules: none\n")
        text = kobctl("sim", "state").out
        self.assertRegex(text, r"^initialised=true port=1 analog=false baud=9600 q4_asleep=false strobes=0\n"
                               r"devices:\n  address=1 family=Q4 model=400 serial=10001 version=256 positions=78 ")
        self.assertIn("\n  address=5 family=NQ7 model=700 serial=40001 version=1024 positions=0,0,0,0 ", text)
        self.assertIn("\nclients: none\nfaults: none\n", text)
        self.assertEqual(server("--control", "state").out, text)
        removed = kobctl("sim", "remove", 3)
        self.assertEqual(removed.out, "removed: address=3 family=P6 model=600 serial=20001 version=512 input=output "
                                      "input_value=0 output=0 initial_output=0 motors=0 initial_motors=0\n")
        for line in (fault.out + text + removed.out).splitlines():
            self.assertFalse(line.lstrip().startswith(("{", "[", '"')), "JSON in the text form: %r" % line)
        # A device plugged in without its identity is one of the default
        # bus's of its family, with a serial no device of that family has.
        self.assertEqual(kobctl("sim", "add", "P6", 30).code, 0)
        self.assertIn("address=31 family=P6 model=600 serial=20002 version=512 ", kobctl("sim", "add", "P6", 31).out)
        self.assertEqual(call("GetDeviceInfo", 30)["out"], {"info1": 2, "info2": 600, "info3": 20001, "info4": 512})

        refused = kobctl("sim", "move", 9, 1, "--json")
        self.assertEqual((refused.code, refused.err), (1, ""))
        self.assertEqual(refused.json(), {"command": "sim", "request": "move 9 1", "ok": False, "exit": 1,
                                          "error": "sim_refused", "error_text": "no device at address 9"})

    def test_refusals_change_nothing(self):
        self.init_bus()
        self.assertEqual(kobctl("sim", "speed", 2, 0).code, 0, "the moving Q4 stops: the bus stays as it is")
        before = kobctl("sim", "bus").out
        for words, message in SIM_REFUSALS:
            with self.subTest(words=words):
                r = kobctl("sim", *words)
                self.assertEqual((r.code, r.out), (1, ""), r.err)
                self.assertIn(message, r.err)
        self.assertEqual(kobctl("sim", "bus").out, before)
        self.assertEqual(kobctl("sim", "fault", "list").out, "")

    def test_usage_errors_exit_2_with_the_command_meant_and_send_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            trace = os.path.join(d, "trace.txt")
            self.init_bus(sim_options='--trace "%s"' % winpath(trace))
            for words, message in SIM_USAGE_ERRORS:
                with self.subTest(words=words):
                    r = kobctl("sim", *words)
                    self.assertEqual((r.code, r.out), (2, ""), r.err)
                    self.assertIn(message, r.err)
                    j = kobctl("--json", "sim", *words)
                    self.assertEqual((j.code, j.json()["error"], j.json()["exit"]), (2, "bad_arguments", 2))
            self.assertEqual(stop_simulator(), 0)
            with open(trace) as f:
                controls = [l for l in f if " control " in l]
            self.assertEqual(controls, [], "nothing reached the simulator")
        # They need no simulator to be told.
        self.assertEqual(kobctl("sim", "move").code, 2)
        self.assertEqual(stop_simulator(), 3)

    def test_no_simulator_is_exit_3_and_starts_none(self):
        r = kobctl("sim", "state")
        self.assertEqual((r.code, r.out), (3, ""))
        self.assertIn("kobctl: sim: no simulator is running", r.err)
        j = kobctl("--json", "sim", "move", 1, 5)
        self.assertEqual((j.code, j.json()["error"], j.json()["exit"]), (3, "no_simulator", 3))
        self.assertEqual(server("--control", "state").code, 3, "the simulator's own --control agrees")
        self.assertEqual(stop_simulator(), 3, "sim must not start a simulator")

    def test_in_a_batch_with_the_library_calls(self):
        # The first line finds no simulator; the next one's load starts it,
        # and the batch goes on.
        r = kobctl("-", stdin="sim state\nIsInitialized\nsim move 1 500\nInitializeKOB 1 0\n"
                              "Q4GetPosition 1\nsim move 9 1\nsim --json fault list\n")
        self.assertEqual(r.code, 3, "the highest status of its lines: no simulator at line 1")
        lines = r.out.splitlines()
        self.assertRegex(lines[0], r"^line 1: error: sim: no simulator is running")
        self.assertEqual(lines[1:], [
            "IsInitialized() = 0  answer=0",
            "address=1 family=Q4 position=500",
            "InitializeKOB(1, 0) = 0",
            "Q4GetPosition(1, &position) = 0  position=500",
            "line 6: error: sim: no device at address 9",
            '{"command":"sim","request":"fault list","ok":true,"exit":0,"result":[],"line":7}'])

    def test_help_lists_the_simulators_commands(self):
        h = kobctl("sim", "--help")
        self.assertEqual((h.code, h.err), (0, ""))
        listed = re.findall(r"^  (\S.*)$", h.out.split("Commands")[1].split("\n\n")[0], re.M)
        self.init_bus()
        theirs = []
        for line in kobctl("sim", "help").out.splitlines():
            theirs += [u.strip() for u in line.split(" -- ")[0].split(" | ")]
        self.assertEqual(listed, theirs, "kobctl sim --help and the simulator's help disagree")
        self.assertIn("\n  sim COMMAND...\n", kobctl("--help").out)


# Output to a pipe, as `kobctl scan | grep Q4`: the pipe must end when kobctl
# ends, also when the call started the simulator (which goes on running),
# and a watch or batch whose reader is gone must end. Each row runs a shell
# pipeline to its end; a pipe left open fails the row with the time-out.
# name, simulator running before, the program's words, standard input,
# the consumer, a piece of its output.
PIPED = [
    ("scan starts the simulator", False, ["scan"], None, "grep Q4", " moving "),
    ("scan, simulator running", True, ["scan"], None, "grep Q4", " moving "),
    ("watch", True, ["watch", 2, "--count", 3, "--interval", 50], None, "cat", " 2 Q4 moving position="),
    ("watch without an end, reader gone", False, ["watch", 2, "--interval", 20], None, "head -n 2", " 2 Q4 "),
    ("batch", False, ["-"], "IsInitialized\nQ4GetPosition 1\n" * 3, "head -n 2", "IsInitialized() = "),
    ("batch with a watch, reader gone", True, ["-"], "GetBusyStatus\nwatch 2 --interval 20\n", "head -n 3",
     "GetBusyStatus() = 1"),
    ("sim", True, ["sim", "state"], None, "grep -c address", "5"),
]


class Pipes(BusTest):
    def pipeline(self, program, words, stdin, consumer, redirect=""):
        """Runs `program words... | consumer` with standard error to a file
        (see run_wine); returns (the consumer's exit status, its output, the
        program's standard error)."""
        with tempfile.TemporaryFile("w+", errors="replace") as err:
            try:
                p = subprocess.run(["sh", "-c", '"$0" "$@" %s| %s' % (redirect, consumer), *program,
                                    *[str(w) for w in words]],
                                   input=stdin, stdout=subprocess.PIPE, stderr=err, text=True,
                                   env=kobctl_env() | {"KOB_BIN": BIN}, timeout=40,
                                   stdin=None if stdin else subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                self.fail("the pipe did not end within 40 s of the start")
            err.seek(0)
            return p.returncode, p.stdout, err.read()

    def test_piped_output_ends_with_kobctl(self):
        for name, running, words, stdin, consumer, piece in PIPED:
            for program in ([WINE, os.path.join(BIN, "kobctl.exe")], [os.path.join(ROOT, "kob")]):
                with self.subTest(row=name, program=program[-1]):
                    stop_simulator()
                    if running:
                        self.init_bus()
                    code, out, err = self.pipeline(program, words, stdin, consumer)
                    self.assertEqual(code, 0, err)
                    self.assertIn(piece, out)

    def test_kob_passes_standard_error_into_a_pipe_too(self):
        # ./kob keeps kobctl's standard error off a pipe that the simulator
        # the call starts would hold, and passes it on when kobctl ends.
        kob = [os.path.join(ROOT, "kob")]
        code, out, err = self.pipeline(kob, ["scan"], None, "grep Q4", redirect="2>&1 ")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(len(out.splitlines()), 2, out)
        code, out, err = self.pipeline(kob, ["Q4GetPositon", 1], None, "cat", redirect="2>&1 ")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("kobctl: unknown command 'Q4GetPositon' (did you mean Q4GetPosition?)", out)


# Arguments kobctl must refuse with exit status 2 and a message on standard
# error, before anything loads the library (so no simulator starts). The
# whole table of rules is in the native unit tests; these are what a user
# types.
BAD_ARGUMENTS = [
    ([], "kobctl: no command given\nusage: kobctl [--json] COMMAND [ARGS...]"),
    (["NoSuchCall"], "unknown command 'NoSuchCall'"),
    (["Q4GetPositon", 1], "unknown command 'Q4GetPositon' (did you mean Q4GetPosition?)"),
    (["Q4GetPosition"], "Q4GetPosition takes 1 argument, got 0\nusage: kobctl Q4GetPosition DEVICE  -> position"),
    (["Q4GetPosition", "abc"], "DEVICE: 'abc' is not a whole number"),
    (["Q4SetPosition", 1, "99999999999"], "POSITION: '99999999999' is out of range -2147483648..2147483647"),
    (["Mcommand", "1,2,3", 1, 1], "SIZEOUT is 1 but COMMAND has 3 elements"),
    (["Mcommand", "1,,2", 3, 0], "item 2 of '1,,2' is empty"),
    (["Mcommand", ",".join(["1"] * 121), 121, 0], "COMMAND has 121 bytes, at most 120 can be sent"),
    (["Mcommand", "1,0x100", 2, 0], "COMMAND: '0x100' is out of range 0..255"),
    (["watch", 2, "--count", 0], "--count: '0' is out of range 1..1000000000"),
    (["scan", "--init", 1], "--init needs 2 values"),
    (["--bogus", "scan"], "unknown option --bogus"),
    (["sim"], "kobctl: sim needs a COMMAND"),
    (["sim", "--bogus", "state"], "sim: unknown option --bogus"),
    (["sim", "move 1\n2"], "sim: COMMAND is one line"),
    (["sim", "frobnicate"], "kobctl: sim: unknown command 'frobnicate'"),
    (["--jsn", "scan"], "kobctl: unknown option --jsn (did you mean --json?)"),
    (["watch", 2, "--intreval", 50], "unknown option --intreval (did you mean --interval?)"),
    (["settings", "restroe", "x.bus"], "settings: unknown action 'restroe' (did you mean restore?)"),
]


class Arguments(BusTest):
    def test_bad_arguments_exit_2_with_a_message_and_load_nothing(self):
        for args, message in BAD_ARGUMENTS:
            with self.subTest(args=args):
                r = kobctl(*args)
                self.assertEqual((r.code, r.out), (2, ""), r.err)
                self.assertIn("kobctl: ", r.err)
                self.assertIn(message, r.err)
                self.assertTrue(r.err.endswith("(kobctl --help lists every command)\n"), r.err)
        self.assertEqual(stop_simulator(), 3, "a bad argument must not load the library")

    def test_errors_as_json(self):
        r = kobctl("--json", "Mcommand", "1,2,3", 1, 1)
        self.assertEqual((r.code, r.err), (2, ""))
        self.assertEqual(r.json(), {"command": "Mcommand", "ok": False, "exit": 2, "error": "bad_arguments",
                                    "error_text": "Mcommand: SIZEOUT is 1 but COMMAND has 3 elements "
                                                  "(SIZEOUT is how many of them the call sends)",
                                    "usage": "kobctl Mcommand COMMAND SIZEOUT SIZEIN  -> reply"})
        self.assertEqual(call("Nope")["error"], "unknown_command")

    def test_help_and_version_need_no_server(self):
        with open(os.path.join(ROOT, "include", "KOBDrv32.h")) as f:
            exports = re.findall(r"KOB_CALL\s+(\w+)\s*\(", f.read())
        self.assertEqual(len(set(exports)), 55)
        r = kobctl("--help")
        self.assertEqual((r.code, r.err), (0, ""))
        listed = re.findall(r"^  (\w+)", r.out, re.M)
        for name in exports + ["scan", "info", "watch", "batch"]:
            self.assertIn(name, listed)
        self.assertIn("\n  NQ7SetPosition DEVICE CHANNEL POSITION", r.out)
        self.assertIn("\n  GetAllDeviceInfo DEVICE  -> info1, info2", r.out)
        self.assertIn("Exit status:\n  0  ", r.out)
        one = kobctl("Q4SetPosition", "--help")
        self.assertEqual(one.code, 0)
        self.assertIn("usage: kobctl [--json] Q4SetPosition DEVICE POSITION", one.out)
        v = kobctl("--version")
        self.assertEqual(v.code, 0)
        self.assertEqual(v.out.splitlines()[0], "kobctl %s (32-bit)" % read_version())
        self.assertRegex(v.out.splitlines()[1], r"^KOBDrv32\.dll %s \(.*KOBDrv32\.dll\)$" % re.escape(read_version()))
        vj = call("--version")
        self.assertEqual((vj["kobctl"], vj["bits"], vj["library"]["version"]), (read_version(), 32, read_version()))
        self.assertEqual(stop_simulator(), 3, "--help and --version must not load the library")

    def test_kob_script_runs_kobctl_and_the_simulator_in_the_prefix(self):
        env = kobctl_env() | {"KOB_BIN": BIN}
        kob = os.path.join(ROOT, "kob")

        def run(*words):
            return subprocess.run([kob, *[str(w) for w in words]], capture_output=True, text=True, env=env,
                                  timeout=60)

        # ./kob server is the simulator, ./kob sim always kobctl's sim, and
        # the help that kobctl --help points to is the one ./kob sim --help shows.
        bus = run("server", "--print-bus")
        self.assertEqual(bus.returncode, 0, bus.stderr)
        self.assertIn("device address=5 family=NQ7 model=700 serial=40001", bus.stdout)
        self.assertIn("--print-bus", run("server", "--help").stdout)
        self.assertIn("sim --help lists the commands", run("--help").stdout)
        sim_help = run("sim", "--help")
        self.assertEqual(sim_help.returncode, 0)
        self.assertTrue(sim_help.stdout.startswith("usage: kobctl [--json] sim COMMAND...\n"), sim_help.stdout)
        self.assertIn("\n  move ADDRESS [CHANNEL] POSITION\n", sim_help.stdout)
        for words, piece in ((["sim", "--print-bus"], "./kob server --print-bus runs it"),
                             (["sim"], "./kob server runs the simulator itself")):
            r = run(*words)
            self.assertEqual((r.returncode, r.stdout), (2, ""), words)
            self.assertIn(piece, r.stderr)
        self.assertEqual(stop_simulator(), 3, "neither started a simulator")
        # Through a pipe, with standard input kept for batch mode.
        scan = subprocess.run([kob, "-"], input="scan\nQ4GetPosition 1\n", capture_output=True, text=True,
                              env=env, timeout=60)
        self.assertEqual(scan.returncode, 0, scan.stderr)
        self.assertIn("5 devices on the bus", scan.stdout)
        self.assertIn("Q4GetPosition(1, &position) = 0  position=0", scan.stdout)


class Stop(BusTest):
    """Stopping the simulator: one message and an honest exit code."""

    def test_stop_server_exit_codes(self):
        env = kobctl_env() | {"KOB_BIN": BIN}
        kob = os.path.join(ROOT, "kob")

        def stop_server():
            return subprocess.run([kob, "--stop-server"], capture_output=True, text=True, env=env, timeout=60)

        none = stop_server()
        self.assertEqual((none.returncode, none.stdout, none.stderr), (0, "", "KOBSrv32: no simulator is running\n"))
        self.init_bus()
        stopped = stop_server()
        self.assertEqual((stopped.returncode, stopped.stdout, stopped.stderr),
                         (0, "KOBSrv32: the simulator stopped\n", ""))
        code, out, err = run_wine([os.path.join(BIN, "KOBSrv32.exe"), "--stop"], env=kobctl_env())
        self.assertEqual((code, out, err), (3, "", "KOBSrv32: no simulator is running\n"))

        # A simulator that cannot act (its process frozen) does not stop:
        # that is not success, and not "none was running" either.
        sim = subprocess.Popen([WINE, os.path.join(BIN, "KOBSrv32.exe"), "--foreground"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=kobctl_env())
        try:
            for _ in range(100):
                if server("--control", "state").code == 0:
                    break
                time.sleep(0.1)
            os.kill(sim.pid, signal.SIGSTOP)
            stuck = stop_server()
            self.assertEqual((stuck.returncode, stuck.stdout), (4, ""))
            self.assertEqual(stuck.stderr, "KOBSrv32: the simulator did not stop within 5000 ms\n")
        finally:
            os.kill(sim.pid, signal.SIGCONT)
        # Let go, it takes the stop it was asked for.
        self.assertEqual(sim.wait(timeout=30), 0)


class Channel(BusTest):
    """kobctl channel: the exchange record's status, and a reset of a reply
    owed by a server that has ended."""

    @contextlib.contextmanager
    def killable_simulator_and_batch(self, *batch_options):
        """The simulator in the foreground, so that its process is this
        test's own and can be killed, and one kobctl batch that holds the
        library (and so the record and the objects) throughout: both, once
        the simulator serves; both are ended afterwards."""
        sim = subprocess.Popen([WINE, os.path.join(BIN, "KOBSrv32.exe"), "--foreground"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=kobctl_env())
        batch = subprocess.Popen([WINE, os.path.join(BIN, "kobctl.exe")] + list(batch_options) + ["-"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 bufsize=1, env=kobctl_env())
        try:
            for _ in range(100):
                if server("--control", "state").code == 0:
                    break
                time.sleep(0.1)
            yield sim, batch
        finally:
            batch.stdin.close()
            batch.wait(timeout=60)
            if sim.poll() is None:
                sim.kill()
                sim.wait(timeout=30)

    def test_status_and_reset_of_a_reply_owed_by_a_server_that_has_ended(self):
        with self.killable_simulator_and_batch("--json") as (sim, batch):
            def line(command):
                batch.stdin.write(command + "\n")
                batch.stdin.flush()
                return json.loads(batch.stdout.readline())

            self.assertEqual(line("InitializeKOB 1 0")["status"], 0)
            self.assertEqual(line("sim fault delay Q4GetMode:4000")["ok"], True)
            self.assertEqual(line("Q4GetMode 1")["status"], 258)
            alive = line("channel status")
            self.assertEqual((alive["server"], alive["owed"], alive["clients"]), ("alive", True, 1), alive)
            left = line("channel reset")
            self.assertEqual((left["exit"], left["settled"]), (0, False), "a running server's reply is left: %r" % left)

            sim.kill()
            sim.wait(timeout=30)
            gone = line("channel status")
            self.assertEqual((gone["server"], gone["owed"]), ("gone", True), gone)
            reset = line("channel reset")
            self.assertEqual((reset["exit"], reset["settled"], reset["server"]), (0, True, "gone"), reset)
            idle = line("channel status")
            self.assertEqual((idle["owed"], idle["sent"]), (False, idle["settled"]), idle)

    def test_a_server_gone_under_a_client_that_holds_its_objects(self):
        # The simulator is killed while another client (a batch) holds the
        # library, so its objects stay and the library starts no server:
        # kobctl says so in one line, with the remedy, and the remedy works.
        with self.killable_simulator_and_batch() as (sim, holder):
            holder.stdin.write("IsInitialized\n")
            holder.stdin.flush()
            self.assertIn("IsInitialized() = 0", holder.stdout.readline())
            sim.kill()
            sim.wait(timeout=30)
            pid = kobctl("--json", "channel", "status").json()["pid"]
            gone = ("kobctl: the server (process %d) is gone (its objects are held by 2 clients); start one with "
                    "KOBSrv32.EXE: it takes over\n" % pid)
            r = kobctl("IsInitialized", timeout=120)
            self.assertEqual(r.code, 1)
            self.assertIn("IsInitialized() = 258", r.out)
            self.assertEqual(r.err, gone, "one line, with the remedy")
            j = kobctl("--json", "scan", timeout=120)
            self.assertEqual((j.code, j.json()["server_note"]), (1, gone[len("kobctl: "):-1]))
            # The remedy: a simulator started by hand takes the objects over.
            self.assertEqual(run_wine([os.path.join(BIN, "KOBSrv32.exe")], env=kobctl_env())[0], 0)
            again = kobctl("IsInitialized")
            self.assertEqual((again.code, again.err), (0, ""), again.out)

    def test_no_answer_from_a_server_that_runs(self):
        self.init_bus(sim_options="--no-answer GetNumberOfDevices")
        pid = kobctl("--json", "channel", "status").json()["pid"]
        r = kobctl("GetNumberOfDevices")
        self.assertEqual(r.code, 1)
        self.assertEqual(r.err, "kobctl: no answer from the server: it (process %d) runs but did not answer in time: "
                                "it is busy or stuck (kobctl channel status says whether a reply is owed)\n" % pid)
        # Said once per process: a batch of such calls says it once.
        b = kobctl("-", stdin="GetNumberOfDevices\nGetNumberOfDevices\nIsInitialized\n")
        self.assertEqual(b.err.count("kobctl: no answer from the server"), 1, b.err)

    def test_text_and_no_record(self):
        r = kobctl("channel", "status")
        self.assertEqual((r.code, r.out), (0, "channel: no exchange record: no client of this library version "
                                              "holds the channel\n"))
        r = kobctl("channel", "reset")
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("nothing to settle", r.out)
        r = kobctl("channel", "clear")
        self.assertEqual(r.code, 2)
        self.assertIn("channel takes 1 argument, status or reset", r.err)


# Bad settings files: the text, and the message after "FILE: " (or, for
# one that cannot be read, after "cannot read FILE: ").
BAD_SETTINGS_FILES = [
    ("device address=1 family=Q4\ndevice address=2 family=Q4 colour=red\n", "line 2: unknown key 'colour' for a Q4"),
    ("# two at one address\ndevice address=1 family=Q4\ndevice address=1 family=P6\n", "line 3: address 1 used twice"),
    ("device address=1 family=Q9\n", "line 1: unknown family 'Q9' (Q4, P6, LX9, NQ7)"),
    ("\n\ndevice address=1 family=Q4 mode=4\n", "line 3: mode: '4' is out of range 0..3"),
    ("bus baud=1234\n", "line 1: baud rate '1234' not supported (9600, 19200, 38400, 57600, 115200)"),
]


class Settings(BusTest):
    """settings save, diff, restore against the simulator."""

    def diff(self, path, *options):
        r = kobctl("--json", "settings", "diff", path, *options)
        return r.json() | {"exit_code": r.code}

    def test_save_change_diff_restore_diff(self):
        with tempfile.TemporaryDirectory() as d:
            saved = os.path.join(d, "rig.bus")
            self.init_bus()
            self.assertEqual(kobctl("sim", "speed", 2, 0).code, 0, "the moving Q4 stops, so that it stays where saved")
            s = kobctl("settings", "save", saved, "--positions")
            self.assertEqual(s.code, 0, s.err + s.out)
            self.assertIn("saved the settings of 5 devices", s.out)
            self.assertIn("\n  P6: output, motors, initial output and initial motors", s.out)
            with open(saved) as f:
                text = f.read()
            self.assertIn("\ndevice address=1 family=Q4 model=400 serial=10001 version=0x0100 mode=0 resolution=1 "
                          "position=0\n", text)
            self.assertIn("# Not saved, as no Get call reads them:\n", text)
            # The simulator loads the same file.
            loaded = server("--print-bus", "--bus", saved)
            self.assertEqual(loaded.code, 0, loaded.err)
            self.assertIn("device address=5 family=NQ7 model=700 serial=40001", loaded.out)
            self.assertEqual(self.diff(saved)["differences"], [])

            # Changed through the simulator and through calls.
            for words in (["sim", "move", 1, 1234], ["sim", "move", 5, 2, 700], ["Q4SetMode", 1, 3],
                          ["NQ7SetCMR", 5, 2, 77], ["LX9SetResolution", 4, 9], ["SetBaudRate", 19200]):
                self.assertEqual(kobctl(*words).code, 0, words)
            diff = self.diff(saved)
            self.assertEqual(diff["exit_code"], 0)
            self.assertEqual(sorted((x["address"], x["key"], x["bus"], x["file"], x["restored"])
                                    for x in diff["differences"]),
                             [(0, "baud", 19200, 9600, True), (1, "mode", 3, 0, True),
                              (1, "position", 1234, 0, False), (4, "resolution", 9, 1, True),
                              (5, "cmr2", 77, 0, True), (5, "position2", 700, 0, False)])
            text = kobctl("settings", "diff", saved).out
            self.assertIn("address 1 Q4: mode 3, the file says 0\n", text)
            self.assertIn("address 5 NQ7: position2 700, the file says 0 (restored only with --positions)\n", text)
            self.assertTrue(text.endswith("6 settings differ from %s\n" % saved), text)

            dry = kobctl("settings", "restore", saved, "--dry-run")
            self.assertEqual(dry.code, 0, dry.out)
            self.assertIn("would call Q4SetMode(1, 0)   address 1 Q4: mode 3 -> 0\n", dry.out)
            self.assertEqual(len(self.diff(saved)["differences"]), 6, "a dry run sets nothing")

            r = kobctl("settings", "restore", saved)
            self.assertEqual(r.code, 0, r.out)
            self.assertEqual([l for l in r.out.splitlines() if " = " in l],
                             ["SetBaudRate(9600) = 0   bus: baud 19200 -> 9600",
                              "Q4SetMode(1, 0) = 0   address 1 Q4: mode 3 -> 0",
                              "LX9SetResolution(4, 1) = 0   address 4 LX9: resolution 9 -> 1",
                              "NQ7SetCMR(5, 2, 0) = 0   address 5 NQ7: cmr2 77 -> 0"])
            self.assertEqual(sorted(x["key"] for x in self.diff(saved)["differences"]), ["position", "position2"],
                             "positions only when asked for")
            r = kobctl("--json", "settings", "restore", saved, "--positions")
            self.assertEqual([c["call"] for c in r.json()["calls"]], ["Q4SetPosition(1, 0)", "NQ7SetPosition(5, 2, 0)"])
            after = self.diff(saved)
            self.assertEqual((after["exit_code"], after["differences"], after["mismatches"]), (0, [], []))
            self.assertEqual(kobctl("settings", "diff", saved).out, "no setting differs from %s\n" % saved)

    def test_a_file_whose_devices_do_not_match_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            saved = os.path.join(d, "rig.bus")
            self.init_bus()
            self.assertEqual(kobctl("settings", "save", saved).code, 0)
            self.assertEqual(kobctl("Q4SetMode", 1, 3).code, 0)
            # Another P6 at 3, and the first Q4 at another address.
            for words in (["sim", "remove", 3], ["sim", "add", "P6", 3, "serial=999"], ["SetDeviceAddress", 2, 20]):
                self.assertEqual(kobctl(*words).code, 0, words)
            r = kobctl("settings", "restore", saved)
            self.assertEqual(r.code, 1)
            self.assertIn("does not match: address 2: the file's Q4 (serial 10002) is not on the bus; a Q4 with that "
                          "serial is at address 20 (--addresses moves it back)\n", r.out)
            self.assertIn("does not match: address 3: the file's P6 has serial 20001, the bus's 999\n", r.out)
            self.assertTrue(r.out.endswith("nothing was set: the devices of %s do not match the bus (--force "
                                           "restores those that match)\n" % saved), r.out)
            self.assertEqual(call("Q4GetMode", 1)["out"]["mode"], 3, "nothing was set")
            j = kobctl("--json", "settings", "restore", saved).json()
            self.assertEqual((j["exit"], j["error"], len(j["mismatches"])), (1, "settings_mismatch", 2))
            self.assertEqual(self.diff(saved)["exit_code"], 1, "a diff says it does not match too")

            # --force restores the devices that match; --addresses finds the
            # moved one by its serial and moves it back.
            forced = kobctl("settings", "restore", saved, "--force")
            self.assertEqual(forced.code, 0, forced.out)
            self.assertIn("Q4SetMode(1, 0) = 0", forced.out)
            moved = kobctl("settings", "restore", saved, "--addresses", "--force")
            self.assertIn("SetDeviceAddress(20, 2) = 0   address 20 -> 2 (Q4 serial 10002)\n", moved.out)
            self.assertEqual(call("Q4GetMode", 2)["status"], 0, "the Q4 is back at 2")
            left = self.diff(saved)
            self.assertEqual([m["address"] for m in left["mismatches"]], [3], "only the other P6 is left")

    def test_bad_files_are_refused_with_their_line_and_load_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "bad.bus")
            for text, message in BAD_SETTINGS_FILES:
                with self.subTest(text=text):
                    with open(path, "w") as f:
                        f.write(text)
                    for action in ("diff", "restore"):
                        r = kobctl("settings", action, path)
                        self.assertEqual((r.code, r.out), (2, ""), r.err)
                        self.assertEqual(r.err, "kobctl: settings %s: %s: %s\n" % (action, path, message))
            r = kobctl("--json", "settings", "diff", os.path.join(d, "none.bus"))
            self.assertEqual((r.code, r.json()["error"]), (2, "settings_file"))
            self.assertIn("cannot read %s: " % os.path.join(d, "none.bus"), r.json()["error_text"])
            self.assertIn("it names the device NUL", kobctl("settings", "diff", "NUL").err)
        self.assertEqual(stop_simulator(), 3, "a file that cannot be used loads no library")

    def test_nothing_is_saved_when_a_value_cannot_be_read(self):
        with tempfile.TemporaryDirectory() as d:
            saved = os.path.join(d, "rig.bus")
            with open(saved, "w") as f:
                f.write("# an earlier save\n")
            self.init_bus()
            self.assertEqual(kobctl("Q4SetSleep").code, 0)
            r = kobctl("settings", "save", saved)
            self.assertEqual(r.code, 1)
            self.assertIn("settings save: nothing was written, as these could not be read:\n"
                          "  address 1 Q4, mode (Q4GetMode): 3007 Q4 device at address 1 is asleep", r.out)
            with open(saved) as f:
                self.assertEqual(f.read(), "# an earlier save\n", "the earlier file is as it was")
            self.assertEqual(kobctl("Q4SetWakeup").code, 0)
            out = kobctl("settings", "save", "-")
            self.assertEqual(out.code, 0, out.err)
            self.assertTrue(out.out.startswith("# KOB bus settings, saved by kobctl"), out.out)
            self.assertIn("saved the settings of 5 devices", out.err, "the file to standard output, the summary aside")


# What the recorded session calls, one line each, and the export each line
# of its log names: a load, answers, a failure the server answered (3002),
# one the library refused (13002), a question, raw bytes, a reply that came
# 200 ms after its call gave up (258) and was taken by the next call, an
# unload.
SESSION = [
    ("InitializeKOB 1 0", "InitializeKOB"),
    ("Q4SetPosition 1 500", "Q4SetPosition"),
    ("Q4GetPosition 1", "Q4GetPosition"),
    ("Q4GetPosition 9", "Q4GetPosition"),
    ("NQ7GetPosition 5 7", "NQ7GetPosition"),
    ("IsInitialized", "IsInitialized"),
    ("Mcommand 0x10,0x01 2 4", "Mcommand"),
    ("Q4GetMode 2", "Q4GetMode"),
    ("Q4GetPosition 1", "Q4GetPosition"),
]


class Log(BusTest):
    """kobctl log show and log stats on a log that the library wrote while
    kobctl itself ran a session against the simulator."""

    def record(self, d):
        path = os.path.join(d, "session.log")
        env = kobctl_env("--delay Q4GetMode:1200") | {"KOBDRV_LOG": winpath(path)}
        code, out, err = run_wine([os.path.join(BIN, "kobctl.exe"), "-"], env=env,
                                  stdin="".join(line + "\n" for line, _ in SESSION))
        self.assertEqual(code, 1, out + err)   # the 3002, 13002 and 258 fail their lines
        self.assertEqual(stop_simulator(), 0)
        with open(path, "rb") as f:
            raw = f.read()
        lines = [json.loads(l) for l in raw.decode("latin-1").splitlines()]
        # kobctl fetches the error text after each call that did not return 0.
        calls = [l["call"] for l in lines if l["call"] != "GetLastErrorText"]
        self.assertEqual(calls, ["Register"] + [c for _, c in SESSION] + ["Unregister"])
        return path, raw, lines

    def test_a_recorded_session_as_a_table_json_and_csv(self):
        with tempfile.TemporaryDirectory() as d:
            path, raw, lines = self.record(d)
            r = kobctl("log", "show", path)
            self.assertEqual((r.code, r.err), (0, ""))
            table = r.out.splitlines()
            self.assertRegex(table[0], r"^TIME \(UTC\) +PID/TID +CALL +ARGS +STATUS +LOCK +REPLY +TOTAL +RESULT$")
            self.assertRegex(table[1], r"^-- \d{4}-\d\d-\d\d --$")
            rows = [t for t in table[2:] if not t.startswith("-- ")]
            self.assertEqual(len(rows), len(lines), "one row a line of the log")
            self.assertEqual([t.split()[2] for t in rows],
                             ["load" if l["ev"] == "load" else "unload" if l["ev"] == "unload" else l["call"]
                              for l in lines])
            pid = lines[0]["pid"]
            self.assertIn("%d/%d  load" % (pid, lines[0]["tid"]), rows[0])
            self.assertIn("kobctl.exe with KOBDrv32.dll %s (32-bit)" % read_version(), rows[0])
            row = {l["seq"]: t for l, t in zip(lines, rows)}
            by_call = lambda name, n=0: [l for l in lines if l.get("call") == name][n]["seq"]
            self.assertRegex(row[by_call("Q4GetPosition")], r"  1 +0 +\d\S*s +\d\S*s +\d\S*s  position=500$")
            self.assertRegex(row[by_call("Q4GetPosition", 1)],
                             r"  9 +3002 .*  no device at address 9 \(Q4GetPosition\)$")
            self.assertRegex(row[by_call("NQ7GetPosition")],
                             r"  5, 7 +13002 +- +- +-  not sent \(refused\): function NQ7GetPosition; "
                             r"Command aborted, channel out of range$")
            self.assertRegex(row[by_call("IsInitialized")], r"answer=1 \(bus initialised on COM1\)$")
            self.assertRegex(row[by_call("Mcommand")], r"  2, 4 \[10 01\] +0 .*  reply=\[10 01 00 00\]$")
            self.assertRegex(row[by_call("Q4GetMode")], r"  2 +258 .*  owed: WaitForSingleObject returned")
            # It took the mode's late reply first: where its time went.
            self.assertRegex(row[by_call("Q4GetPosition", 2)], r"  1 +0 .*  position=500  \[before: late \d")

            # --json: the lines as they stand in the file, kept by the filter.
            r = kobctl("log", "show", "--json", "--failed", path)
            self.assertEqual((r.code, r.err), (0, ""))
            failed = [l for l in raw.decode("latin-1").splitlines()
                      if json.loads(l).get("status", 0) not in (0, 1)]
            self.assertEqual([json.loads(l)["status"] for l in failed], [3002, 13002, 258])
            self.assertEqual(r.out.splitlines(), failed)

            # --csv: a header, one row a line, ISO UTC times, one column per field.
            r = kobctl("log", "show", "--csv", path)
            self.assertEqual((r.code, r.err), (0, ""))
            table = list(csv.DictReader(io.StringIO(r.out)))
            self.assertEqual(len(table), len(lines))
            for cells, l in zip(table, lines):
                self.assertEqual(cells["time"], l["time"])
                self.assertRegex(cells["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
                self.assertEqual((cells["pid"], cells["seq"], cells["call"]), (str(pid), str(l["seq"]), l["call"]))
                self.assertEqual(cells["args"], " ".join(str(a) for a in l.get("args", [])))
                self.assertEqual(cells["status"], str(l["status"]) if "status" in l else "")
                self.assertEqual(cells["total_us"], str(l["total_us"]))
            self.assertEqual(table[0]["library"], lines[0]["library"])

            # Filters: by export (any case), device, status, together.
            for words, seqs in [
                (["--call", "q4getposition"], [l["seq"] for l in lines if l.get("call") == "Q4GetPosition"]),
                (["--device", "9"], [by_call("Q4GetPosition", 1)]),
                (["--device", "1", "--status", "0", "--call", "Q4SetPosition"], [by_call("Q4SetPosition")]),
                (["--status", "258", "--status", "13002"], [by_call("NQ7GetPosition"), by_call("Q4GetMode")]),
                (["--call", "Register", "--call", "Unregister"], [lines[0]["seq"], lines[-1]["seq"]]),
            ]:
                with self.subTest(words=words):
                    r = kobctl("log", "show", "--json", path, *words)
                    self.assertEqual((r.code, r.err), (0, ""))
                    self.assertEqual([l["seq"] for l in r.json_lines()], seqs)
            r = kobctl("log", "show", "--call", "Q4GetPositon", path)
            self.assertEqual((r.code, r.out), (2, ""))
            self.assertIn("kobctl: log show: --call: no export is named 'Q4GetPositon' "
                          "(did you mean Q4GetPosition?)\n", r.err)
        self.assertEqual(stop_simulator(), 3, "log loads no library and starts no simulator")

    def test_stats_of_a_recorded_session(self):
        with tempfile.TemporaryDirectory() as d:
            path, raw, lines = self.record(d)
            r = kobctl("--json", "log", "stats", path)
            self.assertEqual((r.code, r.err), (0, ""))
            s = r.json()
            self.assertEqual((s["command"], s["ok"], s["exit"], s["files"]), ("log stats", True, 0, [path]))
            self.assertEqual((s["lines"], s["loads"], s["unloads"], len(s["sessions"])), (len(lines), 1, 1, 1))
            per_export = {e["call"]: (e["calls"], e["failed"]) for e in s["exports"]}
            self.assertEqual(per_export["Q4GetPosition"], (3, 1))
            self.assertEqual(per_export["Q4GetMode"], (1, 1))
            self.assertEqual(per_export["IsInitialized"], (1, 0), "a question's answer is no failure")
            self.assertEqual(sum(c for c, _ in per_export.values()), len(lines))
            self.assertEqual([(f["status"], f["status_name"], f["exports"]) for f in s["failures"]],
                             [(3002, None, {"Q4GetPosition": 1}),
                              (13002, "KOB_ERR_CHANNEL_RANGE", {"NQ7GetPosition": 1}),
                              (258, "KOB_WAIT_TIMEOUT", {"Q4GetMode": 1})])
            # The mode's reply wait ran out (1 s); the position after it
            # waited for that late reply before its own went out.
            mode = [e for e in s["exports"] if e["call"] == "Q4GetMode"][0]
            self.assertGreaterEqual(mode["reply_us"]["max"], 1000000)
            late = [l for l in lines if l.get("before") == "late"]
            self.assertEqual([l["call"] for l in late], ["Q4GetPosition"])
            position = [e for e in s["exports"] if e["call"] == "Q4GetPosition"][0]
            self.assertEqual(position["total_us"]["max"],
                             max(l["total_us"] for l in lines if l["call"] == "Q4GetPosition"))
            totals = sorted(l["total_us"] for l in lines if l["call"] != "GetLastErrorText" and
                            l.get("why") != "refused")
            self.assertEqual(s["all"]["total_us"]["max"], totals[-1])
            self.assertEqual(s["all"]["total_us"]["p50"], totals[(len(totals) + 1) // 2 - 1])

            r = kobctl("log", "stats", path)
            self.assertEqual((r.code, r.err), (0, ""))
            self.assertIn("lines: %d (%d calls, 1 load, 1 unload) in 1 session\n" % (len(lines), len(lines) - 2),
                          r.out)
            self.assertRegex(r.out, r"\n  Q4GetPosition +3 +1 +\S+ +\S+ +\S+ +\S+\n")
            self.assertRegex(r.out, r"\n  258 KOB_WAIT_TIMEOUT +1  WaitForSingleObject returned: "
                                    r"WAIT_ABANDONED or WAIT_TIMEOUT\n +in Q4GetMode 1\n")
        self.assertEqual(stop_simulator(), 3)

    def test_files_standard_input_rotation_gaps_and_bad_lines(self):
        with tempfile.TemporaryDirectory() as d:
            path, raw, lines = self.record(d)
            whole = kobctl("log", "show", path)
            self.assertEqual(whole.code, 0, whole.err)
            # The rotated half first, whatever order the shell gives them in;
            # a place a writer never wrote (NUL bytes) is skipped.
            text = raw.split(b"\n")
            rotated, current = os.path.join(d, "app.log.1"), os.path.join(d, "app.log")
            with open(rotated, "wb") as f:
                f.write(b"\n".join(text[:4]) + b"\n" + b"\0" * 100)
            with open(current, "wb") as f:
                f.write(b"\0" * 30 + b"\n".join(text[4:]))
            for files in ([current, rotated], [rotated, current]):
                with self.subTest(files=files):
                    r = kobctl("log", "show", *files)
                    self.assertEqual((r.code, r.out, r.err), (0, whole.out, ""))
            r = kobctl("log", "show", "-", stdin=raw.decode("latin-1"))
            self.assertEqual((r.code, r.out, r.err), (0, whole.out, ""))

            # A bad line anywhere: nothing shown, the file and the line named.
            broken = os.path.join(d, "broken.log")
            with open(broken, "wb") as f:
                f.write(b"\n".join(text[:2]) + b"\n" + text[2][:40] + b"\n" + b"\n".join(text[3:]))
            for action in ("show", "stats"):
                r = kobctl("log", action, path, broken)
                self.assertEqual((r.code, r.out), (2, ""))
                self.assertEqual(r.err, "kobctl: log %s: %s: line 3: not JSON\n" % (action, broken))
            r = kobctl("--json", "log", "show", broken)
            self.assertEqual(r.code, 2)
            self.assertEqual(r.json(), {"command": "log show", "ok": False, "exit": 2, "error": "log_file",
                                        "error_text": "%s: line 3: not JSON" % broken})
            r = kobctl("log", "stats", "-", stdin="# KOB bus\n")
            self.assertEqual((r.code, r.err), (2, "kobctl: log stats: standard input: line 1: not JSON\n"))
            r = kobctl("log", "show", os.path.join(d, "none.log"))
            self.assertEqual(r.code, 2)
            self.assertIn("kobctl: log show: cannot read %s: " % os.path.join(d, "none.log"), r.err)
            self.assertIn("it names the device NUL", kobctl("log", "show", "NUL").err)
        self.assertEqual(stop_simulator(), 3)

    def test_piped_output_stops_quietly(self):
        with tempfile.TemporaryDirectory() as d:
            path, raw, lines = self.record(d)
            big = os.path.join(d, "big.log")
            with open(big, "wb") as f:
                f.write(raw * 3000)
            for words in (["log", "show"], ["log", "show", "--csv"], ["log", "show", "--json"]):
                with self.subTest(words=words):
                    with tempfile.TemporaryFile("w+") as err:
                        p = subprocess.run(["sh", "-c", '"$0" "$@" | head -2', WINE,
                                            os.path.join(BIN, "kobctl.exe"), *words, big],
                                           stdout=subprocess.PIPE, stderr=err, text=True, timeout=60,
                                           env=kobctl_env(), stdin=subprocess.DEVNULL)
                        err.seek(0)
                        self.assertEqual((p.returncode, err.read()), (0, ""))
                    self.assertEqual(len(p.stdout.splitlines()), 2, p.stdout)


class Loading(BusTest):
    """kobctl in a folder of its own, as a user might copy it."""

    def folder_with(self, *files):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d, True)
        for f in files:
            shutil.copy(os.path.join(BIN, f), d)
        return os.path.join(d, "kobctl.exe")

    def test_no_server_beside_the_dll(self):
        exe = self.folder_with("kobctl.exe", "KOBDrv32.dll")
        r = kobctl("scan", exe=exe, display=False)
        self.assertEqual((r.code, r.out), (4, ""))
        self.assertEqual(r.err, "kobctl: cannot load KOBDrv32.dll: the server KOBSrv32.EXE could not be "
                                "started \u2014 is it beside the DLL?\n")
        j = kobctl("--json", "GetNumberOfDevices", exe=exe, display=False)
        self.assertEqual(j.code, 4)
        self.assertEqual(j.json(), {"command": "GetNumberOfDevices", "ok": False, "exit": 4,
                                    "error": "server_not_started", "error_text": r.err[len("kobctl: "):-1]})
        for args in (["--help"], ["--version"], ["Q4GetPosition", "x"]):
            self.assertEqual(kobctl(*args, exe=exe).code, 0 if args[0].startswith("--") else 2, args)
        b = kobctl("--json", "-", exe=exe, stdin="Q4GetPosition x\nIsInitialized\nIsInitialized\n", display=False)
        self.assertEqual(b.code, 4, "a failed load ends the batch")
        self.assertEqual([x["exit"] for x in b.json_lines()], [2, 4])

    def test_no_dll_beside_kobctl(self):
        exe = self.folder_with("kobctl.exe")
        r = kobctl("IsInitialized", exe=exe)
        self.assertEqual(r.code, 3)
        self.assertRegex(r.err, r"^kobctl: cannot load KOBDrv32\.dll: there is no KOBDrv32\.dll beside kobctl "
                                r"\(in .*\\\)\n$")
        self.assertEqual(kobctl("--json", "scan", exe=exe).json()["error"], "library_not_found")
        v = kobctl("--version", exe=exe)
        self.assertEqual(v.code, 0)
        self.assertIn("KOBDrv32.dll: not found beside kobctl", v.out)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
