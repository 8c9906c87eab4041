// One command with its argument values: the frame it makes, how a message
// names it, and sending it through the library.
#ifndef ORVANE_COMPONENTS_COMMANDS_COMMAND_REQUEST_HPP
#define ORVANE_COMPONENTS_COMMANDS_COMMAND_REQUEST_HPP

#include "command_table.hpp"

#include <orvane.hpp>

#include <string>
#include <system_error>

namespace orvane::commands {

struct Request {
    const Command* command = nullptr; // an entry of table()
    Values values{};                  // checked against the arguments' ranges
    // A gateway's card named in place of the frame's address (whose value
    // then means nothing); empty: the values hold the address.
    std::string card{};
    // A gateway relay's name in place of the relay number (whose value then
    // means nothing); empty: the values hold the relay.
    std::string relay{};
};

// The frame that the request puts on the line (six times over).
Frame frame(const Request& request) noexcept;

// "set relay 3 on address 1", "command 'S' parameter 0x33 on address 2",
// "emergency stop", "set relay porch on card lights": one command, for
// messages.
std::string describe(const Request& request);

// The frame in hex and how many times it goes out in one write:
// "0D 01 53 33 6C x6", for --dry-run and -v.
std::string frame_text(const Request& request);

// Sends the request through its command's library call. Returns the
// system's reason when the port did not take it, and nothing otherwise.
std::error_code send(Port& port, const Request& request);

} // namespace orvane::commands

#endif
