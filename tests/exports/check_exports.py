#!/usr/bin/env python3
"""Checks the export and import tables of a built library, as objdump reads
them: exactly the names of the .def file at their ordinals (1 to 55, no
gaps), no forwarders, and no DLL imported beyond KERNEL32 and msvcrt (the
window system, USER32, is loaded at run time, only to show a box).

    check_exports.py OBJDUMP DLL DEF

The .def may name the 32-bit stdcall symbols (Name@n); the @n is dropped,
since the DLL is linked to export the undecorated names.
"""
import re
import subprocess
import sys

EXPORTS = 55
IMPORTS = ["KERNEL32.dll", "msvcrt.dll"]


def def_exports(path):
    """(ordinal, name) of every entry of the EXPORTS section."""
    entries, in_exports = [], False
    with open(path) as f:
        for line in f:
            if re.match(r"\s*EXPORTS", line):
                in_exports = True
            elif in_exports:
                m = re.match(r"\s+([A-Za-z_]\w*)(?:@\d+)?\s+@(\d+)", line)
                if m:
                    entries.append((int(m[2]), m[1]))
    return entries


def section(dump, title):
    """The lines after the line starting with title, up to the next blank line."""
    lines = dump.splitlines()
    start = next((i for i, l in enumerate(lines) if l.startswith(title)), len(lines))
    out = []
    for line in lines[start + 1:]:
        if not line.strip():
            break
        out.append(line)
    return out


def check(objdump, dll, def_path):
    dump = subprocess.run([objdump, "-p", dll], capture_output=True, text=True, check=True).stdout
    failures = []
    m = re.search(r"^Export Address Table -- Ordinal Base (\d+)", dump, re.M)
    base = int(m[1]) if m else None
    if base != 1:
        failures.append(f"ordinal base is {base}, expected 1")
        base = base or 0
    # The first such line is the entry count (hex), a later one the table's address.
    m = re.search(r"^\s+Export Address Table\s+([0-9a-fA-F]+)$", dump, re.M)
    address_count = int(m[1], 16) if m else 0
    addresses = section(dump, "Export Address Table -- Ordinal Base")
    code = sum(l.endswith("Export RVA") for l in addresses)
    forwarders = sum("Forwarder RVA" in l for l in addresses)
    actual = []
    for line in section(dump, "[Ordinal/Name Pointer] Table"):
        m = re.match(r"\s+\[\s*(\d+)\] (\S+)$", line)
        if m:
            actual.append((int(m[1]) + base, m[2]))
    imports = re.findall(r"^\s+DLL Name: (.+)$", dump, re.M)
    expected = def_exports(def_path)

    if len(expected) != EXPORTS:
        failures.append(f"{def_path} lists {len(expected)} exports, expected {EXPORTS}")
    if len(actual) != EXPORTS:
        failures.append(f"the DLL exports {len(actual)} names, expected {EXPORTS}")
    if address_count != EXPORTS or code != EXPORTS:
        failures.append(f"export address table has {address_count} entries ({code} code), expected {EXPORTS}")
    if forwarders:
        failures.append(f"the DLL forwards {forwarders} exports")
    for ordinal in range(1, EXPORTS + 1):
        names = [n for o, n in actual if o == ordinal]
        if len(names) != 1:
            failures.append(f"ordinal {ordinal} is exported by {len(names)} names")
    failures += [f"missing or at another ordinal: {o} {n}" for o, n in expected if (o, n) not in actual]
    failures += [f"not in {def_path}: {o} {n}" for o, n in actual if (o, n) not in expected]
    if sorted(imports) != sorted(IMPORTS):
        failures.append(f"imports are {sorted(imports)}, expected exactly {sorted(IMPORTS)}")

    if failures:
        print(f"check_exports {dll}:\n  " + "\n  ".join(failures), file=sys.stderr)
        return 1
    print(f"check_exports {dll}: {len(actual)} exports at ordinals 1..{EXPORTS}; imports {sorted(imports)}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(check(*sys.argv[1:]))
