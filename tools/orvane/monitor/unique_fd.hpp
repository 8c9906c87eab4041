// An open descriptor that closes itself, and keeps off 0, 1 and 2: a
// descriptor of the monitor's that landed on a closed standard stream
// would get the text meant for that stream.
#ifndef ORVANE_TOOLS_MONITOR_UNIQUE_FD_HPP
#define ORVANE_TOOLS_MONITOR_UNIQUE_FD_HPP

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace orvane::cli {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes `fd` (may be -1), moved above the standard streams.
    explicit UniqueFd(int fd) noexcept : fd_(fd) {
        if (fd_ >= 0 && fd_ <= STDERR_FILENO) {
            const int moved = fcntl(fd_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(fd_);
            fd_ = moved;
        }
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    // The descriptor, or -1; it stays owned here.
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Whether a descriptor is held.
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }

    int fd_ = -1;
};

} // namespace orvane::cli

#endif
