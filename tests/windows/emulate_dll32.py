"""A 32-bit Windows DLL run under CPU emulation (unicorn), loaded as Windows would.

These machines cannot execute 32-bit Windows code, so a small process is
built around the DLL instead:

- the image is mapped at a base other than its preferred one, with its base
  relocations applied (pefile), each section with its own protection;
- every import gets a stub: a KERNEL32 function is __stdcall and removes its
  arguments from the stack, an msvcrt function is __cdecl and leaves them.
  Each stub records the call; what it does is Python, supplied by whoever
  builds the process (the C runtime's needs are here; the port calls belong
  to the test). A stub clobbers ECX and EDX, as real system calls may;
- a thread environment block behind FS, the DLL's TLS slot and callbacks,
  then the entry point with DLL_PROCESS_ATTACH, as a loader does;
- exports are called as a 32-bit __stdcall caller calls them: arguments
  pushed right to left, a return address, marker values in the registers
  that the callee must keep, and a guard above the arguments.

Only what the DLL's start-up and its functions use is implemented; a call to
any other import stops the run with an error naming it.
"""
import struct
from dataclasses import dataclass, field

import pefile
from unicorn import UC_ARCH_X86, UC_HOOK_CODE, UC_MODE_32, UC_PROT_ALL, UC_PROT_EXEC, UC_PROT_NONE, \
    UC_PROT_READ, UC_PROT_WRITE, Uc, UcError
from unicorn.x86_const import UC_X86_REG_EAX, UC_X86_REG_EBP, UC_X86_REG_EBX, UC_X86_REG_ECX, \
    UC_X86_REG_EDI, UC_X86_REG_EDX, UC_X86_REG_EFLAGS, UC_X86_REG_EIP, UC_X86_REG_ESI, UC_X86_REG_ESP, \
    UC_X86_REG_FS, UC_X86_REG_GDTR, UC_X86_REG_SS

PAGE = 0x1000
DLL_PROCESS_DETACH = 0
DLL_PROCESS_ATTACH = 1

# Where things live in the emulated address space. The image goes far from
# the base it was linked for, so that a missed relocation faults.
IMAGE_BASE = 0x10000000
STUBS = 0x70000000         # one slot per imported function
IMPORTED_DATA = 0x70100000  # imported variables (msvcrt's _iob, ...)
HEAP = 0x20000000          # malloc and friends
HEAP_SIZE = 0x100000
ARENA = 0x30000000         # the caller's own data: port names, buffers
ARENA_SIZE = 0x10000
STACK = 0x7FE00000
STACK_SIZE = 0x100000
TEB = 0x7FFDE000
PEB = 0x7FFDF000
GDT = 0x7FFD0000
RETURN = 0x7FFC0000        # the caller's return address: emulation stops there
THREAD_ID = 0x1234
SLOT = 32

# Values the callee must keep (EBX, ESI, EDI, EBP) and a guard above the
# arguments, which belong to the caller.
CALLEE_SAVED = {"ebx": (UC_X86_REG_EBX, 0xB0B0B0B0), "esi": (UC_X86_REG_ESI, 0x51515151),
                "edi": (UC_X86_REG_EDI, 0xD1D1D1D1), "ebp": (UC_X86_REG_EBP, 0xEBEBEBEB)}
GUARD = b"caller's frame!!"
DIRECTION_FLAG = 1 << 10

# How many 32-bit arguments each KERNEL32 function takes off the stack. A
# KERNEL32 import missing here stops the load: its stub could not return.
KERNEL32_ARGUMENTS = {
    "BuildCommDCBA": 2, "CloseHandle": 1, "CreateFileA": 7, "CreateSemaphoreW": 4,
    "DeleteCriticalSection": 1, "EnterCriticalSection": 1, "FreeLibrary": 1, "GetCurrentThreadId": 0,
    "GetLastError": 0, "GetModuleHandleA": 1, "GetModuleHandleW": 1, "GetProcAddress": 2,
    "InitializeCriticalSection": 1, "IsDBCSLeadByteEx": 2, "LeaveCriticalSection": 1, "LoadLibraryA": 1,
    "MultiByteToWideChar": 6, "ReleaseSemaphore": 3, "SetCommState": 2, "SetLastError": 1, "Sleep": 1,
    "TlsAlloc": 0, "TlsFree": 1, "TlsGetValue": 1, "TlsSetValue": 2, "VirtualProtect": 4, "VirtualQuery": 3,
    "WaitForSingleObject": 2, "WideCharToMultiByte": 8, "WriteFile": 5,
}

# msvcrt variables the DLL imports as data: (size, initial bytes).
MSVCRT_DATA = {
    "_iob": (3 * 32, b""),  # stdin, stdout, stderr; never written to here
    "__mb_cur_max": (4, struct.pack("<i", 1)),
}

# msvcrt's _initterm calls back into the DLL, so it is x86 code rather than
# Python: call every non-null function pointer in [begin, end).
INITTERM = bytes.fromhex(
    "56 57"             # push esi; push edi
    " 8b 74 24 0c"      # mov esi, [esp+12]   begin
    " 8b 7c 24 10"      # mov edi, [esp+16]   end
    " 39 fe 73 0d"      # loop: cmp esi, edi; jae done
    " 8b 06 85 c0"      # mov eax, [esi]; test eax, eax
    " 74 02 ff d0"      # jz next; call eax
    " 83 c6 04 eb ef"   # next: add esi, 4; jmp loop
    " 5f 5e c3")        # done: pop edi; pop esi; ret

ERROR_INVALID_HANDLE = 6
ERROR_MOD_NOT_FOUND = 126
INSTRUCTION_LIMIT = 5_000_000  # a hang, not a slow path
TIME_LIMIT_US = 20_000_000


class EmulationError(Exception):
    """The DLL did something that a Windows process would not survive, or
    called an import that has no behaviour here."""


@dataclass
class Call:
    """One call of an import, as the stub saw it."""
    dll: str
    name: str
    args: tuple


@dataclass
class Stub:
    """An import's behaviour: fn(*args) -> EAX. `arguments` is how many
    32-bit arguments are read (and, for stdcall, removed); `code` is x86 that
    runs after the call was recorded, in place of fn."""
    arguments: int
    fn: object = None
    stdcall: bool = True
    code: bytes = b""


@dataclass
class Result:
    """What an export returned and how it left the caller's registers."""
    eax: int
    faults: list = field(default_factory=list)  # calling-convention breaches, in words


def _align(value, to=PAGE):
    return (value + to - 1) & ~(to - 1)


def _protection(characteristics):
    prot = UC_PROT_NONE
    if characteristics & pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_READ"]:
        prot |= UC_PROT_READ
    if characteristics & pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]:
        prot |= UC_PROT_WRITE
    if characteristics & pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]:
        prot |= UC_PROT_EXEC
    return prot


def _descriptor(base, limit, access, flags):
    """A segment descriptor: access byte 0xF2 is ring-3 data, 0x92 ring-0
    data; flags 0x4 is 32-bit with byte granularity, 0xC with pages."""
    return struct.pack("<HHBBBB", limit & 0xFFFF, base & 0xFFFF, (base >> 16) & 0xFF, access,
                       (flags << 4) | ((limit >> 16) & 0xF), (base >> 24) & 0xFF)


class Process:
    """One 32-bit process holding the DLL. `stubs` maps (dll in lower case,
    function name) to a Stub and overrides the C runtime's defaults here."""

    def __init__(self, dll_path, stubs=None):
        self.calls = []
        self.uc = Uc(UC_ARCH_X86, UC_MODE_32)
        self._stubs = {**self._runtime_stubs(), **(stubs or {})}
        self._slots = {}
        self._heap_next = HEAP
        self.allocations = {}
        self._arena_next = ARENA
        self.handles = {}  # handle -> what it stands for
        self._next_handle = 0x100
        self._map_fixed()
        self._load(dll_path)
        self.uc.hook_add(UC_HOOK_CODE, self._on_stub, begin=STUBS, end=STUBS + len(self._slots) * SLOT)
        # Last: unicorn maps no more memory once a segment register is loaded.
        self.uc.reg_write(UC_X86_REG_GDTR, (0, GDT, 3 * 8 - 1, 0))
        self.uc.reg_write(UC_X86_REG_FS, (1 << 3) | 3)
        self.uc.reg_write(UC_X86_REG_SS, 2 << 3)

    @property
    def last_error(self):
        """The thread's last-error value, kept in its TEB as on Windows."""
        return self.read32(TEB + 0x34)

    @last_error.setter
    def last_error(self, value):
        self.write32(TEB + 0x34, value)

    def _set_last_error(self, value):
        self.last_error = value

    # ---- memory -----------------------------------------------------------

    def read32(self, address):
        return struct.unpack("<I", self.uc.mem_read(address, 4))[0]

    def write32(self, address, value):
        self.uc.mem_write(address, struct.pack("<I", value & 0xFFFFFFFF))

    def read(self, address, size):
        return bytes(self.uc.mem_read(address, size))

    def string(self, address, limit=4096):
        """The zero-terminated 8-bit text at `address`."""
        data = self.read(address, min(limit, _align(address + 1) - address))
        while b"\0" not in data and len(data) < limit:
            data += self.read(address + len(data), PAGE)
        return data.split(b"\0", 1)[0].decode("latin-1")

    def put(self, data):
        """Copies bytes into the caller's arena and returns their address."""
        address = self._arena_next
        if address + len(data) > ARENA + ARENA_SIZE:
            raise EmulationError("the caller's arena is full")
        self.uc.mem_write(address, bytes(data))
        self._arena_next = _align(address + len(data), 16)
        return address

    def _map_fixed(self):
        uc = self.uc
        uc.mem_map(HEAP, HEAP_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        uc.mem_map(ARENA, ARENA_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        uc.mem_map(STACK, STACK_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        uc.mem_map(RETURN, PAGE, UC_PROT_READ | UC_PROT_EXEC)
        uc.mem_write(RETURN, b"\xCC" * PAGE)
        # The thread environment block, reached through FS as on Windows:
        # exception list, stack bounds, itself, its TLS array, the PEB.
        uc.mem_map(GDT, PAGE, UC_PROT_READ)
        uc.mem_map(TEB, 2 * PAGE, UC_PROT_READ | UC_PROT_WRITE)
        # FS is the TEB; SS must be a real flat segment once FS comes from
        # the table, or unicorn faults every push.
        uc.mem_write(GDT, bytes(8) + _descriptor(TEB, PAGE - 1, 0xF2, 0x4) + _descriptor(0, 0xFFFFF, 0x92, 0xC))
        self.write32(TEB + 0x00, 0xFFFFFFFF)
        self.write32(TEB + 0x04, STACK + STACK_SIZE)
        self.write32(TEB + 0x08, STACK)
        self.write32(TEB + 0x18, TEB)
        self.write32(TEB + 0x24, THREAD_ID)
        self.write32(TEB + 0x30, PEB)

    # ---- loading ----------------------------------------------------------

    def _load(self, path):
        pe = pefile.PE(path)
        if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]:
            raise EmulationError(f"{path} is not a 32-bit x86 image")
        self.linked_base = pe.OPTIONAL_HEADER.ImageBase
        size = _align(pe.OPTIONAL_HEADER.SizeOfImage)
        entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
        tls_rva = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]]
        tls_rva = tls_rva.VirtualAddress
        imports = [(dll.dll.decode().lower(), imp.name.decode() if imp.name else None, imp.ordinal,
                    imp.address - self.linked_base)
                   for dll in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []) for imp in dll.imports]
        self.exports = {symbol.name.decode(): IMAGE_BASE + symbol.address
                        for symbol in pe.DIRECTORY_ENTRY_EXPORT.symbols if symbol.name}
        sections = [(s.VirtualAddress, _align(max(s.Misc_VirtualSize, s.SizeOfRawData)), s.Characteristics)
                    for s in pe.sections]
        linked = pe.get_memory_mapped_image()
        image = pe.get_memory_mapped_image(ImageBase=IMAGE_BASE)  # applies the relocations
        self.relocated_words = sum(1 for i in range(0, min(len(linked), len(image)) - 3, 4)
                                   if linked[i:i + 4] != image[i:i + 4])
        self.uc.mem_map(IMAGE_BASE, size, UC_PROT_ALL)
        self.uc.mem_write(IMAGE_BASE, bytes(image[:size]))
        # Headers read-only, then each section as its flags say.
        self.uc.mem_protect(IMAGE_BASE, PAGE, UC_PROT_READ)
        for rva, length, characteristics in sections:
            self.uc.mem_protect(IMAGE_BASE + rva, length, _protection(characteristics))
        self.entry = IMAGE_BASE + entry
        self._bind(imports)
        self._tls_directory = IMAGE_BASE + tls_rva if tls_rva else None

    def _bind(self, imports):
        self.uc.mem_map(STUBS, _align(len(imports) * SLOT), UC_PROT_READ | UC_PROT_EXEC)
        self.uc.mem_map(IMPORTED_DATA, PAGE, UC_PROT_READ | UC_PROT_WRITE)
        data_next = IMPORTED_DATA
        for index, (dll, name, ordinal, iat_rva) in enumerate(imports):
            if name is None:
                raise EmulationError(f"{dll} ordinal {ordinal} is imported by number")
            if dll == "msvcrt.dll" and name in MSVCRT_DATA:
                length, initial = MSVCRT_DATA[name]
                self.uc.mem_write(data_next, initial)
                self.write32(IMAGE_BASE + iat_rva, data_next)
                data_next += _align(length, 16)
                continue
            stub = self._stubs.get((dll, name))
            if stub is None:
                if dll == "kernel32.dll" and name not in KERNEL32_ARGUMENTS:
                    raise EmulationError(f"KERNEL32 import {name} has no argument count here")
                if dll not in ("kernel32.dll", "msvcrt.dll"):
                    raise EmulationError(f"import from {dll}, which this process does not have")
                stub = Stub(KERNEL32_ARGUMENTS.get(name, 0), None, stdcall=dll == "kernel32.dll")
            elif dll == "kernel32.dll" and (not stub.stdcall or stub.arguments != KERNEL32_ARGUMENTS.get(name)):
                raise EmulationError(f"stub for KERNEL32 {name} does not match its stdcall signature")
            address = STUBS + index * SLOT
            self.uc.mem_write(address, (stub.code or b"\xCC").ljust(SLOT, b"\xCC"))
            self._slots[address] = (dll, name, stub)
            self.write32(IMAGE_BASE + iat_rva, address)

    def _on_stub(self, uc, address, size, _):
        slot = self._slots.get(address)
        if slot is None:
            return  # inside a stub's own x86 code
        dll, name, stub = slot
        esp = uc.reg_read(UC_X86_REG_ESP)
        args = tuple(self.read32(esp + 4 + 4 * i) for i in range(stub.arguments))
        self.calls.append(Call(dll, name, args))
        if stub.code:
            return
        if stub.fn is None:
            raise EmulationError(f"unexpected call of {dll} {name}{tuple(hex(a) for a in args)}")
        result = stub.fn(*args)
        uc.reg_write(UC_X86_REG_EAX, (result or 0) & 0xFFFFFFFF)
        uc.reg_write(UC_X86_REG_ECX, 0xC1C1C1C1)
        uc.reg_write(UC_X86_REG_EDX, 0xD0D0D0D0)
        uc.reg_write(UC_X86_REG_ESP, esp + 4 + (4 * stub.arguments if stub.stdcall else 0))
        uc.reg_write(UC_X86_REG_EIP, self.read32(esp))

    # ---- the loader's part ------------------------------------------------

    def attach(self):
        """Sets up the DLL's TLS, runs its TLS callbacks and its entry point
        with DLL_PROCESS_ATTACH; returns the entry point's Result."""
        for callback in self._tls_start():
            self._expect_clean(self.call(callback, IMAGE_BASE, DLL_PROCESS_ATTACH, 0), "TLS callback")
        return self.call(self.entry, IMAGE_BASE, DLL_PROCESS_ATTACH, 0)

    def detach(self):
        """The entry point, then the TLS callbacks, with DLL_PROCESS_DETACH."""
        result = self.call(self.entry, IMAGE_BASE, DLL_PROCESS_DETACH, 0)
        for callback in self._tls_callbacks():
            self._expect_clean(self.call(callback, IMAGE_BASE, DLL_PROCESS_DETACH, 0), "TLS callback")
        return result

    @staticmethod
    def _expect_clean(result, what):
        if result.faults:
            raise EmulationError(f"{what}: {'; '.join(result.faults)}")

    def _tls_callbacks(self):
        if self._tls_directory is None:
            return []
        table = self.read32(self._tls_directory + 12)
        callbacks = []
        while table and self.read32(table + 4 * len(callbacks)):
            callbacks.append(self.read32(table + 4 * len(callbacks)))
        return callbacks

    def _tls_start(self):
        """Slot 0 of the thread's TLS array holds a copy of the DLL's
        template; the slot number goes where the DLL asks for it."""
        if self._tls_directory is None:
            return []
        start, end, index_at, _, zero_fill = (self.read32(self._tls_directory + 4 * i) for i in range(5))
        block = self.put(self.read(start, end - start) + bytes(zero_fill))
        array = self.put(struct.pack("<I", block))
        self.write32(TEB + 0x2C, array)
        self.write32(index_at, 0)
        return self._tls_callbacks()

    # ---- calling ----------------------------------------------------------

    def call(self, address, *args):
        """Calls `address` as a 32-bit __stdcall caller does and reports how
        the callee left ESP, EBX, ESI, EDI, EBP, the direction flag and the
        caller's frame."""
        uc = self.uc
        top = STACK + STACK_SIZE - 0x100
        uc.mem_write(top, GUARD)
        arguments = b"".join(struct.pack("<I", a & 0xFFFFFFFF) for a in args)
        entry_esp = top - len(arguments) - 4
        uc.mem_write(entry_esp, struct.pack("<I", RETURN) + arguments)
        uc.reg_write(UC_X86_REG_ESP, entry_esp)
        for register, marker in CALLEE_SAVED.values():
            uc.reg_write(register, marker)
        uc.reg_write(UC_X86_REG_EFLAGS, 0x202)
        uc.reg_write(UC_X86_REG_EAX, 0xAAAAAAAA)
        try:
            uc.emu_start(address, RETURN, timeout=TIME_LIMIT_US, count=INSTRUCTION_LIMIT)
        except UcError as error:
            raise EmulationError(f"{error} at EIP {uc.reg_read(UC_X86_REG_EIP):#x}") from None
        eip = uc.reg_read(UC_X86_REG_EIP)
        if eip != RETURN:
            raise EmulationError(f"no return within the limits; stopped at EIP {eip:#x}")
        result = Result(uc.reg_read(UC_X86_REG_EAX))
        esp = uc.reg_read(UC_X86_REG_ESP)
        want = entry_esp + 4 + len(arguments)
        if esp != want:
            result.faults.append(f"ESP moved by {esp - entry_esp - 4} bytes on return, "
                                 f"expected {len(arguments)} (ret {len(arguments)})")
        for name, (register, marker) in CALLEE_SAVED.items():
            value = uc.reg_read(register)
            if value != marker:
                result.faults.append(f"{name.upper()} is {value:#010x} on return, was {marker:#010x}")
        if uc.reg_read(UC_X86_REG_EFLAGS) & DIRECTION_FLAG:
            result.faults.append("the direction flag is set on return")
        if self.read(top, len(GUARD)) != GUARD:
            result.faults.append("the caller's frame above the arguments was overwritten")
        return result

    # ---- what the C runtime's start-up and shut-down call -----------------

    def _allocate(self, size):
        address = self._heap_next
        size = _align(max(size, 1), 16)
        if address + size > HEAP + HEAP_SIZE:
            return 0
        self._heap_next += size
        self.allocations[address] = size
        return address

    def _malloc(self, size):
        return self._allocate(size)

    def _calloc(self, count, size):
        address = self._allocate(count * size)
        if address:
            self.uc.mem_write(address, bytes(count * size))
        return address

    def _free(self, address):
        if address and self.allocations.pop(address, None) is None:
            raise EmulationError(f"free({address:#x}) of a block that malloc did not give")

    def new_handle(self, what):
        """A fresh handle value for `what`, as the kernel hands them out."""
        handle = self._next_handle
        self._next_handle += 4
        self.handles[handle] = what
        return handle

    def close_handle(self, handle):
        if self.handles.pop(handle, None) is None:
            self.last_error = ERROR_INVALID_HANDLE
            return 0
        return 1

    def _runtime_stubs(self):
        k, c = "kernel32.dll", "msvcrt.dll"
        nothing = (lambda *_: 0)
        return {
            (c, "malloc"): Stub(1, self._malloc, stdcall=False),
            (c, "calloc"): Stub(2, self._calloc, stdcall=False),
            (c, "free"): Stub(1, self._free, stdcall=False),
            (c, "_initterm"): Stub(2, stdcall=False, code=INITTERM),
            (c, "_lock"): Stub(1, nothing, stdcall=False),
            (c, "_unlock"): Stub(1, nothing, stdcall=False),
            # No libgcc DLL is loaded: the static unwinder is used.
            (k, "GetModuleHandleA"): Stub(1, lambda name: self._no_module()),
            (k, "InitializeCriticalSection"): Stub(1, nothing),
            (k, "DeleteCriticalSection"): Stub(1, nothing),
            (k, "EnterCriticalSection"): Stub(1, nothing),
            (k, "LeaveCriticalSection"): Stub(1, nothing),
            # libgcc's mutexes: a semaphore each, never waited for by one thread.
            (k, "CreateSemaphoreW"): Stub(4, lambda *_: self.new_handle("semaphore")),
            (k, "CloseHandle"): Stub(1, self.close_handle),
            (k, "GetLastError"): Stub(0, lambda: self.last_error),
            (k, "SetLastError"): Stub(1, self._set_last_error),
        }

    def _no_module(self):
        self.last_error = ERROR_MOD_NOT_FOUND
        return 0
