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

    // orvane rearm: lifts the latch of --port's port, or of every latched
    // port; says each one it re-armed. Returns the exit status.
    int rearm();

    // orvane status: the gateway's state as a table, or with `json` as the
    // gateway answers it. Returns the exit status.
    int show_state(bool json);

    // orvane scene NAME: applies the gateway's scene; says what it did as
    // a command's answer is said. Returns the exit status.
    int apply_scene(const std::string& name);

    // orvane schedules: the gateway's schedules as a table, or with `json`
    // as the gateway answers them. Returns the exit status.
    int show_schedules(bool json);

private:
    int prepare();
    int dry_run(const std::vector<Request>& requests);
    // GET /api/v1/state: its body in `body`; the exit status.
    int get_state(std::string& body);
    // A GET of the gateway: its body in `body`; the exit status. `what`
    // names it in messages.
    int get(const Call& call, const std::string& what, std::string& body);
    int fetch_state();
    // What the gateway refused, said with a hint; `what` names the request.
    int refused(const std::string& what, const Call& call, int status, const std::string& body,
                const std::string& retry_after);
    // The way out of a latch, for the port that refused `call`.
    std::string rearm_hint(const Call& call);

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
