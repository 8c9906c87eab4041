// Windows: COM ports have no stable names beside them to advise, so there
// is nothing to find and nothing to compare.
#include "serial_ports.hpp"

namespace orvane::serial_ports {

std::vector<std::string> links_to(const std::string& /*path*/, const std::string& /*folder*/) { return {}; }

std::string stable_name(const std::string& /*path*/, const std::string& /*folder*/) { return {}; }

std::optional<dev_t> device_number(const std::string& /*path*/) { return std::nullopt; }

} // namespace orvane::serial_ports
