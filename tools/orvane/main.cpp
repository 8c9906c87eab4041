// orvane: drive Orvane relay cards from the shell, and watch the line.
//
// Exit status: 0 done, 1 the port could not be opened or written, 2 bad
// input (nothing was opened or sent).
#include "command_line.hpp"
#include "unique_fd.hpp"

#include <orvane.hpp>

#include <iostream>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/signalfd.h>

namespace {

using orvane::cli::Request;

using orvane::cli::exit_failed;
using orvane::cli::exit_usage;

void report_failure(const std::string& port, const std::string& what, int error) {
    std::fprintf(stderr, "orvane: %s %s: %s\n", what.c_str(), port.c_str(), std::strerror(error));
    const std::string hint = orvane::cli::hint_for(error);
    if (!hint.empty()) {
        std::fprintf(stderr, "orvane: hint: %s\n", hint.c_str());
    }
}

std::string join(const std::vector<Request>& requests, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        out += (i > from ? ", " : "") + orvane::cli::describe(requests[i]);
    }
    return out;
}

int send(const std::string& port_name, const std::vector<Request>& requests, bool verbose) {
    if (port_name.empty()) {
        std::fprintf(stderr, "orvane: no port: give --port PORT or set ORVANE_PORT\n");
        return exit_usage;
    }
    try {
        orvane::Port port(port_name);
        const std::size_t done = orvane::cli::send_all(port, requests, [&](const Request& r) {
            if (verbose) {
                std::printf("sent %s\n", orvane::cli::describe(r).c_str());
                std::fflush(stdout);
            }
        });
        if (done == requests.size()) {
            return 0;
        }
        const int error = errno;
        report_failure(port_name, "cannot write to", error);
        if (requests.size() > 1) {
            std::fprintf(stderr, "orvane: went out: %s\n",
                         done ? join(requests, 0, done).c_str() : "nothing");
            std::fprintf(stderr, "orvane: not sent: %s\n", join(requests, done, requests.size()).c_str());
        }
        return exit_failed;
    } catch (const std::system_error& e) {
        report_failure(port_name, "cannot open", e.code().value());
        return exit_failed;
    }
}

// The monitor ends on SIGINT, SIGTERM or SIGHUP. They are blocked and
// arrive on a descriptor that the monitor waits on with all else, so that
// one ends it at once, whatever it waits for. A reader of its output that
// goes away ends it through a failed write, not SIGPIPE.
int monitor(const orvane::cli::MonitorOptions& options) {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, s);
    }
    const orvane::cli::UniqueFd stop(sigprocmask(SIG_BLOCK, &stops, nullptr) == 0 ? signalfd(-1, &stops, SFD_CLOEXEC)
                                                                                 : -1);
    if (!stop) {
        std::fprintf(stderr, "orvane: cannot set up the stop signals: %s\n", std::strerror(errno));
        return exit_failed;
    }
    return orvane::cli::run_monitor(options, stop.get());
}

} // namespace

int main(int argc, char** argv) {
    using orvane::cli::CommandLine;
    const CommandLine line = orvane::cli::parse_command_line(argc, argv, std::cout, std::cerr);
    switch (line.action) {
    case CommandLine::Action::exit:
        return line.status;
    case CommandLine::Action::version:
        std::printf("%s\n", orvane::cli::version_text().c_str());
        return 0;
    case CommandLine::Action::monitor:
        return monitor(line.monitor);
    case CommandLine::Action::send:
        break;
    }
    return send(line.port, line.requests, line.verbose);
}
