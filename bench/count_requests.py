#!/usr/bin/env python3
"""Wineserver requests per exchange, from the trace of a wineserver started
with WINEDEBUG=+server while `kobbench count` ran (scripts/bench.sh does
both). The trace has one line per request, with the id of the thread that
made it, and one per wake-up of a waiting thread; kobbench count put a
marker before and after each variant's exchanges (an open of an event that
does not exist, named KOBBenchCount.begin|end.PATH.VARIANT.CALLS.SERVER_THREAD),
so the lines between two markers are that variant's exchanges, the
client's (the thread of the markers) and the server's (the thread the name
gives). Requests are the system's own work, the same on every run; wake-ups
depend on which side came first.

    count_requests.py COUNT_JSON SERVER_LOG      (prints the Markdown section)
"""
import collections
import json
import re
import sys

MARKER = re.compile(r'^([0-9a-f]{4}): open_event\( .*name=L"KOBBenchCount\.(begin|end)\.(\d+)\.(\w+)\.(\d+)\.([0-9a-f]+)"')
REQUEST = re.compile(r"^([0-9a-f]{4}): (\w+)\( ")
WAKEUP = re.compile(r"^([0-9a-f]{4}): \*wakeup\* ")

VARIANTS = {
    "library": "library",
    "bare_one_call": "bare, 3 calls (SignalObjectAndWait)",
    "bare": "bare, 4 calls (SetEvent, then the wait)",
}


def count(log_lines):
    """[(path, variant, calls, {side: Counter of request names}, {side: wake-ups})] in the order run."""
    out, open_ = [], None
    for line in log_lines:
        m = MARKER.match(line)
        if m:
            tid, what, path, variant, calls, server = m.groups()
            if what == "begin":
                open_ = dict(path=int(path), variant=variant, calls=int(calls), threads={"client": tid,
                             "server": "%04x" % int(server, 16)},
                             requests={"client": collections.Counter(), "server": collections.Counter()},
                             wakeups={"client": 0, "server": 0})
            elif open_ and open_["variant"] == variant and int(path) == open_["path"]:
                out.append(open_)
                open_ = None
            continue
        if not open_:
            continue
        side = next((s for s, t in open_["threads"].items() if line.startswith(t + ":")), None)
        if side is None:
            continue
        r = REQUEST.match(line)
        if r:
            open_["requests"][side][r.group(2)] += 1
        elif WAKEUP.match(line):
            open_["wakeups"][side] += 1
    return out


def per_exchange(n, calls):
    return "%.2f" % (n / calls)


def names(counter, calls):
    return ", ".join("%s %s" % (name, per_exchange(n, calls)) for name, n in sorted(counter.items()))


def markdown(count_json, log_path):
    with open(count_json) as f:
        meta = json.load(f)
    paths = {p["index"]: p for p in meta["paths"]}
    with open(log_path, errors="replace") as f:
        runs = count(f)
    lines = ["| Exchange | server answers | client requests | server requests | total | which (client; server) "
             "| wake-ups: client, server |", "|---|---|---|---|---|---|---|"]
    for r in runs:
        c = r["calls"]
        client, server = r["requests"]["client"], r["requests"]["server"]
        lines.append("| %s | %s | %s | %s | %s | %s; %s | %s, %s |" % (
            VARIANTS.get(r["variant"], r["variant"]), paths.get(r["path"], {}).get("name", r["path"]),
            per_exchange(sum(client.values()), c), per_exchange(sum(server.values()), c),
            per_exchange(sum(client.values()) + sum(server.values()), c), names(client, c), names(server, c),
            per_exchange(r["wakeups"]["client"], c), per_exchange(r["wakeups"]["server"], c)))
    return lines, runs


def requests_of(runs, variant, path=0):
    """(client, server) requests per exchange of one variant, or None."""
    for r in runs:
        if r["variant"] == variant and r["path"] == path:
            return (sum(r["requests"]["client"].values()) / r["calls"],
                    sum(r["requests"]["server"].values()) / r["calls"])
    return None


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    print("\n".join(markdown(*sys.argv[1:])[0]))
