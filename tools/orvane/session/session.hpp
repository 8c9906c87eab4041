// Carrying out what the command line asks: commands sent through the port,
// which is opened at the first of them (waiting for it when asked), or
// through the gateway with --server, or with --dry-run only printed; and a
// batch, line by line. The standard streams come in from main.
#ifndef ORVANE_TOOLS_SESSION_HPP
#define ORVANE_TOOLS_SESSION_HPP

#include "command_line.hpp"
#include "gateway_sender.hpp"

#include <orvane.hpp>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::cli {

class StopSignals;

class Session {
public:
    // `say` writes one line to standard output; messages go to `err`.
    // `guard`, when given, brackets each packet's write (see write_guard.hpp).
    Session(const CommandLine& line, std::function<void(const std::string&)> say, std::ostream& err,
            WriteGuard* guard = nullptr);

    // Sends `requests` in order, or prints them with --dry-run; returns
    // the exit status. A timed command (a pulse) holds the port through
    // its time and ends even when a stop signal comes meanwhile.
    int send(const std::vector<Request>& requests);

    // Why `requests` cannot be sent the way this session sends, or "".
    [[nodiscard]] std::string refusal(const std::vector<Request>& requests) const;

    // A batch's pause; with --dry-run only said.
    void wait(std::chrono::milliseconds pause);

    // The gateway of --server, for what only a gateway does.
    [[nodiscard]] GatewaySender& gateway() noexcept { return gateway_; }

    // Where messages go, and whether only the first line of each is said.
    [[nodiscard]] std::ostream& error() const noexcept { return err_; }
    [[nodiscard]] bool quiet() const noexcept { return line_.quiet; }

private:
    int open();
    int pulse(const Request& request);
    int pulse_held(const Request& request, StopSignals& stops);
    void report(const std::string& what, std::error_code error);
    void advise_stable_name();
    int failed(std::span<const Request> requests, std::size_t done, std::error_code error);

    const CommandLine& line_;
    std::function<void(const std::string&)> say_;
    std::ostream& err_;
    WriteGuard* guard_;
    std::optional<Port> port_;
    std::string shown_; // the port's name, escaped for messages
    GatewaySender gateway_;
};

// `orvane batch`: commands read from `in`, one per line. With `up_front`
// (the input is all there, not typed at a terminal) every line is read and
// checked before anything is opened or sent; otherwise each line goes out
// as it comes. Returns the exit status.
int run_batch(Session& session, std::istream& in, bool up_front);

} // namespace orvane::cli

#endif
