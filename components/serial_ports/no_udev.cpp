// A build without libudev: no list of ports and no news of them; the
// front ends say so and go on without.
#include "serial_ports.hpp"

namespace orvane::serial_ports {

struct DeviceMonitor::Handles {};

bool udev_available() noexcept { return false; }

PortList list_ports() { return {{}, "this build has no libudev"}; }

DeviceMonitor::Opened DeviceMonitor::open() { return {nullptr, "this build has no libudev"}; }

DeviceMonitor::DeviceMonitor(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
DeviceMonitor::~DeviceMonitor() = default;
int DeviceMonitor::fd() const noexcept { return -1; }
const char* DeviceMonitor::source() const noexcept { return ""; }
std::optional<DeviceEvent> DeviceMonitor::receive() { return std::nullopt; }

} // namespace orvane::serial_ports
