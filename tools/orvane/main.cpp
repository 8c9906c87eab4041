// orvane: drive Orvane relay cards from the shell, and watch the line.
//
// Exit status: 0 done, 1 the port could not be opened or written (or
// standard output could not be written), 2 bad input (nothing was opened
// or sent).
#include "command_line.hpp"
#include "session.hpp"
#include "stop_signals.hpp"

#include <orvane.hpp>

#include <iostream>
#include <sstream>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using orvane::cli::exit_failed;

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

// The monitor ends on SIGINT, SIGTERM or SIGHUP. They are blocked and
// arrive on a descriptor that the monitor waits on with all else, so that
// one ends it at once, whatever it waits for. A reader of its output that
// goes away ends it through a failed write, not SIGPIPE.
int monitor(const orvane::cli::MonitorOptions& options) {
    std::signal(SIGPIPE, SIG_IGN);
    const orvane::cli::StopSignals stops({SIGINT, SIGTERM, SIGHUP});
    if (stops.error()) {
        std::fprintf(stderr, "orvane: cannot set up the stop signals: %s\n", stops.error().message().c_str());
        return exit_failed;
    }
    return orvane::cli::run_monitor(options, stops.fd());
}

} // namespace

int main(int argc, char** argv) {
    if (!open_standard_descriptors()) {
        return exit_failed;
    }
    using orvane::cli::CommandLine;
    std::ostringstream help;
    const char* token = std::getenv("ORVANE_TOKEN");
    const CommandLine line = orvane::cli::parse_command_line(argc, argv, help, std::cerr, token ? token : "");
    Output output;
    output.write(help.str());
    orvane::cli::Session session(line, [&output](const std::string& text) { output.line(text); }, std::cerr);
    int status = 0;
    switch (line.action) {
    case CommandLine::Action::exit:
        status = line.status;
        break;
    case CommandLine::Action::version:
        output.line(orvane::cli::version_text());
        break;
    case CommandLine::Action::monitor:
        return monitor(line.monitor);
    case CommandLine::Action::send:
        status = session.send(line.requests);
        break;
    case CommandLine::Action::batch:
        // Input that is all there is checked whole before anything is sent.
        status = orvane::cli::run_batch(session, std::cin, ::isatty(STDIN_FILENO) == 0);
        break;
    }
    if (const std::error_code error = output.finish()) {
        std::fprintf(stderr, "orvane: cannot write to standard output: %s\n", error.message().c_str());
        return status != 0 ? status : exit_failed;
    }
    return status;
}
