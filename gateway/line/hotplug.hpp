// Hot-plug: udev's news of serial devices, watched on the event loop. A
// port whose device is removed goes offline at once; a closed port whose
// configured path leads to a device that has just come is opened at once.
// The writer threads' retry every 2 s stays for everything udev does not
// see (pseudo-terminals) and for a gateway without udev.
#ifndef ORVANE_GATEWAY_HOTPLUG_HPP
#define ORVANE_GATEWAY_HOTPLUG_HPP

#include <serial_ports.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvaned {

// Which configured ports a udev message concerns. A path is resolved to
// its device number (links such as /dev/serial/by-id/... followed) at
// every message, since a replugged adapter may come back under another
// ttyUSBn; a removed device no longer resolves, so removals are matched
// against what each path led to before.
class PortDevices {
public:
    explicit PortDevices(std::vector<std::string> paths);

    struct Concerned {
        std::vector<std::size_t> gone; // ports whose device was removed
        std::vector<std::size_t> back; // ports whose path now leads to the added device
    };
    // The ports that `event` concerns, by index in the paths given.
    Concerned on_event(const orvane::serial_ports::DeviceEvent& event);

private:
    void resolve();

    std::vector<std::string> paths_;
    std::vector<std::optional<dev_t>> devices_; // what each path led to at the last message
};

class HotPlug {
public:
    struct Actions {
        std::function<void(std::size_t port)> gone;
        std::function<void(std::size_t port)> back;
    };

    HotPlug(boost::asio::io_context& io, std::vector<std::string> paths, Actions actions);

    // Starts listening; "" when it does, else why not (the gateway then
    // relies on its retries).
    std::string start();
    // Whose messages are heard: "udev" or "kernel"; "" before start().
    [[nodiscard]] std::string source() const;
    // Stops listening. Idempotent.
    void stop();
    // The ports' paths after the configuration changed, in the new order.
    void set_paths(std::vector<std::string> paths) { devices_ = PortDevices(std::move(paths)); }

private:
    void wait();
    void read();

    boost::asio::posix::stream_descriptor descriptor_;
    PortDevices devices_;
    Actions actions_;
    std::unique_ptr<orvane::serial_ports::DeviceMonitor> monitor_;
};

}  // namespace orvaned

#endif
