/*
 * Opens a pseudo-terminal pair, keeps the slave's path for callers to open and, when asked, runs a
 * thread that reads and counts what reaches the master. The destructor raises the stop flag and
 * joins that thread before closing the descriptor it polls.
 */
#include "line.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace orvane::bench {

Line::Line(bool drained) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        throw std::runtime_error("cannot create a pseudo-terminal");
    }
    path_ = name;
    keep_open_ = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (keep_open_ < 0) {
        throw std::runtime_error("cannot open " + path_);
    }
    if (drained) {
        reader_ = std::thread([this] { drain(); });
    }
}

Line::~Line() {
    stopping_.store(true);
    if (reader_.joinable()) {
        reader_.join();
    }
    ::close(keep_open_);
    ::close(master_);
}

void Line::drain() {
    static char buffer[1 << 16];
    while (!stopping_.load()) {
        pollfd p{master_, POLLIN, 0};
        // The 50 ms timeout bounds the destructor's join: without it, an idle line would block
        // here and the flag would go unseen.
        if (poll(&p, 1, 50) <= 0 || (p.revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
            drained_.fetch_add(static_cast<std::uint64_t>(n));
        }
    }
}

} // namespace orvane::bench
