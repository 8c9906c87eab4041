// How this system names serial ports and says that one is held by another
// program. One implementation per platform: port_system_posix.cpp,
// port_system_windows.cpp.
#ifndef ORVANE_TOOLS_PORT_SYSTEM_HPP
#define ORVANE_TOOLS_PORT_SYSTEM_HPP

#include <string>
#include <system_error>

namespace orvane::cli {

// The name to open for what the user gave. On Windows "COM10" (any number,
// any case) becomes "\\.\COM10", the device form that Windows needs from
// COM10 up and takes for every number; other names, and every name on
// Linux, stay as they are.
std::string system_port_name(const std::string& port);

// Whether the port could not be opened because another program holds it.
// Linux: its lock (EWOULDBLOCK) or its exclusive mode (EBUSY). Windows:
// access denied or a sharing violation.
bool is_busy(std::error_code error) noexcept;

// A port name for the options' help: "/dev/ttyUSB0", or "COM3".
extern const char* const example_port;

} // namespace orvane::cli

#endif
