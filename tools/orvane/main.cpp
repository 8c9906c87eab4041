// orvane: drive Orvane relay cards from the shell, and watch the line.
//
// Exit status: 0 done, 1 the port could not be opened or written (or
// standard output could not be written), 2 bad input (nothing was opened
// or sent).
#include "batch.hpp"
#include "command_line.hpp"
#include "printable.hpp"

#include <orvane.hpp>

#include <iostream>
#include <sstream>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using orvane::cli::BatchLine;
using orvane::cli::CommandLine;
using orvane::cli::Request;

using orvane::cli::exit_failed;
using orvane::cli::exit_usage;

// Descriptors 0, 1 and 2 that the program was started without are opened
// onto /dev/null. Otherwise the port (or the monitor's pseudo-terminal)
// would take one of their numbers and receive the program's own text.
bool open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is this one: those below are open.
        if (::open("/dev/null", O_RDWR) != fd) {
            return false;
        }
    }
    return true;
}

// Standard output, keeping the first failed write: what the tool prints is
// part of its result, so losing it is a failure, not a detail.
class Output {
public:
    void write(const std::string& text) {
        if (text.empty()) {
            return;
        }
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            keep(errno);
        }
    }
    void line(const std::string& text) { write(text + "\n"); }

    // Writes out anything still buffered; returns the first error, if any.
    std::error_code finish() {
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            keep(errno != 0 ? errno : EIO);
        }
        return error_;
    }

private:
    void keep(int error) {
        if (!error_) {
            error_ = std::error_code(error, std::system_category());
        }
    }

    std::error_code error_;
};

void report_failure(const std::string& port, const std::string& what, std::error_code error, bool quiet) {
    std::fprintf(stderr, "orvane: %s %s: %s\n", what.c_str(), port.c_str(), error.message().c_str());
    const std::string hint = orvane::cli::hint_for(error.value());
    if (!hint.empty() && !quiet) {
        std::fprintf(stderr, "orvane: hint: %s\n", hint.c_str());
    }
}

// Where the commands go: the port, opened at the first command, or with
// --dry-run standard output alone.
class Sender {
public:
    Sender(const CommandLine& line, Output& output) : line_(line), output_(output) {}

    // Sends `requests` in order; returns the exit status.
    int send(const std::vector<Request>& requests) {
        if (line_.dry_run) {
            for (const Request& r : requests) {
                output_.line("would send " + said(r));
            }
            return 0;
        }
        if (!port_) {
            if (const int status = open(); status != 0) {
                return status;
            }
        }
        const orvane::cli::Sent sent = orvane::cli::send_all(*port_, requests, [&](const Request& r) {
            if (line_.verbose) {
                output_.line("sent " + said(r));
            }
        });
        if (!sent.error) {
            return 0;
        }
        report_failure(shown_, "cannot write to", sent.error, line_.quiet);
        if (requests.size() > 1 && !line_.quiet) {
            const std::span<const Request> all(requests);
            std::fprintf(stderr, "orvane: went out: %s\n", orvane::cli::describe_list(all.first(sent.done)).c_str());
            std::fprintf(stderr, "orvane: not sent: %s\n",
                         orvane::cli::describe_list(all.subspan(sent.done)).c_str());
        }
        return exit_failed;
    }

    void wait(std::chrono::milliseconds pause) {
        const std::string said = std::to_string(pause.count()) + " ms";
        if (line_.dry_run) {
            output_.line("would wait " + said);
            return;
        }
        if (line_.verbose) {
            output_.line("wait " + said);
        }
        std::this_thread::sleep_for(pause);
    }

private:
    static std::string said(const Request& r) {
        return orvane::commands::describe(r) + ": " + orvane::commands::frame_text(r);
    }

    int open() {
        if (line_.port.empty()) {
            std::fprintf(stderr, "orvane: no port: give --port PORT or set ORVANE_PORT\n");
            return exit_usage;
        }
        shown_ = orvane::commands::printable(line_.port);
        const auto patience = std::chrono::milliseconds(std::llround(line_.wait_port * 1000));
        orvane::cli::OpenedPort opened = orvane::cli::open_port(line_.port, patience, [&] {
            if (!line_.quiet) {
                std::fprintf(stderr, "orvane: %s is busy; waiting up to %g s\n", shown_.c_str(), line_.wait_port);
            }
        });
        if (!opened.port) {
            report_failure(shown_, "cannot open", opened.error, line_.quiet);
            return exit_failed;
        }
        port_.emplace(std::move(*opened.port));
        return 0;
    }

    const CommandLine& line_;
    Output& output_;
    std::optional<orvane::Port> port_;
    std::string shown_;
};

int run_step(Sender& sender, const BatchLine& step) {
    if (step.kind == BatchLine::Kind::wait) {
        sender.wait(step.wait);
        return 0;
    }
    return step.kind == BatchLine::Kind::commands ? sender.send(step.requests) : 0;
}

// `orvane batch`: commands from standard input, one per line. Input that
// is all there (not a terminal) is read and checked whole before anything
// is opened or sent; from a terminal each line goes out as it comes.
int run_batch(Sender& sender) {
    const bool up_front = ::isatty(STDIN_FILENO) == 0;
    std::vector<std::pair<std::size_t, BatchLine>> steps;
    std::string text;
    std::size_t number = 0;
    while (std::getline(std::cin, text)) {
        ++number;
        BatchLine step = orvane::cli::read_batch_line(text);
        if (step.kind == BatchLine::Kind::bad) {
            std::fprintf(stderr, "orvane: line %zu: %s\n", number, step.error.c_str());
            if (up_front) {
                std::fprintf(stderr, "orvane: nothing was sent\n");
            }
            return exit_usage;
        }
        if (up_front) {
            steps.emplace_back(number, std::move(step));
        } else if (const int status = run_step(sender, step); status != 0) {
            return status;
        }
    }
    if (std::cin.bad()) {
        std::fprintf(stderr, "orvane: cannot read standard input\n");
        return exit_failed;
    }
    for (const auto& [line, step] : steps) {
        if (const int status = run_step(sender, step); status != 0) {
            std::fprintf(stderr, "orvane: stopped at line %zu\n", line);
            return status;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (!open_standard_descriptors()) {
        return exit_failed;
    }
    std::ostringstream help;
    const CommandLine line = orvane::cli::parse_command_line(argc, argv, help, std::cerr);
    Output output;
    output.write(help.str());
    int status = 0;
    switch (line.action) {
    case CommandLine::Action::exit:
        status = line.status;
        break;
    case CommandLine::Action::version:
        output.line(orvane::cli::version_text());
        break;
    case CommandLine::Action::monitor:
        return orvane::cli::run_monitor(line.monitor);
    case CommandLine::Action::send: {
        Sender sender(line, output);
        status = sender.send(line.requests);
        break;
    }
    case CommandLine::Action::batch: {
        Sender sender(line, output);
        status = run_batch(sender);
        break;
    }
    }
    if (const std::error_code error = output.finish()) {
        std::fprintf(stderr, "orvane: cannot write to standard output: %s\n", error.message().c_str());
        return status != 0 ? status : exit_failed;
    }
    return status;
}
