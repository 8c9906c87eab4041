// Where a port line's packets go. The line keeps the queue, the pacing and
// the reopening; a transport only opens its device and writes a packet.
// The serial port through the library is one (serial_transport.hpp); a
// network serial server would be another.
#ifndef ORVANE_GATEWAY_LINE_TRANSPORT_HPP
#define ORVANE_GATEWAY_LINE_TRANSPORT_HPP

#include <command_request.hpp>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

namespace orvaned {

class Transport {
public:
    Transport() = default;
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Sends the packet of `request` whole, or says why not. Called from the
    // line's writer thread only.
    [[nodiscard]] virtual std::error_code send(const orvane::commands::Request& request) = 0;
};

// Opens the transport a port's `path` names, or says why it cannot. Called
// from the line's writer thread, which may block in it.
using OpenTransport = std::function<std::variant<std::unique_ptr<Transport>, std::error_code>(const std::string& path)>;

}  // namespace orvaned

#endif
