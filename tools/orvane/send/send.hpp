// Opening the port and sending the tool's commands through it. What failed
// comes back as a value, never in errno.
#ifndef ORVANE_TOOLS_SEND_HPP
#define ORVANE_TOOLS_SEND_HPP

#include "command_request.hpp"
#include "port_system.hpp"
#include "write_guard.hpp"

#include <orvane.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace orvane::cli {

using commands::Request;

// An open port, or the system's reason why it could not be opened.
struct OpenedPort {
    std::optional<Port> port;
    std::error_code error;
};

// Opens the port. While another program holds it, tries again every
// tenth of a second until `patience` has passed; `waiting` is called once,
// when the first try finds it busy and there is time to wait.
OpenedPort open_port(const std::string& name, std::chrono::milliseconds patience = {},
                     const std::function<void()>& waiting = {});

struct Sent {
    std::size_t done = 0;  // how many went out, from the first
    std::error_code error; // why the next did not, when not all went out
};

// Sends `requests` in order and stops at the first that fails. `sent` is
// called after each command that went out. With a `guard`, each packet is
// written between its begin() and end(); a begin() that refuses stops the
// run with std::errc::interrupted.
Sent send_all(Port& port, std::span<const Request> requests,
              const std::function<void(const Request&)>& sent = {}, WriteGuard* guard = nullptr);

// The commands of a list for a message: "set relay 1 on address 1, set
// relay 2 on address 1", or "nothing". A long list shows its first and
// last few commands and how many lie between.
std::string describe_list(std::span<const Request> requests);

} // namespace orvane::cli

#endif
