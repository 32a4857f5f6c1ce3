#!/usr/bin/env python3
"""Compares two call logs call by call: the same calls with the same
arguments, each with the same status, reply words, raw reply bytes and
message, which is what the application saw. Exit 1 with the first
difference."""
import json
import sys

SEEN = ("call", "code", "args", "status", "reply", "reply_bytes", "text")


def calls(path):
    with open(path, encoding="ascii") as f:
        lines = [json.loads(l) for l in f if l.strip()]
    lines.sort(key=lambda l: (l["session"], l["seq"]))
    return [l for l in lines if l["ev"] == "call"], [l["ev"] for l in lines if l["ev"] != "call"]


def main(first, second):
    a, a_link = calls(first)
    b, b_link = calls(second)
    if a_link != b_link:
        print(f"load and unload lines differ: {a_link} against {b_link}")
        return 1
    for n, (x, y) in enumerate(zip(a, b), 1):
        for field in SEEN:
            if x.get(field) != y.get(field):
                print(f"call {n} ({x['call']}): {field} {x.get(field)!r} against {y.get(field)!r}")
                return 1
    if len(a) != len(b):
        print(f"{len(a)} calls against {len(b)}")
        return 1
    print(f"{len(a)} calls alike")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
