/*
 * Sends requests through a serial port that is opened at the first real send and then kept, and
 * runs a batch of such sends and pauses. run_batch hands each line to run_step, which calls
 * Session::wait or Session::send; send calls open when no port is held, then send_all. Exit
 * statuses travel back the same way, and the first nonzero one ends the batch. open also fills
 * shown_, which report prints, so it must run before any report.
 */
#include "session.hpp"

#include "batch.hpp"
#include "port_hint.hpp"
#include "printable.hpp"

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

// A line that is neither a wait nor commands counts as done; bad lines do not get here, as
// run_batch returns on them first.
int run_step(Session& session, const BatchLine& step) {
    if (step.kind == BatchLine::Kind::wait) {
        session.wait(step.wait);
        return 0;
    }
    return step.kind == BatchLine::Kind::commands ? session.send(step.requests) : 0;
}

} // namespace

// `line` and `err` are kept as references, so both must outlive the session.
Session::Session(const CommandLine& line, std::function<void(const std::string&)> say, std::ostream& err,
                 WriteGuard* guard)
    : line_(line), say_(std::move(say)), err_(err), guard_(guard) {}

void Session::report(const std::string& what, std::error_code error) {
    err_ << "orvane: " << what << ' ' << shown_ << ": " << error.message() << '\n';
    const std::string hint = port_hint(line_.port, error.value());
    if (!hint.empty() && !line_.quiet) {
        err_ << "orvane: hint: " << hint << '\n';
    }
}

int Session::open() {
    if (line_.port.empty()) {
        err_ << "orvane: no port: give --port PORT or set ORVANE_PORT\n";
        return exit_usage;
    }
    shown_ = commands::printable(line_.port);
    // Seconds become whole milliseconds, rounded to the nearest: 0.25 gives 250.
    const auto patience = std::chrono::milliseconds(std::llround(line_.wait_port * 1000));
    OpenedPort opened = open_port(line_.port, patience, [this] {
        if (!line_.quiet) {
            err_ << "orvane: " << shown_ << " is busy; waiting up to " << line_.wait_port << " s\n";
        }
    });
    if (!opened.port) {
        report("cannot open", opened.error);
        return exit_failed;
    }
    port_.emplace(std::move(*opened.port));
    return 0;
}

int Session::send(const std::vector<Request>& requests) {
    if (line_.dry_run) {
        for (const Request& r : requests) {
            say_("would send " + said(r));
        }
        return 0;
    }
    if (!port_) {
        if (const int status = open(); status != 0) {
            return status;
        }
    }
    const Sent sent = send_all(*port_, requests, [this](const Request& r) {
        if (line_.verbose) {
            say_("sent " + said(r));
        }
    }, guard_);
    if (!sent.error) {
        return 0;
    }
    report("cannot write to", sent.error);
    if (requests.size() > 1 && !line_.quiet) {
        // With five requests and the third failing, `done` is 2: the first two are listed as out,
        // and the failed one heads the three not sent.
        const std::span<const Request> all(requests);
        err_ << "orvane: went out: " << describe_list(all.first(sent.done)) << '\n'
             << "orvane: not sent: " << describe_list(all.subspan(sent.done)) << '\n';
    }
    return exit_failed;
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
        if (step.kind == BatchLine::Kind::bad) {
            session.error() << "orvane: line " << number << ": " << step.error << '\n';
            if (up_front && !session.quiet()) {
                session.error() << "orvane: nothing was sent\n";
            }
            return exit_usage;
        }
        // Up front, steps are only stored here, so a bad line further down still stops the batch
        // before the first send; otherwise the line is carried out before the next is read.
        if (up_front) {
            steps.emplace_back(number, std::move(step));
        } else if (const int status = run_step(session, step); status != 0) {
            return status;
        }
    }
    // getline ends the loop at the end of input and on a read error alike; bad() tells them apart,
    // and a broken read runs none of the stored steps.
    if (in.bad()) {
        session.error() << "orvane: cannot read standard input\n";
        return exit_failed;
    }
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
