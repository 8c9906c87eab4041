// The platform side of a serial port. One implementation per platform
// (port_posix.cpp, port_windows.cpp); the build picks the one that fits.
#ifndef ORVANE_SRC_PORT_PORT_HPP
#define ORVANE_SRC_PORT_PORT_HPP

#include "orvane.h"

#include <cstddef>
#include <cstdint>

namespace orvane::detail {

// Opens `name` exclusively for writing at 2400 baud 8N1 without flow control.
// On failure: nullptr, nothing left open, the platform error value as the
// failing call set it.
OrvaneHandle open_port(const char* name) noexcept;

// Releases the handle; nonzero when the platform did.
std::int32_t close_port(OrvaneHandle handle) noexcept;

// Hands all `size` bytes to the port in one request and returns once they
// have left it. Nonzero only when every byte was accepted.
std::int32_t write_all(OrvaneHandle handle, const std::uint8_t* data, std::size_t size) noexcept;

} // namespace orvane::detail

#endif
