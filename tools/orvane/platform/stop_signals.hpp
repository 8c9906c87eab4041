// Signals that ask the tool to stop (SIGINT, SIGTERM...), held back while
// something must be finished first and read from a descriptor instead:
// the monitor waits on it with all else, a pulse waits on it while its
// relay is on. On Windows there are none to hold (Ctrl-C is the console's
// event, see write_guard.hpp): wait() only waits.
#ifndef ORVANE_TOOLS_STOP_SIGNALS_HPP
#define ORVANE_TOOLS_STOP_SIGNALS_HPP

#include <chrono>
#include <initializer_list>
#include <memory>
#include <system_error>

#include <csignal>

namespace orvane::cli {

class StopSignals {
public:
    // Blocks `signals`; from now on they arrive on fd().
    explicit StopSignals(std::initializer_list<int> signals);
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // Restores the signal mask from before. A signal that came and was not
    // taken by wait() is then delivered as usual.
    ~StopSignals();

    // Why the signals could not be set up; then nothing is held.
    [[nodiscard]] std::error_code error() const noexcept { return error_; }
    // Readable when a signal came; -1 after an error and on Windows.
    [[nodiscard]] int fd() const noexcept;

    // Waits up to `time` for one of the signals and takes it: returns its
    // number, or 0 when the time passed first.
    int wait(std::chrono::milliseconds time);

private:
    struct Held; // the platform's own: the mask from before, the descriptor
    std::unique_ptr<Held> held_;
    std::error_code error_;
};

// "SIGINT", "SIGTERM"..., for messages.
const char* signal_name(int signal) noexcept;

} // namespace orvane::cli

#endif
