// The commands the tool sends, and sending them through the library.
#ifndef ORVANE_TOOLS_SEND_HPP
#define ORVANE_TOOLS_SEND_HPP

#include <orvane.hpp>

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace orvane::cli {

struct Request {
    enum class Op { set, clear, toggle, channel, send, set_address, byte, estop, show_address, reset_address };
    Op op = Op::estop;
    int address = 0;
    int command = 0;
    int number = 0; // relay, channel, parameter, new address or value
};

// "set relay 3 on address 1", for messages.
std::string describe(const Request& request);

// Sends `requests` in order through the library and stops at the first that
// fails; returns how many went out. On failure errno is the system's reason.
// `sent` is called after each command that went out.
std::size_t send_all(Port& port, std::span<const Request> requests,
                     const std::function<void(const Request&)>& sent = {});

// A line of advice for a system error on a port, or "" when there is none.
std::string hint_for(int error);

} // namespace orvane::cli

#endif
