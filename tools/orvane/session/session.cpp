/*
 * Carries out requests through the gateway, as printed lines, or through a port opened on first
 * use and kept for later calls. Session::send splits its list into runs of plain commands for
 * send_all and single timed ones for pulse, with `done` as the position in the whole list. pulse
 * sets up the stop signals and the guard, then pulse_held sends the on, waits and sends the off.
 * run_batch feeds send and wait line by line, and a nonzero status from a step ends it. open fills
 * shown_, which report needs.
 */
#include "session.hpp"

#include "batch.hpp"
#include "port_hint.hpp"
#include "port_holder.hpp"
#include "printable.hpp"
#include "serial_ports.hpp"
#include "stop_signals.hpp"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>
#include <span>
#include <thread>
#include <utility>

namespace orvane::cli {
namespace {

// "set relay 3 on address 1: 0D 01 53 33 6C x6"
std::string said(const Request& r) {
    return commands::describe(r) + ": " + commands::frame_text(r);
}

// A command is timed when it names a follow-up in `then`; then_of and time_of are called only for
// such requests.
bool timed(const Request& r) {
    return !r.command->then.empty();
}

// What a timed command sends when its time is up: a pulse's off.
Request then_of(const Request& r) {
    // Same values, card and relay, so the second command reaches the relay the first one switched.
    return {commands::find(r.command->then), r.values, r.card, r.relay};
}

// duration() is dereferenced without a check, so the request must have passed timed().
std::chrono::milliseconds time_of(const Request& r) {
    return std::chrono::milliseconds(r.values.at(*r.command->duration()));
}

int run_step(Session& session, const BatchLine& step) {
    if (step.kind == BatchLine::Kind::wait) {
        session.wait(step.wait);
        return 0;
    }
    return step.kind == BatchLine::Kind::commands ? session.send(step.requests) : 0;
}

} // namespace

// gateway_ gets the member say_, since the parameter has been moved from by then; this needs say_
// declared before gateway_, as members are built in that order.
Session::Session(const CommandLine& line, std::function<void(const std::string&)> say, std::ostream& err,
                 WriteGuard* guard)
    : line_(line), say_(std::move(say)), err_(err), guard_(guard), gateway_(line, say_, err) {}

std::string Session::refusal(const std::vector<Request>& requests) const {
    return line_.server.empty() ? needs_server(requests) : "";
}

void Session::report(const std::string& what, std::error_code error) {
    err_ << "orvane: " << what << ' ' << shown_ << ": " << error.message() << '\n';
    const std::string hint = port_hint(line_.port, error.value());
    if (!hint.empty() && !line_.quiet) {
        err_ << "orvane: hint: " << hint << '\n';
    }
    if (!line_.quiet) {
        advise_stable_name();
    }
}

// Said on failure and with -v, not on every success, where it would be
// noise.
void Session::advise_stable_name() {
    const std::string stable = serial_ports::stable_name(line_.port);
    if (!stable.empty()) {
        err_ << "orvane: note: " << shown_ << " is also " << commands::printable(stable)
             << ", a name that stays the same when the adapter is replugged; give that to --port\n";
    }
}

int Session::open() {
    if (line_.port.empty()) {
        err_ << "orvane: no port: give --port PORT or set ORVANE_PORT\n";
        return exit_usage;
    }
    shown_ = commands::printable(line_.port);
    const auto patience = std::chrono::milliseconds(std::llround(line_.wait_port * 1000));
    // One try without patience comes first, so that a busy port's holder can be looked up before
    // any waiting. The second open_port tries at once too and starts its own full patience.
    OpenedPort opened = open_port(line_.port);
    if (!opened.port && is_busy(opened.error) && patience.count() > 0) {
        // The gateway keeps its port for as long as it runs.
        if (const std::optional<PortHolder> holder = port_holder(line_.port); holder && holder->is_gateway()) {
            err_ << "orvane: " << gateway_hint(line_.port, *holder) << "; waiting for it is pointless\n";
            return exit_failed;
        }
        opened = open_port(line_.port, patience, [this] {
        if (!line_.quiet) {
            err_ << "orvane: " << shown_ << " is busy; waiting up to " << line_.wait_port << " s\n";
        }
    });
    }
    if (!opened.port) {
        report("cannot open", opened.error);
        return exit_failed;
    }
    port_.emplace(std::move(*opened.port));
    if (line_.verbose) {
        advise_stable_name();
    }
    return 0;
}

int Session::send(const std::vector<Request>& requests) {
    // Checked before dry_run, so with --server a dry run is left to gateway_ as well, which was
    // built from the same line.
    if (!line_.server.empty()) {
        return gateway_.send(requests);
    }
    if (line_.dry_run) {
        for (const Request& r : requests) {
            say_("would send " + said(r));
            if (timed(r)) {
                say_("would wait " + std::to_string(time_of(r).count()) + " ms");
                say_("would send " + said(then_of(r)));
            }
        }
        return 0;
    }
    if (!port_) {
        if (const int status = open(); status != 0) {
            return status;
        }
    }
    const std::span<const Request> all(requests);
    std::size_t done = 0;
    // For set, set, pulse, set: the first run is 2 and the pulse at index 2 follows, `done`
    // becomes 3, then a run of 1 ends the list. When a timed command is next, the run is 0 and
    // send_all returns with nothing done and no error.
    while (done < all.size()) {
        // Single commands go out in a run; a timed one holds the port alone.
        const auto run = static_cast<std::size_t>(std::find_if(all.begin() + static_cast<std::ptrdiff_t>(done),
                                                               all.end(), timed) -
                                                  all.begin()) - done;
        const Sent sent = send_all(
            *port_, all.subspan(done, run),
            [this](const Request& r) {
                if (line_.verbose) {
                    say_("sent " + said(r));
                }
            },
            guard_);
        // Added before the error check, so that failed() splits the whole list, not just this run,
        // at the request that did not go out.
        done += sent.done;
        if (sent.error) {
            return failed(all, done, sent.error);
        }
        if (done < all.size()) {
            if (const int status = pulse(all[done]); status != 0) {
                return status;
            }
            // Counted only after both its on and its off went out.
            ++done;
        }
    }
    return 0;
}

int Session::failed(std::span<const Request> requests, std::size_t done, std::error_code error) {
    report("cannot write to", error);
    if (requests.size() > 1 && !line_.quiet) {
        err_ << "orvane: went out: " << describe_list(requests.first(done)) << '\n'
             << "orvane: not sent: " << describe_list(requests.subspan(done)) << '\n';
    }
    return exit_failed;
}

int Session::pulse(const Request& request) {
    // Held from before the relay goes on until it is off again, so that a
    // stop cannot leave it on: the signals here, and where Ctrl-C is the
    // console's event, the write guard over the whole pulse.
    StopSignals stops({SIGINT, SIGTERM});
    if (stops.error()) {
        err_ << "orvane: cannot set up the stop signals: " << stops.error().message() << '\n';
        return exit_failed;
    }
    // A refusal comes before the first write, so neither an off nor an end() is owed.
    if (guard_ != nullptr && !guard_->begin()) {
        return exit_failed;
    }
    // Its several returns all come back here, so that the one end() below matches begin() on each
    // of them.
    const int status = pulse_held(request, stops);
    if (guard_ != nullptr) {
        guard_->end();
    }
    return status;
}

int Session::pulse_held(const Request& request, StopSignals& stops) {
    if (const std::error_code failure = commands::send(*port_, request)) {
        report("cannot write to", failure);
        return exit_failed;
    }
    const std::string time = std::to_string(time_of(request).count()) + " ms";
    if (line_.verbose) {
        say_("sent " + said(request));
        say_("wait " + time);
    }
    // Timeout and signal both lead on to the off; the signal is looked at only afterwards.
    // Returning here instead would leave the relay on.
    const int signal = stops.wait(time_of(request));
    const Request off = then_of(request);
    if (const std::error_code failure = commands::send(*port_, off)) {
        report("cannot write to", failure);
        err_ << "orvane: " << commands::describe(off) << " did not go out: the relay may still be on\n";
        return exit_failed;
    }
    if (line_.verbose) {
        say_("sent " + said(off));
    }
    // The off is out, but the failed status is still needed: it keeps send and run_batch from
    // going on to the next request.
    if (signal != 0) {
        err_ << "orvane: " << signal_name(signal) << " during the pulse: sent " << commands::describe(off)
             << " before stopping\n";
        return exit_failed;
    }
    return 0;
}

void Session::wait(std::chrono::milliseconds pause) {
    const std::string said = std::to_string(pause.count()) + " ms";
    if (line_.dry_run) {
        say_("would wait " + said);
        return;
    }
    if (line_.verbose) {
        say_("wait " + said);
    }
    std::this_thread::sleep_for(pause);
}

int run_batch(Session& session, std::istream& in, bool up_front) {
    std::vector<std::pair<std::size_t, BatchLine>> steps;
    std::string text;
    std::size_t number = 0;
    while (std::getline(in, text)) {
        ++number;
        BatchLine step = read_batch_line(text);
        // A refusal is turned into a bad line, so it is told with its line number and, up front,
        // found before the port is opened.
        if (step.kind == BatchLine::Kind::commands) {
            if (std::string why = session.refusal(step.requests); !why.empty()) {
                step.kind = BatchLine::Kind::bad;
                step.error = std::move(why);
            }
        }
        if (step.kind == BatchLine::Kind::bad) {
            session.error() << "orvane: line " << number << ": " << step.error << '\n';
            if (up_front && !session.quiet()) {
                session.error() << "orvane: nothing was sent\n";
            }
            return exit_usage;
        }
        if (up_front) {
            steps.emplace_back(number, std::move(step));
        } else if (const int status = run_step(session, step); status != 0) {
            return status;
        }
    }
    // A read error also ends getline; without this check a batch cut short would run as if it were
    // whole.
    if (in.bad()) {
        session.error() << "orvane: cannot read standard input\n";
        return exit_failed;
    }
    // Reached only when every line was read and passed; without `up_front` the list is empty and
    // this loop does nothing.
    for (const auto& [line, step] : steps) {
        if (const int status = run_step(session, step); status != 0) {
            if (!session.quiet()) {
                session.error() << "orvane: stopped at line " << line << '\n';
            }
            return status;
        }
    }
    return 0;
}

} // namespace orvane::cli
