#!/usr/bin/env python3
"""The Windows zip: exactly the files it should hold, a README with CRLF
line ends, and programs for the right machine that import only Orvane.dll
and the system's DLLs. orvane.exe is checked here for both architectures;
the 32-bit one cannot run on these machines (no 32-bit Wine), so this is
all that is checked of it. Prints the listing."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import zipfile

# The library functions that orvane.exe calls through the command table.
TOOL_IMPORTS = {"OpenDevice", "CloseDevice", "GetDllVersion", "SendCommand", "SetRelay", "ClearRelay",
                "ToggleRelay", "SendChannelCmd", "SetAddress", "SendByte", "EmergencyStop", "DisplayAddress",
                "ForceAddressReset"}
SYSTEM_DLLS = {"KERNEL32.dll", "msvcrt.dll"}


def imports(objdump, path):
    """{DLL name: [imported names]} from objdump's import tables."""
    text = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    table, current = {}, None
    for line in text.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = table.setdefault(m.group(1), [])
            continue
        m = re.match(r"\s+[0-9a-f]+\s+(?:<none>\s+)?[0-9a-f]+\s+(\S+)$", line)
        if current is not None and m:
            current.append(m.group(1))
        elif not line.strip():
            current = None
    return table, text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zip", required=True)
    parser.add_argument("--bits", type=int, choices=(32, 64), required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    failed = []

    def check(condition, message):
        if not condition:
            failed.append(message)
            print("FAIL:", message)

    arch = f"win{args.bits}"
    top = f"Orvane-{args.version}-{arch}/"
    check(os.path.basename(args.zip) == f"Orvane-{args.version}-{arch}.zip", f"zip named {args.zip}")
    with zipfile.ZipFile(args.zip) as z:
        for info in z.infolist():
            print(f"{info.file_size:>9}  {info.filename}")
        check(z.testzip() is None, "a damaged member")
        files = {n for n in z.namelist() if not n.endswith("/")}
        want = {top + n for n in ("Orvane.dll", "orvane.exe", "README.txt", "include/orvane.h",
                                  "include/orvane.hpp", "lib/liborvane.dll.a")}
        check(files == want, f"members: extra {sorted(files - want)}, missing {sorted(want - files)}")
        readme = z.read(top + "README.txt")
        check(b"\n" not in readme.replace(b"\r\n", b""), "README.txt has a line end other than CRLF")
        check(f"Orvane {args.version} for {args.bits}-bit Windows".encode() in readme, "README.txt's title")
        for word in (b"orvane --port COM3 set 1 3", b"DllImport", b"Declare PtrSafe", b"-lorvane"):
            check(word in readme, f"README.txt does not show {word.decode()}")
        for header in ("orvane.h", "orvane.hpp"):
            with open(os.path.join(os.path.dirname(__file__), "..", "..", "include", header), "rb") as f:
                check(z.read(top + "include/" + header) == f.read(), f"{header} differs from include/")
        with tempfile.TemporaryDirectory() as scratch:
            z.extractall(scratch)
            machine = "i386" if args.bits == 32 else "x86-64"
            for name, allowed in (("orvane.exe", SYSTEM_DLLS | {"Orvane.dll"}), ("Orvane.dll", SYSTEM_DLLS)):
                table, text = imports(args.objdump, os.path.join(scratch, top, name))
                check(f"file format pei-{machine}" in text, f"{name} is not for {machine}")
                check(set(table) == allowed, f"{name} imports from {sorted(table)}, expected {sorted(allowed)}")
                check("Characteristics" in text and ".debug_info" not in text, f"{name} is not stripped")
            table, _ = imports(args.objdump, os.path.join(scratch, top, "orvane.exe"))
            # By their plain names, from the import library the zip holds.
            check(set(table.get("Orvane.dll", [])) == TOOL_IMPORTS,
                  f"orvane.exe imports {sorted(table.get('Orvane.dll', []))} from Orvane.dll")
    print(f"{len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
