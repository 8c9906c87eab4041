#!/usr/bin/env python3
"""Checks Orvane.dll from its files with the mingw-w64 binutils.

- the export directory names "Orvane.dll" and holds exactly the functions of
  exports.txt, under their plain names, at their ordinals;
- the machine type fits --bits and the file is a DLL;
- it imports from system DLLs only (KERNEL32.dll, and msvcrt.dll at most);
- the version resource carries the project version and the product names;
- 32-bit: every export removes its own arguments from the stack (ret 4*N),
  as __stdcall callers expect;
- each --importer program imports the functions from Orvane.dll by their
  plain names (proves the import library of the 32-bit build).
"""
import argparse
import re
import subprocess
import sys

ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll"}
MACHINE = {32: "i386", 64: "i386:x86-64"}
FILE_FORMAT = {32: "pei-i386", 64: "pei-x86-64"}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def read_expected(path):
    table = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                ordinal, name, arguments = line.split()
                table.append((int(ordinal), name, int(arguments)))
    return table


def export_table(private_headers):
    """Returns (dll name, {ordinal: rva}, {name: ordinal})."""
    section = private_headers.split("The Export Tables", 1)
    if len(section) != 2:
        return None, {}, {}
    text = section[1]
    dll_name = re.search(r"^Name\s+[0-9a-fA-F]+\s+(\S+)\s*$", text, re.M)
    base = int(re.search(r"Ordinal Base (\d+)", text).group(1))
    addresses = {}
    eat = text.split("Export Address Table -- Ordinal Base", 1)[1].split("\n\n", 1)[0]
    for index, ordinal, rva in re.findall(r"\[\s*(\d+)\] \+base\[\s*(\d+)\]\s+([0-9a-fA-F]+) Export RVA", eat):
        addresses[int(ordinal)] = int(rva, 16)
        check(int(ordinal) == int(index) + base, f"export address table entry {index} has ordinal {ordinal}")
    check("Forwarder RVA" not in eat, "the export table forwards to another DLL")
    names = {}
    npt = text.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
    for index, name in re.findall(r"^\s*\[\s*(\d+)\]\s+(\S+)\s*$", npt, re.M):
        names[name] = int(index) + base
    return (dll_name.group(1) if dll_name else None), addresses, names


def imported_dlls(private_headers):
    return re.findall(r"DLL Name: (\S+)", private_headers)


def imports_from(private_headers, dll):
    """Names imported from one DLL, from objdump -p of the importer."""
    names = []
    blocks = private_headers.split("DLL Name: ")
    for block in blocks[1:]:
        lines = block.split("\n\n", 1)[0].splitlines()
        if lines[0].strip().lower() != dll.lower():
            continue
        for line in lines[1:]:
            m = re.match(r"\s*[0-9a-fA-F]+\s+(\d+)\s+(\S+)\s*$", line)
            if m:
                names.append(m.group(2))
            elif re.match(r"\s*[0-9a-fA-F]+\s+<none>\s+([0-9a-fA-F]+)\s*$", line):
                names.append("<ordinal>")
    return names


def function_bodies(disassembly):
    """{address: (label, [instruction text])} for every labelled function."""
    bodies = {}
    current = None
    for line in disassembly.splitlines():
        m = re.match(r"^([0-9a-f]+) <(.+)>:$", line)
        if m:
            current = (int(m.group(1), 16), m.group(2))
            bodies[current[0]] = (current[1], [])
        elif current and re.match(r"^\s*[0-9a-f]+:\t", line):
            bodies[current[0]][1].append(line.split("\t", 1)[1].strip())
    return bodies


def check_stack_cleanup(objdump, dll, image_base, expected, addresses):
    bodies = function_bodies(run(objdump, "-d", "--no-show-raw-insn", dll))
    labels = {label: address for address, (label, _) in bodies.items()}
    for ordinal, name, arguments in expected:
        address = image_base + addresses.get(ordinal, -1)
        if not check(address in bodies, f"{name}: no function at its export address"):
            continue
        label, instructions = bodies[address]
        want = 4 * arguments
        check(label == f"_{name}@{want}", f"{name}: exported symbol is {label}, expected _{name}@{want}")
        exits = 0
        for text in instructions:
            m = re.match(r"^ret[lw]?\s*(\$0x[0-9a-f]+)?", text)
            if m:
                exits += 1
                popped = int(m.group(1)[1:], 16) if m.group(1) else 0
                check(popped == want, f"{name}: '{text}' removes {popped} bytes, expected ret {want}")
                continue
            # A tail call hands the caller's frame to a function that must
            # remove the same number of bytes.
            m = re.match(r"^jmp\s+[0-9a-f]+ <([^>+]+)>$", text)
            if m and m.group(1) in labels and m.group(1) != label:
                exits += 1
                target = re.search(r"@(\d+)$", m.group(1))
                check(target is not None and int(target.group(1)) == want,
                      f"{name}: tail call to {m.group(1)} does not remove {want} bytes")
        check(exits > 0, f"{name}: no return found")
    return len(expected)


def check_version(windres, dll, version):
    rc = run(windres, "-i", dll, "-O", "rc")
    numbers = ", ".join(version.split(".") + ["0"])
    check(re.search(rf"FILEVERSION {re.escape(numbers)}\b", rc), f"FILEVERSION is not {numbers}")
    check(re.search(rf"PRODUCTVERSION {re.escape(numbers)}\b", rc), f"PRODUCTVERSION is not {numbers}")
    for key, value in (("ProductName", "Orvane"), ("OriginalFilename", "Orvane.dll"),
                       ("FileVersion", version), ("ProductVersion", version)):
        check(f'VALUE "{key}", "{value}"' in rc, f'version resource: {key} is not "{value}"')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bits", type=int, choices=(32, 64), required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--windres", required=True)
    parser.add_argument("--exports", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--importer", action="append", default=[])
    args = parser.parse_args()

    expected = read_expected(args.exports)
    headers = run(args.objdump, "-p", args.dll)
    file_header = run(args.objdump, "-f", args.dll)

    check(f"file format {FILE_FORMAT[args.bits]}" in file_header, f"file format is not {FILE_FORMAT[args.bits]}")
    check(re.search(rf"^architecture: {re.escape(MACHINE[args.bits])},", file_header, re.M),
          f"machine is not {MACHINE[args.bits]}")
    characteristics = headers.split("\n\n", 1)[0] + headers.split("Characteristics", 1)[1][:200]
    check("\tDLL" in characteristics, "the file is not marked as a DLL")

    dll_name, addresses, names = export_table(headers)
    check(dll_name == "Orvane.dll", f"export directory names {dll_name!r}, not 'Orvane.dll'")
    want_names = {name: ordinal for ordinal, name, _ in expected}
    check(names == want_names, f"exported names differ:\n  expected {sorted(want_names.items(), key=lambda x: x[1])}"
                               f"\n  found    {sorted(names.items(), key=lambda x: x[1])}")
    check(sorted(addresses) == sorted(want_names.values()),
          f"export address table holds ordinals {sorted(addresses)}")

    dlls = imported_dlls(headers)
    check(dlls and all(d.lower() in ALLOWED_IMPORTS for d in dlls), f"imports from {dlls}")
    check("kernel32.dll" in {d.lower() for d in dlls}, "does not import KERNEL32.dll")

    check_version(args.windres, args.dll, args.version)

    checked_returns = 0
    if args.bits == 32:
        image_base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", headers, re.M).group(1), 16)
        checked_returns = check_stack_cleanup(args.objdump, args.dll, image_base, expected, addresses)

    for program in args.importer:
        imported = imports_from(run(args.objdump, "-p", program), "Orvane.dll")
        check(sorted(imported) == sorted(want_names),
              f"{program} imports {sorted(imported)} from Orvane.dll, expected the plain names {sorted(want_names)}")

    print(f"{args.dll}: {FILE_FORMAT[args.bits]}, export name {dll_name}, {len(names)} exports, "
          f"imports {', '.join(dlls)}, stack clean-up checked for {checked_returns}, "
          f"{len(args.importer)} importer(s) checked")
    if failures:
        for failure in failures:
            print("FAIL:", failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
