#include "port_hint.hpp"
#include "printable.hpp"

namespace orvane::cli {

std::string gateway_hint(const std::string& port, const PortHolder& holder) {
    return commands::printable(port) + " is held by orvaned (pid " + std::to_string(holder.pid) +
           "): send through it with --server URL (or ORVANE_SERVER)";
}

} // namespace orvane::cli
