#include "stop_signals.hpp"

#include "unique_fd.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/signalfd.h>

namespace orvane::cli {

struct StopSignals::Held {
    sigset_t before{};
    bool blocked = false;
    UniqueFd fd;
};

StopSignals::StopSignals(std::initializer_list<int> signals) : held_(std::make_unique<Held>()) {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : signals) {
        sigaddset(&set, s);
    }
    if (sigprocmask(SIG_BLOCK, &set, &held_->before) != 0) {
        error_ = {errno, std::generic_category()};
        return;
    }
    held_->blocked = true;
    held_->fd = UniqueFd(signalfd(-1, &set, SFD_CLOEXEC));
    if (!held_->fd) {
        error_ = {errno, std::generic_category()};
    }
}

StopSignals::~StopSignals() {
    held_->fd = UniqueFd();
    if (held_->blocked) {
        sigprocmask(SIG_SETMASK, &held_->before, nullptr);
    }
}

int StopSignals::fd() const noexcept { return held_->fd.get(); }

int StopSignals::wait(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        pollfd p{fd(), POLLIN, 0};
        // poll() takes an int of milliseconds: a long wait goes in steps.
        const int step = static_cast<int>(std::min<long long>(left.count(), 1'000'000));
        const int ready = ::poll(&p, fd() >= 0 ? 1 : 0, step);
        if (ready > 0) {
            signalfd_siginfo info{};
            if (::read(fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                return static_cast<int>(info.ssi_signo);
            }
        }
    }
}

const char* signal_name(int signal) noexcept {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

} // namespace orvane::cli
