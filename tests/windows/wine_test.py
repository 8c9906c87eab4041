#!/usr/bin/env python3
"""Orvane.dll (64-bit) for real under Wine, on a COM port that is a pseudo-terminal.

The test makes a fresh Wine prefix in a scratch folder, maps COM9 to the
slave side of a pseudo-terminal (registry HKLM\\Software\\Wine\\Ports) and
reads the master side all the time, so every byte that the DLL writes is
seen at the far end. The Windows test host (wine_host.c) loads the DLL,
finds its functions by name and by ordinal and carries out the commands
written to its standard input; each answer is checked here, and so is every
byte on the line. The example program and the header checks run as well.

Never map anything to COM1: in Wine it is the machine's own /dev/ttyS0.
"""
import argparse
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

PORT = "COM9"
ERROR_FILE_NOT_FOUND = 2
ERROR_INVALID_HANDLE = 6


def frame(address, command, parameter):
    """The five bytes of a frame; they add up to 0 modulo 256."""
    body = [0x0D, address & 0xFF, command & 0xFF, parameter & 0xFF]
    return bytes(body + [-sum(body) & 0xFF])


def hexframe(text):
    return bytes.fromhex(text)


# (command for the host, frame expected on the line or None when the call
# must be refused and send nothing)
SENDS = [
    ("SendCommand 1 0x53 0x33", hexframe("0D 01 53 33 6C")),
    ("SendCommand 0 0 0", hexframe("0D 00 00 00 F3")),
    ("SendCommand 0x1FF 0x142 0x3FF", hexframe("0D FF 42 FF B3")),
    ("SendCommand -1 -1 -1", hexframe("0D FF FF FF F6")),
    ("EmergencyStop", hexframe("0D 00 45 00 AE")),
    ("DisplayAddress", hexframe("0D 00 44 00 AF")),
    ("ForceAddressReset", hexframe("0D 00 46 00 AD")),
    ("SetRelay 1 3", hexframe("0D 01 53 33 6C")),
    ("ClearRelay 1 3", hexframe("0D 01 43 33 7C")),
    ("ToggleRelay 1 3", hexframe("0D 01 54 33 6B")),
    ("SetRelay 1 1", frame(1, 0x53, 0x31)),
    ("SetRelay 1 8", hexframe("0D 01 53 38 67")),
    ("ClearRelay 256 8", frame(0, 0x43, 0x38)),
    ("ToggleRelay 0x7F 5", frame(0x7F, 0x54, 0x35)),
    ("SetAddress 1 2", hexframe("0D 01 41 02 AF")),
    ("SetAddress 0 300", frame(0, 0x41, 0x2C)),
    ("SendByte 2 0xA5", hexframe("0D 02 42 A5 0A")),
    ("SendByte 1 0x1FF", frame(1, 0x42, 0xFF)),
    # Bytes that a terminal layer likes to change: newline, XON, XOFF,
    # Ctrl-C, Ctrl-Z, NUL, DEL.
    ("SendByte 1 0x0A", frame(1, 0x42, 0x0A)),
    ("SendByte 0x11 0x13", frame(0x11, 0x42, 0x13)),
    ("SendByte 3 0x1A", frame(3, 0x42, 0x1A)),
    ("SendByte 0 0", frame(0, 0x42, 0x00)),
    ("SendByte 0x7F 0x7F", frame(0x7F, 0x42, 0x7F)),
    ("SendChannelCmd 5 0x153 4", hexframe("0D 05 53 34 67")),
    ("SendChannelCmd 1 0x42 8", frame(1, 0x42, 0x38)),
    ("SendChannelCmd 9 0x53 1", frame(9, 0x53, 0x31)),
    ("SetRelay 1 0", None),
    ("SetRelay 1 9", None),
    ("SetRelay 1 -1", None),
    ("SetRelay 1 -2147483648", None),
    ("ClearRelay 1 0", None),
    ("ToggleRelay 1 9", None),
    ("SendChannelCmd 1 0x53 0", None),
    ("SendChannelCmd 1 0x53 9", None),
]


class Line:
    """Holds the pseudo-terminal and collects whatever reaches the master."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.data = bytearray()
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            with self.cond:
                self.data.extend(chunk)
                self.cond.notify_all()

    def take(self, count, timeout=5.0):
        """Waits for count bytes and returns them, or what came by the timeout."""
        with self.cond:
            self.cond.wait_for(lambda: len(self.data) >= count, timeout)
            got = bytes(self.data[:count])
            del self.data[:count]
            return got

    def quiet(self, settle=0.3):
        """Everything that arrives within `settle` seconds (nothing, we hope)."""
        time.sleep(settle)
        with self.cond:
            got = bytes(self.data)
            self.data.clear()
            return got

    def mess_up(self):
        """Leaves the terminal the way another program might: 9600 7E2 with
        hardware and software flow control and output processing."""
        iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(self.slave)
        iflag |= termios.IXON | termios.IXOFF | termios.ICRNL
        oflag |= termios.OPOST | termios.ONLCR
        cflag = (cflag & ~(termios.CSIZE | termios.CLOCAL)) | termios.CS7 | termios.PARENB | termios.CSTOPB
        cflag |= termios.CRTSCTS
        termios.tcsetattr(self.slave, termios.TCSANOW,
                          [iflag, oflag, cflag, lflag, termios.B9600, termios.B9600, cc])

    def settings(self):
        return termios.tcgetattr(self.slave)

    def close(self):
        os.close(self.slave)
        os.close(self.master)


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = []

    def __call__(self, condition, message):
        if condition:
            self.passed += 1
        else:
            self.failed.append(message)
            print("FAIL:", message, flush=True)
        return condition


class Host:
    """The Windows test host, answering one line per command."""

    def __init__(self, command, env, cwd):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd, text=True)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True).start()

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink(line.rstrip("\r\n"))
        sink(None)

    def answer(self, timeout=60.0):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        return line

    def ask(self, command):
        never_com1(command.split())
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        line = self.answer()
        if line is None:
            raise RuntimeError(f"no answer to {command!r}; host stderr: {self.stderr}")
        word, result, error = line.split()
        return word, int(result), int(error)

    def finish(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        return self.proc.wait(timeout=60)


def never_com1(words):
    """Wine's COM1 is the machine's own /dev/ttyS0: nothing here may touch it."""
    for word in words:
        if word.upper().rsplit("\\", 1)[-1] == "COM1":
            raise RuntimeError(f"refusing to use {word}: COM1 is the machine's own port")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wineserver", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--example", required=True)
    parser.add_argument("--header-check", nargs=2, required=True)
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()

    # A SIGTERM (a time-out, say) still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    check = Checks()
    scratch = tempfile.mkdtemp(prefix="orvane-wine-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=os.path.join(scratch, "prefix"), WINEARCH="win64", WINEDEBUG="-all",
               # no Mono or Gecko installer, no menu entries in $HOME
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    dll_dir = os.path.dirname(os.path.abspath(args.dll))
    line = Line()
    host = None

    def wine(*command, timeout=180):
        return subprocess.run([args.wine, *command], env=env, cwd=dll_dir, capture_output=True,
                              text=True, timeout=timeout)

    try:
        if not line.path.startswith("/dev/pts/"):
            raise RuntimeError(f"unexpected pseudo-terminal {line.path}")
        # The first start builds the prefix. The mapping takes effect when
        # Wine starts again, so the server goes down after it.
        reg = wine("reg", "add", r"HKLM\Software\Wine\Ports", "/v", PORT, "/d", line.path, "/f")
        if reg.returncode != 0:
            raise RuntimeError(f"reg add failed: {reg.stdout} {reg.stderr}")
        subprocess.run([args.wineserver, "-k"], env=env, timeout=60)
        subprocess.run([args.wineserver, "-w"], env=env, timeout=60)
        # One server for the whole test, so that each program below does
        # not start Wine's services anew. It is stopped in the finally
        # clause, and ends by itself 30 s after the last program if this
        # script is killed first.
        subprocess.run([args.wineserver, "-p30"], env=env, timeout=60)
        prefix_ready = time.monotonic()
        print(f"prefix ready in {prefix_ready - started:.1f} s, {PORT} -> {line.path}", flush=True)

        host = Host([args.wine, args.host, windows_path(args.dll)], env, dll_dir)
        loaded = host.answer()
        if not check(loaded == "loaded 13", f"the host did not load the DLL: {loaded!r} {host.stderr}"):
            return 1
        dosdevices = os.path.join(env["WINEPREFIX"], "dosdevices")
        check(os.path.realpath(os.path.join(dosdevices, PORT.lower())) == os.path.realpath(line.path),
              f"{PORT} is not mapped to {line.path}")
        mapped = {name.lower() for name in os.listdir(dosdevices)}
        missing = next(f"COM{n}" for n in range(8, 1, -1) if f"com{n}" not in mapped)

        # Open, and the line settings as the far end sees them.
        line.mess_up()
        _, result, error = host.ask(f"open {PORT}")
        if not check(result == 1, f"OpenDevice({PORT}) failed with error {error}"):
            return 1
        iflag, oflag, cflag, _, ispeed, ospeed, _ = line.settings()
        check(ospeed == termios.B2400 and ispeed == termios.B2400, f"speed is {ospeed}/{ispeed}, not 2400")
        check(cflag & termios.CSIZE == termios.CS8, "not 8 data bits")
        check(not cflag & termios.PARENB, "parity is on")
        check(not cflag & termios.CSTOPB, "not 1 stop bit")
        check(not cflag & termios.CRTSCTS, "hardware flow control is on")
        check(not iflag & (termios.IXON | termios.IXOFF), "software flow control is on")
        check(not oflag & termios.OPOST, "output processing is on: bytes would be changed")

        # Every command, byte for byte.
        for command, expected in SENDS:
            word, result, error = host.ask(command)
            name = command.split()[0]
            check(word == name, f"{command}: answer for {word}")
            if expected is None:
                check(result == 0, f"{command}: {result}, expected 0 for a refused number")
                got = line.quiet()
                check(got == b"", f"{command}: sent {got.hex(' ')} though refused")
            else:
                check(result != 0, f"{command}: result 0, error {error}")
                got = line.take(30)
                check(got == expected * 6, f"{command}: line got {got.hex(' ')}, expected {expected.hex(' ')} x6")
        check(host.ask("GetDllVersion")[1:] == (1, 0), "GetDllVersion is not 1")

        # Closing, and what a closed or NULL handle gives.
        check(host.ask("CloseDevice")[1] != 0, "CloseDevice failed")
        _, result, error = host.ask("SetRelay 1 3")
        check(result == 0 and error == ERROR_INVALID_HANDLE, f"SetRelay on a closed handle: {result}, {error}")
        _, result, error = host.ask("CloseDevice")
        check(result == 0 and error == ERROR_INVALID_HANDLE, f"second CloseDevice: {result}, error {error}")
        host.ask("handle-null")
        _, result, error = host.ask("SendCommand 1 0x53 0x33")
        check(result == 0 and error == ERROR_INVALID_HANDLE, f"SendCommand on NULL: {result}, error {error}")
        check(host.ask("EmergencyStop")[1] == 0, "EmergencyStop on NULL did not fail")
        check(host.ask("CloseDevice")[1] == 0, "CloseDevice(NULL) did not fail")
        check(host.ask("GetDllVersion")[1] == 1, "GetDllVersion without a port is not 1")
        check(line.quiet() == b"", "a failed call sent bytes")

        # OpenDevice failures: NULL, a COM name that Wine has no device for,
        # the \\.\ form of one, a plain file.
        _, result, error = host.ask("open-null")
        check(result == 0 and error != 0, f"OpenDevice(NULL): {result}, error {error}")
        for name in (missing, "\\\\.\\COM99"):
            _, result, error = host.ask(f"open {name}")
            check(result == 0 and error == ERROR_FILE_NOT_FOUND, f"OpenDevice({name}): {result}, error {error}")
        plain = os.path.join(scratch, "plain.txt")
        with open(plain, "wb") as f:
            f.write(b"not a serial port\n")
        _, result, error = host.ask(f"open {windows_path(plain)}")
        check(result == 0 and error != 0, f"OpenDevice(plain file): {result}, error {error}")
        plain_error = error
        # Nothing left open: Wine enforces exclusive opens of files, so an
        # exclusive open succeeds only if OpenDevice closed its handle (the
        # hold/exclusive pair shows the check can fail).
        check(host.ask(f"exclusive {windows_path(plain)}")[1] == 1, "OpenDevice left the plain file open")
        check(host.ask(f"hold {windows_path(plain)}")[1] == 1, "cannot hold the plain file")
        check(host.ask(f"exclusive {windows_path(plain)}")[1] == 0, "exclusive open not enforced on files")
        check(host.ask("release")[1] == 1, "cannot release the plain file")
        with open(plain, "rb") as f:
            check(f.read() == b"not a serial port\n", "OpenDevice changed the plain file")

        # The port opens again after the close, in the \\.\ form too.
        check(host.ask(f"open \\\\.\\{PORT}")[1] == 1, f"OpenDevice(\\\\.\\{PORT}) failed after a close")
        check(host.ask("EmergencyStop")[1] != 0, "EmergencyStop after reopening failed")
        check(line.take(30) == hexframe("0D 00 45 00 AE") * 6, "EmergencyStop after reopening: wrong bytes")
        # Windows would refuse this open while OpenDevice holds the port; Wine
        # does not, so exclusivity cannot be shown here. Told, not checked.
        other = "granted" if host.ask(f"exclusive {PORT}")[1] else "refused"
        check(host.ask("CloseDevice")[1] != 0, "closing the reopened port failed")
        check(host.finish() == 0, "the host failed")
        host = None

        # The example program and the programs linked against the import library.
        def program(exe, *argv, code=0, packets=()):
            never_com1(argv)
            run = wine(exe, *argv, timeout=60)
            check(run.returncode == code,
                  f"{os.path.basename(exe)} {' '.join(argv)}: exit {run.returncode}, expected {code}: "
                  f"{run.stdout} {run.stderr}")
            want = b"".join(p * 6 for p in packets)
            got = line.take(len(want)) if want else b""
            check(got == want, f"{os.path.basename(exe)} {' '.join(argv)}: line got {got.hex(' ')}")
            check(line.quiet(0.2) == b"", f"{os.path.basename(exe)} {' '.join(argv)}: sent more")
            return run

        program(args.example, PORT, "1", "3", "on", packets=[frame(1, 0x53, 0x33)])
        program(args.example, PORT, "2", "8", "off", packets=[frame(2, 0x43, 0x38)])
        program(args.example, PORT, "2", "8", "toggle", packets=[frame(2, 0x54, 0x38)])
        run = program(args.example, missing, "1", "3", "on", code=1)
        check("error 2" in run.stderr, f"switch_relay names no error for {missing}: {run.stderr!r}")
        for address, relay in (("abc", "3"), ("-1", "3"), ("1", "9"), ("1", "3x")):  # refused, nothing sent
            program(args.example, PORT, address, relay, "on", code=2)
        header_c, header_cpp = args.header_check
        program(header_c)
        program(header_c, PORT, packets=[
            frame(0, 0x45, 0), frame(0, 0x45, 0), frame(0, 0x44, 0), frame(1, 0x53, 0x31),
            frame(1, 0x53, 0x31), frame(1, 0x43, 0x31), frame(1, 0x54, 0x31), frame(1, 0x41, 1),
            frame(0, 0x46, 0), frame(1, 0x42, 0)])
        program(header_cpp)
        program(header_cpp, PORT, packets=[frame(1, 0x53, 0x33)])
        run = program(header_cpp, missing, code=2)
        check("(2)" in run.stdout, f"orvane::Port names no error for {missing}: {run.stdout!r}")

        print(f"wine test: plain file refused with error {plain_error}, {missing} and \\\\.\\COM99 missing; "
              f"a second exclusive open of {PORT} while open: {other} (Windows refuses it)", flush=True)
    finally:
        if host is not None:
            host.proc.kill()
            host.proc.wait()
        subprocess.run([args.wineserver, "-k"], env=env, timeout=60)
        line.close()
        if args.keep:
            print("kept", scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)

    print(f"wine test took {time.monotonic() - started:.1f} s "
          f"({time.monotonic() - prefix_ready:.1f} s after the prefix was ready)")
    print(f"{check.passed} passed, {len(check.failed)} failed")
    return 1 if check.failed else 0


if __name__ == "__main__":
    sys.exit(main())
