#include "ports.hpp"

#include "printable.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace orvane::cli {
namespace {

using serial_ports::SerialPort;

nlohmann::json or_null(const std::string& value) {
    return value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value);
}

// "USB 0403:6001 FTDI FT232R USB UART, serial A50285BI"
std::string usb_text(const serial_ports::UsbDevice& usb) {
    std::string out = "USB " + usb.vendor_id + ":" + usb.product_id;
    for (const std::string* part : {&usb.manufacturer, &usb.product}) {
        if (!part->empty()) {
            out += ' ';
            out += commands::printable(*part);
        }
    }
    if (!usb.serial.empty()) {
        out += ", serial ";
        out += commands::printable(usb.serial);
    }
    return out;
}

std::string port_text(const SerialPort& p) {
    std::string about;
    auto add = [&about](const std::string& part) {
        if (!about.empty()) {
            about += "; ";
        }
        about += part;
    };
    if (p.console) {
        add("the machine's console: not for a card");
    }
    if (p.usb) {
        add(usb_text(*p.usb));
    }
    if (!p.driver.empty()) {
        add(std::string("driver ").append(commands::printable(p.driver)));
    }
    std::string line = commands::printable(p.device);
    if (!about.empty()) {
        line.append(line.size() < 16 ? 16 - line.size() : 2, ' ');
        line += about;
    }
    line += "\n";
    for (const std::string& name : p.by_id) {
        line += "    by-id    " + commands::printable(name) + "\n";
    }
    for (const std::string& name : p.by_path) {
        line += "    by-path  " + commands::printable(name) + "\n";
    }
    return line;
}

} // namespace

std::string ports_text(const serial_ports::PortList& list) {
    std::string out;
    for (const SerialPort& p : list.ports) {
        out += port_text(p);
    }
    const bool none = std::all_of(list.ports.begin(), list.ports.end(), [](const SerialPort& p) { return p.console; });
    if (none) {
        out += std::string(list.ports.empty() ? "No serial ports found." : "No serial ports besides the console.") +
               " Is the adapter plugged in? 'dmesg | tail' shows whether the kernel saw it; USB adapters appear "
               "as /dev/ttyUSBn or /dev/ttyACMn, with a stable name under /dev/serial/by-id/.\n";
        return out;
    }
    const bool any_by_id = std::any_of(list.ports.begin(), list.ports.end(), [](const SerialPort& p) {
        return !p.console && !p.by_id.empty();
    });
    out += "\nGive one of these to --port or ORVANE_PORT.";
    if (any_by_id) {
        out += " Where there is a by-id name, give that: it stays the same when the adapter is replugged or "
               "others are added, while ttyUSBn numbers go by the order the adapters were found.";
    }
    return out + "\n";
}

std::string ports_json(const serial_ports::PortList& list) {
    nlohmann::json ports = nlohmann::json::array();
    for (const SerialPort& p : list.ports) {
        nlohmann::json usb = nullptr;
        if (p.usb) {
            usb = {{"vendor_id", or_null(p.usb->vendor_id)},       {"product_id", or_null(p.usb->product_id)},
                   {"manufacturer", or_null(p.usb->manufacturer)}, {"product", or_null(p.usb->product)},
                   {"serial", or_null(p.usb->serial)}};
        }
        ports.push_back({{"device", p.device},
                         {"by_id", p.by_id},
                         {"by_path", p.by_path},
                         {"driver", or_null(p.driver)},
                         {"console", p.console},
                         {"usb", usb}});
    }
    // Names and USB strings come from devices: invalid UTF-8 is replaced
    // rather than stopping the listing.
    return nlohmann::json{{"ports", ports}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace orvane::cli
