// The serial ports and their news, from libudev.
#include "serial_ports.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <tuple>

#include <libudev.h>

namespace orvane::serial_ports {
namespace {

// One deleter for every libudev type used here: overload resolution picks the matching unref, and
// unique_ptr never calls it on null.
struct UdevUnref {
    void operator()(udev* u) const noexcept { udev_unref(u); }
    void operator()(udev_device* d) const noexcept { udev_device_unref(d); }
    void operator()(udev_enumerate* e) const noexcept { udev_enumerate_unref(e); }
    void operator()(udev_monitor* m) const noexcept { udev_monitor_unref(m); }
    void operator()(udev_queue* q) const noexcept { udev_queue_unref(q); }
};
// Owns one reference. Only what libudev hands over goes in here; parents and list entries are
// borrowed from the object they came from and must stay plain pointers.
template <typename T>
using Ref = std::unique_ptr<T, UdevUnref>;

// Copies the text, so the result outlives the udev object that the pointer belongs to; null
// becomes "".
std::string text(const char* value) { return value != nullptr ? value : ""; }

// Reads errno, so call it right after the failure, before anything else can change it.
std::string error_text(const char* what) {
    return std::string(what) + ": " + std::error_code(errno, std::generic_category()).message();
}

// "ttyS10" as ("ttyS", 10), so that ttyS2 comes before ttyS10.
std::tuple<std::string, unsigned long, std::string> name_order(const std::string& device) {
    // Walks back over the trailing digits: for "/dev/ttyS10" it stops at 9, which gives the prefix
    // "/dev/ttyS" and the number "10".
    std::size_t digits = device.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(device[digits - 1])) != 0) {
        --digits;
    }
    const std::string number = device.substr(digits);
    // At most nine digits are converted, so std::stoul cannot throw out_of_range even where
    // unsigned long has 32 bits. The full name comes last to settle ties such as ttyS1 and ttyS01.
    return {device.substr(0, digits), number.empty() || number.size() > 9 ? 0 : std::stoul(number), device};
}

// The tty names that the kernel's console writes to ("ttyS0").
std::vector<std::string> console_names(udev* u) {
    const Ref<udev_device> console(udev_device_new_from_subsystem_sysname(u, "tty", "console"));
    std::vector<std::string> names;
    const std::string active = console ? text(udev_device_get_sysattr_value(console.get(), "active")) : "";
    std::size_t start = 0;
    while (start < active.size()) {
        // Without std::min the last name could end at npos, and end + 1 would wrap to 0 and start
        // the loop over. "tty0 ttyS0\n" gives the ends 4 and 10, then start is 11, the size, and
        // the loop stops.
        const std::size_t end = std::min(active.find_first_of(" \n", start), active.size());
        if (end > start) {
            names.push_back(active.substr(start, end - start));
        }
        start = end + 1;
    }
    return names;
}

// Whether a tty device is a serial port worth listing (see list_ports).
bool is_serial_port(udev_device* d) {
    const std::string name = text(udev_device_get_sysname(d));
    // Tested first, so an rfcomm port is listed even with no parent or no device node.
    if (name.starts_with("rfcomm")) {
        return true;
    }
    if (udev_device_get_parent(d) == nullptr || udev_device_get_devnode(d) == nullptr) {
        return false; // virtual: consoles, ptmx, tty
    }
    // A ttyS slot the kernel keeps with no UART found behind it.
    const char* type = udev_device_get_sysattr_value(d, "type");
    // Only a type that reads exactly "0" rules a ttyS out; a port without that attribute stays in.
    return !(name.starts_with("ttyS") && type != nullptr && std::string_view(type) == "0");
}

// The driver of the nearest device behind the tty that has one, past the
// serial core's own port devices (their driver is always "port").
std::string driver_of(udev_device* d) {
    // Starts at the parent, not at the tty itself. Each parent belongs to its child device, so
    // nothing is released here.
    for (udev_device* p = udev_device_get_parent(d); p != nullptr; p = udev_device_get_parent(p)) {
        const char* driver = udev_device_get_driver(p);
        if (driver != nullptr && text(udev_device_get_subsystem(p)) != "serial-base") {
            return driver;
        }
    }
    return "";
}

std::optional<UsbDevice> usb_of(udev_device* d) {
    // Borrowed from `d`, like any parent, so it is valid only while `d` lives.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
    if (usb == nullptr) {
        return std::nullopt;
    }
    auto attribute = [usb](const char* name) { return text(udev_device_get_sysattr_value(usb, name)); };
    // Filled by position: the order must match the fields of UsbDevice.
    return UsbDevice{attribute("idVendor"), attribute("idProduct"), attribute("manufacturer"), attribute("product"),
                     attribute("serial")};
}

// The device's stable names under `folder`: those udev recorded, and those
// that lie there now (without udevd's database only the second).
std::vector<std::string> names_under(udev_device* d, const std::string& device, const std::string& folder) {
    std::vector<std::string> names = links_to(device, folder);
    for (udev_list_entry* e = udev_device_get_devlinks_list_entry(d); e != nullptr; e = udev_list_entry_get_next(e)) {
        const std::string link = text(udev_list_entry_get_name(e));
        // The added slash keeps out a sibling folder whose name merely begins the same way.
        if (link.starts_with(folder + "/")) {
            names.push_back(link);
        }
    }
    // std::unique drops only neighbours, so the sort must come first; a link that both sources
    // know appears twice until then.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

} // namespace

// Members are destroyed in reverse order, so the monitor is released before the context it was
// made from. `source` only ever points to string literals and needs no owner.
struct DeviceMonitor::Handles {
    Ref<udev> context;
    Ref<udev_monitor> monitor;
    const char* source = "";
};

bool udev_available() noexcept { return true; }

// Scans the tty subsystem, filters each device with is_serial_port() and sorts at the end. A
// failure before the loop returns no ports and an error; a single device that fails is left out.
PortList list_ports() {
    const Ref<udev> u(udev_new());
    if (!u) {
        return {{}, error_text("cannot start libudev")};
    }
    const Ref<udev_enumerate> listing(udev_enumerate_new(u.get()));
    if (!listing || udev_enumerate_add_match_subsystem(listing.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(listing.get()) < 0) {
        return {{}, error_text("cannot list the tty devices")};
    }
    const std::vector<std::string> consoles = console_names(u.get());
    PortList list;
    for (udev_list_entry* e = udev_enumerate_get_list_entry(listing.get()); e != nullptr;
         e = udev_list_entry_get_next(e)) {
        // The entry's name is the device's sysfs path. The result is null when the device has gone
        // since the scan.
        const Ref<udev_device> d(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(e)));
        if (!d || !is_serial_port(d.get())) {
            continue;
        }
        SerialPort port;
        const std::string sysname = text(udev_device_get_sysname(d.get()));
        // The fallback serves rfcomm ports, which is_serial_port() accepts without a node.
        port.device = udev_device_get_devnode(d.get()) != nullptr ? udev_device_get_devnode(d.get()) : "/dev/" + sysname;
        // Needs port.device already set, since links_to() compares against that path.
        port.by_id = names_under(d.get(), port.device, by_id_folder);
        port.by_path = names_under(d.get(), port.device, by_path_folder);
        port.driver = driver_of(d.get());
        port.console = std::find(consoles.begin(), consoles.end(), sysname) != consoles.end();
        port.usb = usb_of(d.get());
        list.ports.push_back(std::move(port));
    }
    std::sort(list.ports.begin(), list.ports.end(), [](const SerialPort& a, const SerialPort& b) {
        return name_order(a.device) < name_order(b.device);
    });
    return list;
}

DeviceMonitor::Opened DeviceMonitor::open() {
    auto handles = std::make_unique<Handles>();
    handles->context.reset(udev_new());
    if (!handles->context) {
        return {nullptr, error_text("cannot start libudev")};
    }
    // udevd's messages come once the device's names and permissions are
    // made; without udevd there are only the kernel's.
    const Ref<udev_queue> queue(udev_queue_new(handles->context.get()));
    // One string serves both as the netlink source to subscribe to and as the answer of source().
    // If the queue cannot be made, "kernel" is used.
    handles->source = queue && udev_queue_get_udev_is_active(queue.get()) != 0 ? "udev" : "kernel";
    handles->monitor.reset(udev_monitor_new_from_netlink(handles->context.get(), handles->source));
    if (!handles->monitor) {
        return {nullptr, error_text("cannot listen to udev")};
    }
    // The filter goes in before receiving starts, so that messages of other subsystems do not
    // queue up. A null devtype matches every tty device.
    if (udev_monitor_filter_add_match_subsystem_devtype(handles->monitor.get(), "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(handles->monitor.get()) < 0) {
        return {nullptr, error_text("cannot listen to udev")};
    }
    // The constructor is private, which std::make_unique could not reach.
    return {std::unique_ptr<DeviceMonitor>(new DeviceMonitor(std::move(handles))), ""};
}

DeviceMonitor::DeviceMonitor(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
// Defaulted here rather than in the header, because unique_ptr needs the complete Handles to
// delete it.
DeviceMonitor::~DeviceMonitor() = default;

// The monitor keeps ownership: callers may wait on the descriptor but must not close it, and it
// ends with this object.
int DeviceMonitor::fd() const noexcept { return udev_monitor_get_fd(handles_->monitor.get()); }

const char* DeviceMonitor::source() const noexcept { return handles_->source; }

// Takes one message per call, so a caller that wants all waiting ones repeats it until it returns
// none. A failed receive also looks like none.
std::optional<DeviceEvent> DeviceMonitor::receive() {
    const Ref<udev_device> d(udev_monitor_receive_device(handles_->monitor.get()));
    if (!d) {
        return std::nullopt;
    }
    DeviceEvent event;
    const std::string action = text(udev_device_get_action(d.get()));
    // Anything but "add" and "remove", such as "change" or an action that is missing, becomes
    // `other`.
    event.action = action == "add"      ? DeviceEvent::Action::added
                   : action == "remove" ? DeviceEvent::Action::removed
                                        : DeviceEvent::Action::other;
    event.device = udev_device_get_devnum(d.get());
    event.node = text(udev_device_get_devnode(d.get()));
    return event;
}

} // namespace orvane::serial_ports
