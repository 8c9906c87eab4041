// Advice for a port that could not be opened, for the tool's and the
// monitor's messages.
#ifndef ORVANE_TOOLS_PORT_HINT_HPP
#define ORVANE_TOOLS_PORT_HINT_HPP

#include "port_holder.hpp"

#include <string>

namespace orvane::cli {

// A line of advice for `error` (an errno value; on Windows a GetLastError()
// value, port_hint_windows.cpp) from opening `port`, or ""
// when there is none. A permission failure looks at the device: the hint
// about the dialout group only where the device belongs to that group and
// this process is not in it; otherwise what the device's permissions are
// and who is asking. A busy port names its holder where the system tells.
std::string port_hint(const std::string& port, int error);

// What to do when the gateway `holder` holds `port`: send through it.
std::string gateway_hint(const std::string& port, const PortHolder& holder);

} // namespace orvane::cli

#endif
