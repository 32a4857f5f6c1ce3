"""Windows programs under Wine, as the tools' end-to-end tests run them
(tools/kobctl/tests/e2e.py, tools/kobpanel/tests/e2e.py)."""
import os
import subprocess
import tempfile
import time

WINE = "wine"


def winpath(path):
    """The Windows name of a Unix path (as it is when winepath fails)."""
    out = subprocess.run(["winepath", "-w", path], capture_output=True, text=True)
    return out.stdout.strip() or path


def tool_env(sim_options=None, display=True):
    """This environment for a tool: KOBSIM_OPTIONS only as given (a simulator
    the library starts reads it) and, with display=False, no display, so that
    a message box returns at once instead of waiting for a user."""
    env = dict(os.environ)
    env.pop("KOBSIM_OPTIONS", None)
    if sim_options:
        env["KOBSIM_OPTIONS"] = sim_options
    if not display:
        env.pop("DISPLAY", None)
    return env


def run_wine(argv, env=None, timeout=60, stdin=None, cwd=None, output_to_file=False):
    """Runs a Windows program to its end; returns (exit code, stdout, stderr).

    Standard output is a pipe, which ends when the program ends, also when
    its call started the simulator (the simulator lets go of it): a program
    that leaves it open fails here with the time-out. With output_to_file it
    goes to a file instead, for a program whose simulator may hold it.
    Standard error goes to a file: under Wine every process a program starts
    keeps the program's Unix standard error (Wine's own diagnostics
    channel), so the simulator a call starts holds that one open for as long
    as it runs. A program that meets the prefix's wineserver just as it
    shuts down (it does so a moment after the last process of the prefix
    ends) fails to connect before running any code: that one case is run
    again."""
    for attempt in range(3):
        with tempfile.TemporaryFile("w+", errors="replace") as out, \
             tempfile.TemporaryFile("w+", errors="replace") as err:
            proc = subprocess.run([WINE] + argv, input=stdin,
                                  stdout=out if output_to_file else subprocess.PIPE, stderr=err, text=True,
                                  errors="replace", stdin=None if stdin is not None else subprocess.DEVNULL,
                                  env=env, timeout=timeout, cwd=cwd)
            out.seek(0)
            err.seek(0)
            result = proc.returncode, out.read() if output_to_file else proc.stdout, err.read()
        if not (result[0] != 0 and result[1] == "" and "wine client error" in result[2]):
            break
        time.sleep(1)
    return result
