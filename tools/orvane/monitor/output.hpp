// A standard stream as a queue: text is taken at once and written as the
// reader takes it, so that a reader that stalls never keeps the monitor
// from its line or from a stop signal.
#ifndef ORVANE_TOOLS_MONITOR_OUTPUT_HPP
#define ORVANE_TOOLS_MONITOR_OUTPUT_HPP

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::cli {

class Output {
public:
    explicit Output(int fd) noexcept : fd_(fd) {}

    // Queues `text`; nothing is written here.
    void append(std::string_view text) { queue_.append(text); }
    // The stream's descriptor, to poll for room.
    [[nodiscard]] int fd() const noexcept { return fd_; }
    // Bytes still to write.
    [[nodiscard]] std::size_t backlog() const noexcept { return queue_.size() - written_; }

    // Writes a piece of what is queued. Call it when poll says that the
    // descriptor takes data: a piece no larger than what a pipe then has
    // room for is written without waiting. An error when the write failed.
    std::error_code write_some();

private:
    int fd_;
    std::string queue_;
    std::size_t written_ = 0;
};

} // namespace orvane::cli

#endif
