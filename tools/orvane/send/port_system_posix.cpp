#include "port_system.hpp"

namespace orvane::cli {

const char* const example_port = "/dev/ttyUSB0";

std::string system_port_name(const std::string& port) {
    return port;
}

bool is_busy(std::error_code error) noexcept {
    return error == std::errc::device_or_resource_busy || error == std::errc::operation_would_block ||
           error == std::errc::resource_unavailable_try_again;
}

} // namespace orvane::cli
