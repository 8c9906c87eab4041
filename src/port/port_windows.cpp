// Serial port on Windows: CreateFileA, BuildCommDCBA and SetCommState for
// the line, one synchronous WriteFile per packet. The handle is the port's
// HANDLE itself.
#include "port/port.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace orvane::detail {
namespace {

HANDLE to_native(OrvaneHandle handle) noexcept {
    return reinterpret_cast<HANDLE>(handle);
}

// Exclusive (share mode 0), existing devices only, synchronous I/O.
HANDLE create(const char* name, DWORD access) noexcept {
    return CreateFileA(name, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Closes a half-opened port without disturbing the last-error value of the
// step that failed.
OrvaneHandle fail(HANDLE port) noexcept {
    const DWORD saved = GetLastError();
    CloseHandle(port);
    SetLastError(saved);
    return nullptr;
}

} // namespace

OrvaneHandle open_port(const char* name) noexcept {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The port is only ever written to.
    HANDLE port = create(name, GENERIC_WRITE);
    if (port == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // Everything the mode text does not set stays zero: no CTS/DSR and no
    // XON/XOFF flow control.
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!BuildCommDCBA("2400,n,8,1", &dcb)) {
        return fail(port);
    }
    if (!SetCommState(port, &dcb)) {
        // Windows takes the line settings on a write-only handle. Wine
        // refuses them with ERROR_ACCESS_DENIED on a handle without read
        // access, while writing works; there, and only after that refusal,
        // the port is opened once more for reading and writing. On Windows
        // this path is not taken.
        if (GetLastError() != ERROR_ACCESS_DENIED) {
            return fail(port);
        }
        CloseHandle(port); // first, or the exclusive open below is refused
        port = create(name, GENERIC_READ | GENERIC_WRITE);
        if (port == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
        if (!SetCommState(port, &dcb)) {
            return fail(port);
        }
    }
    return reinterpret_cast<OrvaneHandle>(port);
}

std::int32_t close_port(OrvaneHandle handle) noexcept {
    return CloseHandle(to_native(handle));
}

std::int32_t write_all(OrvaneHandle handle, const std::uint8_t* data, std::size_t size) noexcept {
    // One synchronous request: no overlapped record, as the port was opened
    // without FILE_FLAG_OVERLAPPED. (A packet is 30 bytes, far below a DWORD.)
    DWORD written = 0;
    if (!WriteFile(to_native(handle), data, static_cast<DWORD>(size), &written, nullptr)) {
        return 0;
    }
    // Success with fewer bytes (a write time-out left over on the port by
    // another program, say) put part of a packet on the line: a failure.
    if (written != size) {
        SetLastError(ERROR_WRITE_FAULT);
        return 0;
    }
    return 1;
}

} // namespace orvane::detail
