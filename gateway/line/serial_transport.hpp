// The serial port of the machine, through the library: the card's line
// settings, one write per packet.
#ifndef ORVANE_GATEWAY_LINE_SERIAL_TRANSPORT_HPP
#define ORVANE_GATEWAY_LINE_SERIAL_TRANSPORT_HPP

#include "line/transport.hpp"

namespace orvaned {

[[nodiscard]] std::variant<std::unique_ptr<Transport>, std::error_code> open_serial_port(const std::string& path);

}  // namespace orvaned

#endif
