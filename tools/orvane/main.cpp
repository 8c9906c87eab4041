// orvane: drive Orvane relay cards from the shell, and watch the line.
//
// Exit status: 0 done, 1 the port could not be opened or written (or
// standard output could not be written), 2 bad input (nothing was opened
// or sent).
#include "command_line.hpp"
#include "main_platform.hpp"
#include "ports.hpp"
#include "session.hpp"

#include <orvane.hpp>

#include <iostream>
#include <sstream>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace {

using orvane::cli::exit_failed;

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

} // namespace

int main(int argc, char** argv) {
    namespace platform = orvane::cli::platform;
    if (!platform::prepare_standard_streams()) {
        return exit_failed;
    }
    using orvane::cli::CommandLine;
    std::ostringstream help;
    const char* token = std::getenv("ORVANE_TOKEN");
    const CommandLine line = orvane::cli::parse_command_line(argc, argv, help, std::cerr, token ? token : "");
    Output output;
    output.write(help.str());
    orvane::cli::Session session(line, [&output](const std::string& text) { output.line(text); }, std::cerr,
                                 platform::interruption_guard());
    int status = 0;
    switch (line.action) {
    case CommandLine::Action::exit:
        status = line.status;
        break;
    case CommandLine::Action::ports: {
        // Asks udev only: no device is opened.
        const orvane::serial_ports::PortList list = orvane::serial_ports::list_ports();
        if (!list.error.empty()) {
            std::fprintf(stderr, "orvane: cannot list the serial ports: %s\n", list.error.c_str());
            status = exit_failed;
            break;
        }
        output.write(line.ports_json ? orvane::cli::ports_json(list) : orvane::cli::ports_text(list));
        break;
    }
    case CommandLine::Action::version:
        output.line(orvane::cli::version_text());
        break;
    case CommandLine::Action::monitor:
        return platform::monitor(line.monitor);
    case CommandLine::Action::send:
        status = session.send(line.requests);
        break;
    case CommandLine::Action::rearm:
        status = session.gateway().rearm();
        break;
    case CommandLine::Action::status:
        status = session.gateway().show_state(line.status_json);
        break;
    case CommandLine::Action::scene:
        status = session.gateway().apply_scene(line.scene);
        break;
    case CommandLine::Action::schedules:
        status = session.gateway().show_schedules(line.schedules_json);
        break;
    case CommandLine::Action::batch:
        // Input that is all there is checked whole before anything is sent.
        status = orvane::cli::run_batch(session, std::cin, !platform::input_is_terminal());
        break;
    }
    if (const std::error_code error = output.finish()) {
        std::fprintf(stderr, "orvane: cannot write to standard output: %s\n", error.message().c_str());
        return status != 0 ? status : exit_failed;
    }
    return status;
}
