#include "stop_signals.hpp"

#include <thread>

namespace orvane::cli {

// Nothing is held: Ctrl-C arrives as the console's event, which the write
// guard defers while a pulse's relay is on.
struct StopSignals::Held {};

StopSignals::StopSignals(std::initializer_list<int> /*signals*/) : held_(std::make_unique<Held>()) {}

StopSignals::~StopSignals() = default;

int StopSignals::fd() const noexcept { return -1; }

int StopSignals::wait(std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
    return 0;
}

const char* signal_name(int signal) noexcept {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
    }
}

} // namespace orvane::cli
