#include "send.hpp"

#include <cerrno>
#include <cstdio>

namespace orvane::cli {
namespace {

bool send_one(Port& port, const Request& r) {
    using Op = Request::Op;
    switch (r.op) {
    case Op::set: return port.set_relay(r.address, r.number);
    case Op::clear: return port.clear_relay(r.address, r.number);
    case Op::toggle: return port.toggle_relay(r.address, r.number);
    case Op::channel: return port.send_channel_cmd(r.address, r.command, r.number);
    case Op::send: return port.send_command(r.address, r.command, r.number);
    case Op::set_address: return port.set_address(r.address, r.number);
    case Op::byte: return port.send_byte(r.address, r.number);
    case Op::estop: return port.emergency_stop();
    case Op::show_address: return port.display_address();
    case Op::reset_address: return port.force_address_reset();
    }
    errno = EINVAL;
    return false;
}

std::string hex(int value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", value & 0xFF);
    return buf;
}

std::string command_text(int command) {
    if ((command >= 'A' && command <= 'Z') || (command >= 'a' && command <= 'z')) {
        return std::string("'") + static_cast<char>(command) + "'";
    }
    return hex(command);
}

} // namespace

std::string describe(const Request& r) {
    using Op = Request::Op;
    const std::string at = " on address " + std::to_string(r.address);
    switch (r.op) {
    case Op::set: return "set relay " + std::to_string(r.number) + at;
    case Op::clear: return "clear relay " + std::to_string(r.number) + at;
    case Op::toggle: return "toggle relay " + std::to_string(r.number) + at;
    case Op::channel:
        return "command " + command_text(r.command) + " channel " + std::to_string(r.number) + at;
    case Op::send:
        return "command " + command_text(r.command) + " parameter " + hex(r.number) + at;
    case Op::set_address: return "new address " + std::to_string(r.number) + at;
    case Op::byte: return "byte " + hex(r.number) + at;
    case Op::estop: return "emergency stop";
    case Op::show_address: return "show address";
    case Op::reset_address: return "address reset";
    }
    return "?";
}

std::size_t send_all(Port& port, std::span<const Request> requests,
                     const std::function<void(const Request&)>& sent) {
    std::size_t done = 0;
    for (const Request& r : requests) {
        if (!send_one(port, r)) {
            break;
        }
        ++done;
        if (sent) {
            const int saved = errno;
            sent(r);
            errno = saved;
        }
    }
    return done;
}

std::string hint_for(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return "serial ports belong to the dialout group: sudo usermod -aG dialout \"$USER\", then log in again";
    case EBUSY:
#if EWOULDBLOCK != EBUSY
    case EWOULDBLOCK:
#endif
        return "another program holds the port; close it and try again";
    case ENOENT:
        return "no such port; USB adapters show up as /dev/ttyUSB* or /dev/ttyACM*, stable names under /dev/serial/by-id/";
    case ENOTTY:
        return "this is not a serial port";
    case EIO:
    case ENXIO:
    case ENODEV:
        return "the port has gone away; is the adapter still plugged in?";
    default: return "";
    }
}

} // namespace orvane::cli
