/*
 * Translates device events into calls about configured ports. HotPlug waits on the event loop for
 * the monitor to become readable, drains it, and passes each event to PortDevices, which answers
 * with port indexes for the gone and back actions. Each wait serves once and is then renewed,
 * until stop() ends the chain.
 */
#include "line/hotplug.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace orvaned {

using orvane::serial_ports::DeviceEvent;

// devices_ is sized from the member, as the parameter has been moved from by then.
PortDevices::PortDevices(std::vector<std::string> paths) : paths_(std::move(paths)), devices_(paths_.size()) {
    resolve();
}

void PortDevices::resolve() {
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        devices_[i] = orvane::serial_ports::device_number(paths_[i]);
    }
}

PortDevices::Concerned PortDevices::on_event(const DeviceEvent& event) {
    Concerned concerned;
    // Returns before resolve(), so such an event leaves the remembered numbers as they were.
    if (event.device == 0) {
        return concerned;
    }
    if (event.action == DeviceEvent::Action::removed) {
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            // Must run before resolve() overwrites the old numbers. There is no break, since two
            // paths may lead to one device.
            if (devices_[i] == event.device) {
                concerned.gone.push_back(i);
            }
        }
    }
    resolve();
    if (event.action == DeviceEvent::Action::added) {
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            if (devices_[i] == event.device) {
                concerned.back.push_back(i);
            }
        }
    }
    return concerned;
}

HotPlug::HotPlug(boost::asio::io_context& io, std::vector<std::string> paths, Actions actions)
    : descriptor_(io), devices_(std::move(paths)), actions_(std::move(actions)) {}

std::string HotPlug::start() {
    auto opened = orvane::serial_ports::DeviceMonitor::open();
    if (!opened.monitor) {
        return opened.error;
    }
    // A duplicate, so that Asio never closes libudev's own descriptor.
    const int copy = fcntl(opened.monitor->fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return "cannot watch udev: " + std::error_code(errno, std::generic_category()).message();
    }
    descriptor_.assign(copy);
    // Stored only once the descriptor is in place, so after a failed start source() still gives
    // "".
    monitor_ = std::move(opened.monitor);
    wait();
    return "";
}

std::string HotPlug::source() const { return monitor_ ? monitor_->source() : ""; }

void HotPlug::stop() {
    boost::system::error_code ignored;
    // Closing cancels the pending wait, whose handler then gets an error and does not wait again.
    descriptor_.close(ignored);
    monitor_.reset();
}

void HotPlug::wait() {
    descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           [this](const boost::system::error_code& ec) {
                               // The second test covers a handler already queued without an error
                               // when stop() ran.
                               if (ec || !monitor_) {
                                   return;
                               }
                               read();
                               wait();
                           });
}

void HotPlug::read() {
    while (auto event = monitor_->receive()) {
        const PortDevices::Concerned concerned = devices_.on_event(*event);
        for (const std::size_t port : concerned.gone) {
            actions_.gone(port);
        }
        for (const std::size_t port : concerned.back) {
            actions_.back(port);
        }
    }
}

}  // namespace orvaned
