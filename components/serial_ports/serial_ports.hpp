// The machine's serial ports as udev knows them, their stable names, and
// udev's news of ports coming and going. Shared by the orvane tool (`orvane
// ports`, the by-id advice) and the gateway (hot-plug). Nothing here opens
// a device: ports are found through udev and their names through the
// file system.
#ifndef ORVANE_COMPONENTS_SERIAL_PORTS_HPP
#define ORVANE_COMPONENTS_SERIAL_PORTS_HPP

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvane::serial_ports {

// Where udev keeps the stable names of serial ports.
inline constexpr const char* by_id_folder = "/dev/serial/by-id";
inline constexpr const char* by_path_folder = "/dev/serial/by-path";

// What the USB device behind an adapter says of itself; a field the device
// does not give is empty.
struct UsbDevice {
    std::string vendor_id;  // "0403", as lsusb shows it
    std::string product_id; // "6001"
    std::string manufacturer;
    std::string product;
    std::string serial;
};

struct SerialPort {
    std::string device;               // "/dev/ttyUSB0"
    std::vector<std::string> by_id;   // names under /dev/serial/by-id
    std::vector<std::string> by_path; // names under /dev/serial/by-path
    std::string driver;               // the kernel driver behind it, "" when none is bound
    bool console = false;             // the machine's console: never for a card
    std::optional<UsbDevice> usb;     // for USB adapters
};

struct PortList {
    std::vector<SerialPort> ports; // in name order, ttyS2 before ttyS10
    std::string error;             // why udev could not be asked, when not empty
};

// Whether this build can ask udev (it was built with libudev).
bool udev_available() noexcept;

// The serial ports of this machine, from udev's tty devices: those with a
// device behind them (ttyS, ttyUSB, ttyACM, ttyAMA, ...) and Bluetooth's
// rfcomm ports. Left out: virtual consoles, ptmx, console, pseudo-terminals,
// and ttyS slots that the kernel reserves with no UART behind them (a UART
// type of 0). No device is opened.
PortList list_ports();

// The symlinks in `folder` that lead to the same file as `path` (compared
// by device and inode, so any spelling of `path` works), sorted. Empty when
// the folder or `path` does not exist.
std::vector<std::string> links_to(const std::string& path, const std::string& folder);

// The stable name to advise in place of `path`: the one name in `folder`
// (by default /dev/serial/by-id) that leads to the same device, when there
// is exactly one and `path` is not already a name under /dev/serial or
// `folder`; otherwise "". Two or more (adapters that give no serial number
// can share one) would leave the choice unclear, so none is advised.
std::string stable_name(const std::string& path, const std::string& folder = by_id_folder);

// The device number of the character device that `path` leads to now,
// links followed; none when it is no character device or does not exist.
std::optional<dev_t> device_number(const std::string& path);

// One of udev's messages about a tty device.
struct DeviceEvent {
    enum class Action { added, removed, other };
    Action action = Action::other;
    dev_t device = 0;  // 0 when the message carries none
    std::string node;  // "/dev/ttyUSB0", "" when the message carries none
};

// Listens to udev's messages about tty devices. With udevd running it
// hears them once udevd has made the device's names and permissions;
// without, it hears the kernel's own messages, which come before those.
class DeviceMonitor {
public:
    struct Opened;
    // Starts listening; says why not when it cannot (no libudev in this
    // build, no permission for the netlink socket).
    static Opened open();

    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;
    ~DeviceMonitor();

    // The descriptor to wait on: readable when a message is there.
    [[nodiscard]] int fd() const noexcept;
    // "udev" or "kernel": whose messages are heard.
    [[nodiscard]] const char* source() const noexcept;
    // The next message, or none when nothing is waiting (never blocks).
    std::optional<DeviceEvent> receive();

    struct Handles;

private:
    explicit DeviceMonitor(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

struct DeviceMonitor::Opened {
    std::unique_ptr<DeviceMonitor> monitor;
    std::string error; // when monitor is null
};

} // namespace orvane::serial_ports

#endif
