// Sending the tool's commands through the gateway orvaned (--server): each
// command becomes a request of its HTTP API, sent in order; what the
// gateway refuses is said as the tool says its own errors.
#ifndef ORVANE_TOOLS_GATEWAY_SENDER_HPP
#define ORVANE_TOOLS_GATEWAY_SENDER_HPP

#include "command_line.hpp"
#include "gateway_routes.hpp"
#include "server_url.hpp"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cli {

class GatewaySender {
public:
    // `say` writes one line to standard output; messages go to `err`.
    GatewaySender(const CommandLine& line, std::function<void(const std::string&)> say, std::ostream& err);

    // Sends `requests` in order through the gateway, or with --dry-run
    // prints the requests it would make and contacts nothing. Returns the
    // exit status.
    int send(const std::vector<Request>& requests);

private:
    int prepare();
    int dry_run(const std::vector<Request>& requests);
    int fetch_state();
    int refused(const Request& request, const Call& call, int status, const std::string& body,
                const std::string& retry_after);

    const CommandLine& line_;
    std::function<void(const std::string&)> say_;
    std::ostream& err_;
    bool prepared_ = false;
    ServerUrl url_;
    std::string token_;
    std::optional<GatewayState> state_; // read once, at the first command that needs it
};

} // namespace orvane::cli

#endif
