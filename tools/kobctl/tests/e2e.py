"""End-to-end tests of kobctl: the real tool, the real DLL and the bus
simulator, all under Wine. Every test starts from no simulator running,
lets the library start one, and stops it at the end.

    python3 e2e.py BIN_DIR TestClass     (BIN_DIR holds kobctl.exe, the DLL, KOBSrv32.exe)
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

BIN = None
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BANNER = "KOBDrv32.DLL version 5.08 \n"
WINE = "wine"


def winpath(path):
    out = subprocess.run(["winepath", "-w", path], capture_output=True, text=True)
    return out.stdout.strip() or path


class Run:
    def __init__(self, code, out, err):
        self.code = code
        self.out = out
        self.err = err

    def json(self):
        return json.loads(self.out)


def kobctl_env(sim_options=None):
    env = dict(os.environ)
    env.pop("KOBSIM_OPTIONS", None)
    if sim_options:
        env["KOBSIM_OPTIONS"] = sim_options
    return env


def run_wine(argv, env=None, timeout=60):
    """Runs a Windows program; returns (exit code, stdout, stderr).

    Output goes to files, not pipes: a simulator that the library starts
    under Wine keeps the caller's standard handles open for as long as it
    runs, so a pipe would not reach end-of-file when the program exits.
    A program that meets the prefix's wineserver just as it shuts down (it
    does so a moment after the last process of the prefix ends) fails to
    connect before running any code: that one case is run again."""
    for attempt in range(3):
        with tempfile.TemporaryFile("w+", errors="replace") as out, \
             tempfile.TemporaryFile("w+", errors="replace") as err:
            proc = subprocess.run([WINE] + argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                  env=env, timeout=timeout)
            out.seek(0)
            err.seek(0)
            result = proc.returncode, out.read(), err.read()
        if not (result[0] != 0 and result[1] == "" and "wine client error" in result[2]):
            break
        time.sleep(1)
    return result


def kobctl(*args, sim_options=None, timeout=60):
    code, out, err = run_wine([os.path.join(BIN, "kobctl.exe")] + [str(a) for a in args],
                              env=kobctl_env(sim_options), timeout=timeout)
    return Run(code, out, err)


def call(*args, **kw):
    """One export through kobctl --json; returns the parsed outcome."""
    r = kobctl("--json", *args, **kw)
    try:
        return r.json() | {"exit": r.code}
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
    # address, family, model, serial, version, positions
    (1, "Q4", 400, 10001, 0x0100, 1),
    (2, "Q4", 400, 10002, 0x0100, 1),
    (3, "P6", 600, 20001, 0x0200, 0),
    (4, "LX9", 900, 30001, 0x0300, 2),
    (5, "NQ7", 700, 40001, 0x0400, 4),
]


class Scan(BusTest):
    def test_default_bus_is_listed_with_family_info_and_values(self):
        first = kobctl("--json", "scan")
        self.assertEqual(first.code, 0, first.err)
        scan = first.json()
        self.assertFalse(scan["initialized_before"], "scan must initialise a fresh bus")
        devices = scan["devices"]
        self.assertEqual(len(devices), len(DEFAULT_BUS))
        for dev, (address, family, model, serial, version, positions) in zip(devices, DEFAULT_BUS):
            with self.subTest(address=address):
                self.assertEqual(dev["address"], address)
                self.assertEqual(dev["device"], address)
                self.assertEqual(dev["family"], family)
                # info1..4 family id, model, serial, version; info5 positions; info8 address
                self.assertEqual(dev["info"][1:5], [model, serial, version, positions])
                self.assertEqual(dev["info"][7], address)
                if positions:
                    self.assertEqual(len(dev["positions"]), positions)
                if family != "P6":
                    self.assertIsNotNone(dev["mode"])
                    self.assertGreaterEqual(dev["resolution"], 1)

        again = kobctl("scan")
        self.assertEqual(again.code, 0, again.err)
        self.assertIn("5 devices on the bus", again.out)
        self.assertNotIn("initialised now", again.out)
        rows = [l for l in again.out.splitlines() if re.match(r"\s+\d+\s+(Q4|P6|LX9|NQ7)\s", l)]
        self.assertEqual([l.split()[1] for l in rows], [d[1] for d in DEFAULT_BUS])

    def test_bus_file_replaces_the_default_bus(self):
        with tempfile.TemporaryDirectory() as d:
            bus = os.path.join(d, "two.bus")
            with open(bus, "w") as f:
                f.write("# two devices\n"
                        "bus baud=19200\n"
                        "device address=9 family=Q4 model=401 serial=555 position=1000 resolution=4\n"
                        "device address=77 family=NQ7 serial=777 position2=100 cmr=10\n")
            opts = '--bus "%s"' % winpath(bus)
            scan = kobctl("--json", "scan", sim_options=opts)
            self.assertEqual(scan.code, 0, scan.err)
            devices = scan.json()["devices"]
            self.assertEqual([(x["address"], x["family"]) for x in devices], [(9, "Q4"), (77, "NQ7")])
            q4, nq7 = devices
            self.assertEqual(q4["info"][1:3], [401, 555])
            self.assertEqual(q4["resolution"], 4)
            self.assertEqual(q4["positions"], [1000])
            self.assertEqual(nq7["positions"], [0, 0, 100, 0])
            self.assertEqual(call("NQ7GetCMR", 77, 3)["out"]["cmr"], 10)
            self.assertEqual(call("GetAllDeviceInfo", 9)["out"]["info6"], 19200)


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
]


class RoundTrip(BusTest):
    def test_set_then_get_per_family(self):
        self.init_bus()
        for set_args, get_args, out, value in ROUND_TRIPS:
            with self.subTest(set=set_args):
                s = call(*set_args)
                self.assertEqual((s["status"], s["exit"]), (0, 0), s)
                self.assertEqual(list(s["args"].values())[-1], set_args[-1])
                g = call(*get_args)
                self.assertEqual(g["status"], 0, g)
                self.assertEqual(g["out"][out], value)

    def test_text_output_names_every_out_parameter(self):
        self.init_bus()
        r = kobctl("GetDeviceInfo", 4)
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("GetDeviceInfo(4, &info1, &info2, &info3, &info4) = 0", r.out)
        for line in ("info1 = 3", "info2 = 900", "info3 = 30001", "info4 = 768"):
            self.assertIn(line, r.out)
        self.assertNotIn("error text", r.out)
        # Export names are matched without regard to case.
        self.assertEqual(call("q4getposition", 1)["call"], "Q4GetPosition")

    def test_device_address_change_moves_the_device(self):
        self.init_bus()
        self.assertEqual(call("SetDeviceAddress", 1, 20)["status"], 0)
        self.assertEqual(call("Q4GetMode", 20)["status"], 0)
        self.assertEqual(call("Q4GetMode", 1)["status"], 3002)

    def test_raw_commands_send_and_receive_bytes(self):
        self.init_bus()
        r = call("Mcommand", "0x10,0x20,0xff", 3, 5)
        self.assertEqual(r["status"], 0, r)
        self.assertEqual(r["args"]["command"], [0x10, 0x20, 0xFF])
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
    (["Mcommand", "", 121, 0], 13000, "function Mcommand \nCommand aborted, sizeout too large"),
    (["McommandLong", "", 0, 141], 13001, "function McommandLong \nCommand aborted, sizein too large"),
    (["NQ7GetPosition", 5, 4], 13002, "channel out of range"),
    (["NQ7SetCMR", 5, -1, 3], 13002, "channel out of range"),
]


class Errors(BusTest):
    def check_failure(self, r, status, text):
        self.assertEqual(r["status"], status, r)
        self.assertEqual(r["exit"], 1)
        self.assertTrue(r["error_text"].startswith(BANNER), r["error_text"])
        self.assertIn(text, r["error_text"])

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
        self.assertIn("NQ7GetPosition(5, 4, &position) = 13002  (KOB_ERR_CHANNEL_RANGE)", r.out)
        self.assertIn("error text: KOBDrv32.DLL version 5.08", r.out)
        self.assertIn("Command aborted, channel out of range", r.out)

    def test_question_answer_is_the_status(self):
        # The bus questions return their answer as the status, with a text.
        self.init_bus()
        r = call("GetNumberOfDevices")
        self.assertEqual((r["status"], r["exit"]), (5, 1))
        self.assertIn("number of devices: 5", r["error_text"])


class Faults(BusTest):
    def test_no_answer_is_a_reply_timeout(self):
        r = call("Q4GetMode", 1, sim_options="--no-answer Q4GetMode")
        self.assertEqual(r["status"], 258, r)
        self.assertEqual(r["error_text"], BANNER + "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT")

    def test_injected_result_reaches_the_caller_with_its_message(self):
        r = call("GetBusyStatus", sim_options='--fail GetBusyStatus:4711:"relay 3 stuck"')
        self.assertEqual((r["status"], r["exit"]), (4711, 1), r)
        self.assertEqual(r["error_text"], BANNER + "relay 3 stuck")

    def test_lock_held_by_a_slow_call_times_out_others(self):
        # A raw command answered after 5 s holds the bus lock that long; a
        # second client's call gives up after its 1 s lock wait.
        self.init_bus(sim_options="--delay Mcommand:5000")
        with tempfile.TemporaryFile("w+") as slow_out:
            slow = subprocess.Popen([WINE, os.path.join(BIN, "kobctl.exe"), "--json", "Mcommand", "1", "1", "1"],
                                    stdout=slow_out, stderr=subprocess.DEVNULL,
                                    stdin=subprocess.DEVNULL, env=kobctl_env())
            try:
                time.sleep(1.5)
                blocked = call("GetBusyStatus")
            finally:
                slow.wait(timeout=60)
            slow_out.seek(0)
            out = slow_out.read()
        self.assertEqual(blocked["status"], 1000100, blocked)
        self.assertEqual(blocked["error_text"], BANNER + "Server timeout \nMake sure KOB32Srv has not been closed")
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


class Watch(BusTest):
    def test_watch_prints_a_moving_position_count_times(self):
        self.init_bus()
        r = kobctl("--json", "watch", 2, "--count", 4, "--interval", 200)
        self.assertEqual(r.code, 0, r.err)
        readings = [json.loads(l) for l in r.out.splitlines()]
        self.assertEqual(len(readings), 4)
        positions = [x["positions"][0] for x in readings]
        self.assertEqual(positions, sorted(set(positions)), "device 2 moves: positions must rise")
        text = kobctl("watch", 5, "--count", 2, "--interval", 50)
        self.assertEqual(text.code, 0, text.err)
        self.assertEqual(len([l for l in text.out.splitlines() if l.strip().endswith("0 0 0 0")]), 2)

    def test_watch_refuses_a_device_without_position(self):
        self.init_bus()
        r = kobctl("watch", 3, "--count", 1)
        self.assertEqual(r.code, 1)
        self.assertIn("no position", r.err)


# Arguments kobctl must refuse with exit status 2 and a message, before any
# call is made.
BAD_ARGUMENTS = [
    ([], "usage"),
    (["NoSuchCall"], "unknown command 'NoSuchCall'"),
    (["Q4GetPosition"], "takes 1 argument, got 0"),
    (["Q4GetPosition", 1, 2], "takes 1 argument, got 2"),
    (["Q4GetPosition", "abc"], "DEVICE: 'abc' is not a number"),
    (["Q4SetPosition", 1, "99999999999"], "out of range"),
    (["Q4SetPosition", 1, "0x"], "not a number"),
    (["Q4SetPosition", 1, "--5"], "'--5' is not a number"),
    (["Mcommand", "1,0x100", 2, 0], "COMMAND: '0x100' is out of range 0 to 255"),
    (["McommandLong", "1,x", 2, 0], "not a number"),
    (["scan", "extra"], "scan takes no arguments"),
    (["scan", "--init", 1], "--init needs 2 values"),
    (["watch"], "watch takes one argument"),
    (["watch", 2, "--count"], "--count needs 1 value"),
    (["watch", 2, "--count", 0], "out of range"),
    (["watch", 2, "--bogus"], "unknown option --bogus"),
]


class Arguments(BusTest):
    def test_bad_arguments_exit_2_with_a_message(self):
        for args, message in BAD_ARGUMENTS:
            with self.subTest(args=args):
                r = kobctl(*args)
                self.assertEqual(r.code, 2, (r.out, r.err))
                self.assertIn(message, r.err)

    def test_help_lists_every_export_of_the_header(self):
        with open(os.path.join(ROOT, "include", "KOBDrv32.h")) as f:
            exports = re.findall(r"KOB_CALL\s+(\w+)\s*\(", f.read())
        self.assertEqual(len(set(exports)), 55)
        r = kobctl("--help")
        self.assertEqual(r.code, 0)
        listed = re.findall(r"^  (\w+)", r.out, re.M)
        for name in exports:
            self.assertIn(name, listed)
        self.assertIn("  NQ7SetPosition DEVICE CHANNEL POSITION", r.out)
        self.assertIn("  GetAllDeviceInfo DEVICE  -> info1, info2", r.out)
        self.assertIn("scan", listed)
        self.assertIn("watch", listed)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
