/*
 * Adapts the library's port to the line's transport interface: constructing one opens the port,
 * and open_serial_port() turns a std::system_error thrown there into a returned code, while any
 * other exception passes through.
 */
#include "line/serial_transport.hpp"

#include <orvane.hpp>

namespace orvaned {

namespace {

class SerialTransport final : public Transport {
public:
    explicit SerialTransport(const std::string& path) : port_(path) {}
    std::error_code send(const orvane::commands::Request& request) override {
        return orvane::commands::send(port_, request);
    }

private:
    orvane::Port port_;
};

}  // namespace

std::variant<std::unique_ptr<Transport>, std::error_code> open_serial_port(const std::string& path) {
    try {
        return std::make_unique<SerialTransport>(path);
    } catch (const std::system_error& e) {
        return e.code();
    }
}

}  // namespace orvaned
