// The tool built without what --server needs: it says so.
#include "gateway_sender.hpp"

#include <ostream>
#include <utility>

namespace orvane::cli {

GatewaySender::GatewaySender(const CommandLine& line, std::function<void(const std::string&)> say,
                             std::ostream& err)
    : line_(line), say_(std::move(say)), err_(err) {}

// The one body the other methods share: they call it with an empty list, since the requests are
// not looked at. It returns exit_failed and not 0, so that a script does not take the command as
// done.
int GatewaySender::send(const std::vector<Request>&) {
    err_ << "orvane: this orvane was built without --server: it needs Boost.Beast, nlohmann-json and "
            "uriparser when it is built\n";
    return exit_failed;
}

int GatewaySender::rearm() { return send({}); }

int GatewaySender::show_state(bool) { return send({}); }

int GatewaySender::apply_scene(const std::string&) { return send({}); }

int GatewaySender::show_schedules(bool) { return send({}); }

} // namespace orvane::cli
