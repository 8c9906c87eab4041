// A pseudo-terminal whose far end is drained by a thread, so that writes to
// it never wait for a reader.
#ifndef ORVANE_BENCH_LINE_HPP
#define ORVANE_BENCH_LINE_HPP

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace orvane::bench {

class Line {
public:
    // With `drained` false nobody reads the master: the owner reads it.
    explicit Line(bool drained = true);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    std::uint64_t drained_bytes() const { return drained_.load(); }

private:
    void drain();

    int master_ = -1;
    int keep_open_ = -1; // holds the slave so that closing a port never hangs the line up
    std::string path_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> drained_{0};
    std::thread reader_;
};

} // namespace orvane::bench

#endif
