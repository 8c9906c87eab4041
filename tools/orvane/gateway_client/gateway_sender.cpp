/*
 * Carries out the tool's --server commands over HTTP. Each public method calls prepare() first for
 * the URL and token, then passes its Calls to exchange() and turns the answers into lines for say_
 * or err_ and an exit status. An answer that is not a success goes through refused(), which may
 * add a hint. The gateway's state is kept in state_: send() reuses it when it is there, while
 * rearm() reads it afresh. With --dry-run, send(), rearm() and apply_scene() print their requests
 * and return before exchange().
 */
#include "gateway_sender.hpp"

#include "gateway_http.hpp"
#include "printable.hpp"
#include "schedule_table.hpp"
#include "state_table.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <span>
#include <sstream>
#include <utility>

namespace orvane::cli {
namespace {

using nlohmann::json;

// The gateway's own words for an error: "latched: port bench is latched...".
std::string gateway_words(const std::string& body) {
    // A JSON answer yields "error: detail", or the error alone when the detail is absent, empty or
    // no string. Anything else is cut to its first line; with no line break find() gives npos and
    // the whole body is taken.
    const json doc = json::parse(body, nullptr, false);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) {
        std::string out = doc["error"].get<std::string>();
        if (doc.contains("detail") && doc["detail"].is_string() && !doc["detail"].get<std::string>().empty()) {
            out += ": " + doc["detail"].get<std::string>();
        }
        return commands::printable(out, 300);
    }
    return commands::printable(body.substr(0, body.find('\n')), 120);
}

// What -v says of a command's answer: the relay's state now, or when the
// port's packet went out.
std::string answer_text(const Request& r, const std::string& body) {
    // The keys are tried in order and the first that fits decides, so {"queued":2} gives "; queued
    // behind 2 packets" whatever else the answer holds.
    const json doc = json::parse(body, nullptr, false);
    if (!doc.is_object()) {
        return "";
    }
    if (doc.contains("queued")) {
        return "; queued behind " + std::to_string(doc.value("queued", 0)) + " packets";
    }
    // Checking the argument's kind first makes sure that the second value is a relay. With relay 3
    // and an answer listing {"number":3,"state":"on"}, the text is "; relay 3 is on"; a relay that
    // is not listed falls through to the checks below.
    if (doc.contains("relays") && doc["relays"].is_array() && r.command->arguments.size() > 1 &&
        r.command->arguments[1].kind == commands::Kind::relay) {
        const int relay = r.values.at(1);
        const json& relays = doc["relays"];
        const auto found = std::find_if(relays.begin(), relays.end(), [&](const json& x) {
            return r.relay.empty() ? x.value("number", 0) == relay
                                   : x.contains("name") && x["name"].is_string() && x["name"] == r.relay;
        });
        if (found != relays.end()) {
            return "; relay " + (r.relay.empty() ? std::to_string(relay) : commands::printable(r.relay, 64)) +
                   " is " + commands::printable(found->value("state", "?"), 16);
        }
    }
    if (doc.contains("ports") && doc["ports"].is_array()) {
        std::string out;
        for (const json& p : doc["ports"]) {
            out += (out.empty() ? "; " : ", ") + commands::printable(p.value("port", "?"), 64) +
                   (p.value("stopped", false) ? " stopped" : " not reached");
        }
        return out;
    }
    if (doc.contains("sent") && doc["sent"].is_string()) {
        return "; out at " + commands::printable(doc["sent"].get<std::string>(), 40);
    }
    return "";
}

// The token from its file: its first line, without the line end or blanks
// around it.
struct TokenRead {
    std::string token;
    std::string error;
};

TokenRead read_token(const std::string& path) {
    std::ifstream file(path);
    std::string token;
    // An empty file also makes getline() fail, but with eof set, so it goes on and is reported as
    // holding no token, not as unreadable.
    if (!file || (!std::getline(file, token) && !file.eof())) {
        return {{}, "cannot read the token file " + commands::in_quotes(path, 128)};
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    // The '\r' matters for files with CRLF line ends, since getline() strips only the '\n'. A line
    // of nothing but blanks ends up empty and is refused below.
    while (!token.empty() && blank(token.back())) {
        token.pop_back();
    }
    token.erase(token.begin(), std::find_if_not(token.begin(), token.end(), blank));
    if (token.empty()) {
        return {{}, "the token file " + commands::in_quotes(path, 128) + " holds no token"};
    }
    return {token, {}};
}

std::string call_text(const ServerUrl& url, const Call& call) {
    return call.method + " " + url.shown + call.target + (call.body.empty() ? "" : " " + call.body);
}

} // namespace

// `line` and `err` are kept as references, so both must outlive the sender. The URL and token are
// left to prepare(), which can report a bad one through the exit status.
GatewaySender::GatewaySender(const CommandLine& line, std::function<void(const std::string&)> say,
                             std::ostream& err)
    : line_(line), say_(std::move(say)), err_(err) {}

// prepared_ is set only at the end, so later calls do not read the token file again, while a
// failed attempt is tried anew. A token file wins over line_.token. This runs for --dry-run too,
// so a bad URL or an unreadable token file ends that as well.
int GatewaySender::prepare() {
    if (prepared_) {
        return 0;
    }
    const UrlRead read = read_server_url(line_.server);
    if (!read.error.empty()) {
        err_ << "orvane: --server: " << read.error << '\n';
        return exit_usage;
    }
    url_ = read.url;
    if (!line_.token_file.empty()) {
        TokenRead token = read_token(line_.token_file);
        if (!token.error.empty()) {
            err_ << "orvane: " << token.error << '\n';
            return exit_usage;
        }
        token_ = std::move(token.token);
    } else {
        token_ = line_.token;
    }
    prepared_ = true;
    return 0;
}

int GatewaySender::dry_run(const std::vector<Request>& requests) {
    // True once the state is at hand or its GET has been printed, so that line comes out at most
    // once.
    bool looked_up = state_.has_value();
    for (const Request& r : requests) {
        // Without a state route() finds a call for each request, so the error below can come only
        // when an earlier read has filled state_.
        const Routed routed = route(r, line_.port, state_ ? &*state_ : nullptr);
        if (!routed.call) {
            err_ << "orvane: " << routed.error << '\n';
            return exit_usage;
        }
        if (!looked_up && needs_state(r, line_.port)) {
            say_("would " + call_text(url_, state_call()) + " to find the cards and ports in braces");
            looked_up = true;
        }
        say_("would " + call_text(url_, *routed.call) + " (" + commands::describe(r) + ")");
    }
    return 0;
}

int GatewaySender::get_state(std::string& body) { return get(state_call(), "the cards and ports", body); }

// Only 200 counts as success, since the caller needs the content. On failure the message is
// already written and `body` is left as it was, so callers just pass the status on.
int GatewaySender::get(const Call& call, const std::string& what, std::string& body) {
    const HttpAnswer answer = exchange(url_, call.method, call.target, call.body, token_);
    if (answer.error) {
        err_ << "orvane: cannot " << answer.failed_step << " the gateway at " << url_.shown << ": "
             << answer.error.message() << '\n';
        return exit_failed;
    }
    if (answer.status != 200) {
        return refused(what, call, answer.status, answer.body, answer.retry_after);
    }
    body = answer.body;
    return 0;
}

int GatewaySender::fetch_state() {
    std::string body;
    if (const int status = get_state(body); status != 0) {
        return status;
    }
    StateRead read = read_state(body);
    if (!read.error.empty()) {
        err_ << "orvane: " << url_.shown << ": " << read.error << '\n';
        return exit_failed;
    }
    state_ = std::move(read.state);
    return 0;
}

std::string GatewaySender::rearm_hint(const Call& call) {
    // If the refused target is /api/v1/cards/lights/relays/3 and the state has card lights on port
    // bench, the hint names --port bench. A call that names neither a port nor a card, such as a
    // scene, leaves the word PORT in the URL.
    std::string port = port_of_call(call, state_ ? &*state_ : nullptr);
    if (port.empty() && !state_) {
        // Only for the hint: the refusal has been said whatever this finds.
        const Call read_call = state_call();
        // exchange() is called directly because get() would write a failure to err_ as a second
        // error, while the hint can do without the port.
        const HttpAnswer answer = exchange(url_, read_call.method, read_call.target, read_call.body, token_);
        if (StateRead read = read_state(answer.body); !answer.error && answer.status == 200 && read.error.empty()) {
            state_ = std::move(read.state);
            port = port_of_call(call, &*state_);
        }
    }
    const std::string shown = commands::printable(port, 64);
    const std::string tool = "orvane --server " + url_.shown + " rearm" + (port.empty() ? "" : " --port " + shown);
    return "an emergency stop latched the port: once it is safe, re-arm it with '" + tool +
           "', Re-arm on the gateway's page, or POST " + url_.shown + "/api/v1/ports/" +
           (port.empty() ? "PORT" : shown) + "/rearm";
}

int GatewaySender::refused(const std::string& what, const Call& call, int status, const std::string& body,
                           const std::string& retry_after) {
    // The refusal itself is written even with --quiet; only the hint is held back.
    err_ << "orvane: " << what << ": the gateway answered " << status << ' ' << gateway_words(body) << '\n';
    std::string hint;
    switch (status) {
    case 401:
        hint = token_.empty() ? "the gateway asks for a token: set ORVANE_TOKEN or give --token-file FILE, with "
                                "the '" + call.scope + "' scope"
                              : "the gateway does not know this token; this needs one with the '" + call.scope +
                                    "' scope";
        break;
    case 403: hint = "this needs a token with the '" + call.scope + "' scope"; break;
    case 409:
        // A 409 gets the hint only when the body speaks of a latch. `quiet` is tested before
        // rearm_hint() is called, since that may send another GET for text that would not be
        // shown.
        hint = body.find("latched") != std::string::npos && !line_.quiet ? rearm_hint(call) : "";
        break;
    case 429:
        hint = "the gateway's queue is full; try again" +
               (retry_after.empty() ? std::string(" later") : " in " + commands::printable(retry_after, 16) + " s");
        break;
    case 503: hint = "the gateway cannot write to its port now; it keeps trying to open it"; break;
    default: break;
    }
    if (!hint.empty() && !line_.quiet) {
        err_ << "orvane: hint: " << hint << '\n';
    }
    // 400 and 404 are put down to the command as given, hence the usage status; other refusals
    // count as failures to carry it out.
    return status == 400 || status == 404 ? exit_usage : exit_failed;
}

int GatewaySender::rearm() {
    if (const int status = prepare(); status != 0) {
        return status;
    }
    if (line_.dry_run) {
        if (line_.port.empty()) {
            say_("would " + call_text(url_, state_call()) + " to find the latched ports");
            // Without a state rearm_call() returns no error, so its call can be dereferenced
            // unchecked, here and in the branch below.
            say_("would " + call_text(url_, *rearm_call("PORT", nullptr).call) + " for each of them");
        } else {
            say_("would " + call_text(url_, *rearm_call(line_.port, nullptr).call));
        }
        return 0;
    }
    // Read on each real rearm() even when state_ is filled, because the latched flags may have
    // changed since.
    if (const int status = fetch_state(); status != 0) {
        return status;
    }
    std::vector<std::string> ports;
    if (!line_.port.empty()) {
        // Still as the user wrote it: rearm_call() resolves a path to the name in the loop. A port
        // given by --port is re-armed whatever its latched flag says.
        ports.push_back(line_.port);
    } else {
        for (const GatewayState::Port& p : state_->ports) {
            if (p.latched) {
                ports.push_back(p.name);
            }
        }
        if (ports.empty()) {
            say_("no port of the gateway is latched");
            return 0;
        }
    }
    for (const std::string& port : ports) {
        const Routed routed = rearm_call(port, &*state_);
        if (!routed.call) {
            err_ << "orvane: rearm: " << routed.error << '\n';
            return exit_usage;
        }
        const Call& call = *routed.call;
        // The target starts with the ports prefix, so the name can be read back without a state.
        // The first failure ends the loop; ports done before it stay re-armed.
        const std::string name = commands::printable(port_of_call(call, nullptr), 64);
        const HttpAnswer answer = exchange(url_, call.method, call.target, call.body, token_);
        if (answer.error) {
            err_ << "orvane: cannot " << answer.failed_step << " the gateway at " << url_.shown << ": "
                 << answer.error.message() << '\n';
            return exit_failed;
        }
        if (answer.status != 200) {
            return refused("re-arm of port " + name, call, answer.status, answer.body, answer.retry_after);
        }
        say_("re-armed port " + name);
    }
    return 0;
}

int GatewaySender::show_state(bool json) {
    if (const int status = prepare(); status != 0) {
        return status;
    }
    std::string body;
    if (const int status = get_state(body); status != 0) {
        return status;
    }
    if (json) {
        say_(body);
        return 0;
    }
    const StateTable table = state_table(body);
    if (!table.error.empty()) {
        err_ << "orvane: " << url_.shown << ": " << table.error << '\n';
        return exit_failed;
    }
    // The text's last character is dropped because say_ writes the line end itself. For an empty
    // text nothing is subtracted, as size() - 1 would wrap around.
    say_(table.text.substr(0, table.text.size() - (table.text.empty() ? 0 : 1)));
    return 0;
}

int GatewaySender::apply_scene(const std::string& name) {
    if (const int status = prepare(); status != 0) {
        return status;
    }
    const Call call = scene_call(name);
    const std::string what = "scene " + commands::printable(name, 64);
    if (line_.dry_run) {
        say_("would " + call_text(url_, call) + " (" + what + ")");
        return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    const HttpAnswer answer = exchange(url_, call.method, call.target, call.body, token_);
    if (answer.error) {
        err_ << "orvane: cannot " << answer.failed_step << " the gateway at " << url_.shown << ": "
             << answer.error.message() << '\n';
        return exit_failed;
    }
    // 202 is HTTP's Accepted: the work is taken on but may not be done yet, which counts as
    // success here as in send().
    if (answer.status != 200 && answer.status != 202) {
        return refused(what, call, answer.status, answer.body, answer.retry_after);
    }
    if (line_.verbose) {
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        const std::string relays = scene_relays(answer.body);
        say_("sent " + what + ": " + call.method + " " + call.target + " " + call.body + ": " +
             std::to_string(answer.status) + " after " + std::to_string(took.count()) + " ms" +
             (relays.empty() ? "" : "; " + relays));
    }
    return 0;
}

int GatewaySender::show_schedules(bool json) {
    if (const int status = prepare(); status != 0) {
        return status;
    }
    std::string body;
    if (const int status = get(schedules_call(), "the schedules", body); status != 0) {
        return status;
    }
    if (json) {
        say_(body);
        return 0;
    }
    // Reached only without `json`, whose raw answer is printed without being parsed. A body that
    // gives no table is the gateway's failure and not bad usage, hence exit_failed.
    const ScheduleTable table = schedule_table(body);
    if (!table.error.empty()) {
        err_ << "orvane: " << url_.shown << ": " << table.error << '\n';
        return exit_failed;
    }
    say_(table.text.substr(0, table.text.size() - (table.text.empty() ? 0 : 1)));
    return 0;
}

int GatewaySender::send(const std::vector<Request>& requests) {
    if (const int status = prepare(); status != 0) {
        return status;
    }
    if (line_.dry_run) {
        return dry_run(requests);
    }
    // One request that needs the state is enough to fetch it, and route() then uses it for all of
    // them. When none does, route() may get a null state and still puts no braces into a target,
    // because needs_state() has ruled out the cases that make them.
    const bool lookup = std::any_of(requests.begin(), requests.end(),
                                    [this](const Request& r) { return needs_state(r, line_.port); });
    if (lookup && !state_) {
        if (const int status = fetch_state(); status != 0) {
            return status;
        }
    }
    // Every command is mapped before the first goes out, so that one the
    // gateway has no place for sends nothing.
    std::vector<Call> calls;
    for (const Request& r : requests) {
        Routed routed = route(r, line_.port, state_ ? &*state_ : nullptr);
        if (!routed.call) {
            err_ << "orvane: " << commands::describe(r) << ": " << routed.error << '\n';
            return exit_usage;
        }
        // calls[i] belongs to requests[i], which the sending loop relies on; this holds because a
        // request without a call ends the method above.
        calls.push_back(std::move(*routed.call));
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        const HttpAnswer answer = exchange(url_, calls[i].method, calls[i].target, calls[i].body, token_);
        int status = 0;
        if (answer.error) {
            err_ << "orvane: cannot " << answer.failed_step << " the gateway at " << url_.shown << ": "
                 << answer.error.message() << '\n';
            status = exit_failed;
        } else if (answer.status != 200 && answer.status != 202) {
            status = refused(commands::describe(requests[i]), calls[i], answer.status, answer.body, answer.retry_after);
        }
        if (status != 0) {
            // Sending stops at the first failure. Of three commands with the second failing, i is
            // 1: the first is listed as gone out, the second and third as not sent.
            if (requests.size() > 1 && !line_.quiet) {
                const std::span<const Request> all(requests);
                err_ << "orvane: went out: " << describe_list(all.first(i)) << '\n'
                     << "orvane: not sent: " << describe_list(all.subspan(i)) << '\n';
            }
            return status;
        }
        if (line_.verbose) {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                     start);
            say_("sent " + commands::describe(requests[i]) + ": " + calls[i].method + " " + calls[i].target +
                 (calls[i].body.empty() ? "" : " " + calls[i].body) + ": " + std::to_string(answer.status) +
                 " after " + std::to_string(took.count()) + " ms" + answer_text(requests[i], answer.body));
        }
    }
    return 0;
}

} // namespace orvane::cli
