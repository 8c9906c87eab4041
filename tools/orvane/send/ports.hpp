// `orvane ports`: the machine's serial ports and their stable names, for a
// person (text) or a program (JSON).
#ifndef ORVANE_TOOLS_PORTS_HPP
#define ORVANE_TOOLS_PORTS_HPP

#include "serial_ports.hpp"

#include <string>

namespace orvane::cli {

// The list as text: each port with its stable names and, for a USB
// adapter, what the device says of itself; then which name to give to
// --port. When there is no port but the console, what to check.
std::string ports_text(const serial_ports::PortList& list);

// The list as one JSON object: {"ports": [{"device", "by_id", "by_path",
// "driver", "console", "usb"}]}, "usb" null or {"vendor_id", "product_id",
// "manufacturer", "product", "serial"}; a field the device does not give
// is null.
std::string ports_json(const serial_ports::PortList& list);

} // namespace orvane::cli

#endif
