#include "output.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace orvane::cli {

std::error_code Output::write_some() {
    // A pipe that polls writable has a page free, a terminal some room: a
    // small piece is taken whole.
    constexpr std::size_t piece = 512;
    const std::size_t n = std::min(piece, backlog());
    if (n == 0) {
        return {};
    }
    const ssize_t done = ::write(fd_, queue_.data() + written_, n);
    if (done < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return {};
        }
        return {errno, std::generic_category()};
    }
    written_ += static_cast<std::size_t>(done);
    if (written_ == queue_.size() || written_ > queue_.size() / 2) {
        queue_.erase(0, written_);
        written_ = 0;
    }
    return {};
}

} // namespace orvane::cli
