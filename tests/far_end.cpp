/*
 * Collects what a pseudo-terminal receives on a background thread, and checks the result as a
 * stream of packets. The thread in run() alone fills the buffer and publishes its progress through
 * an atomic byte count, which wait_for polls. stop() ends and joins the thread before it hands the
 * buffer out, and split_packets can then cut those bytes into frames. finish_within stands apart:
 * it puts a time limit on a call that might hang.
 */
#include "far_end.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <numeric>

#include <poll.h>
#include <unistd.h>

namespace orvane::test {

// The thread is the last member declared in the class, so the buffer and the atomics are ready
// before run() touches them.
FarEnd::FarEnd(int master, std::size_t capacity, std::size_t chunk, std::chrono::microseconds pause)
    : master_(master), chunk_(chunk), pause_(pause), buffer_(capacity), thread_([this] { run(); }) {
    // Whatever starting a thread allocates is done once it runs.
    while (!running_.load()) {
        std::this_thread::yield();
    }
}

FarEnd::~FarEnd() { stop(); }

void FarEnd::run() {
    running_.store(true);
    while (!stopping_.load()) {
        const std::size_t have = size_.load();
        if (have == buffer_.size()) {
            return; // more than the test expected: the checks will say so
        }
        pollfd p{master_, POLLIN, 0};
        // The 20 ms limit makes the loop look at the stop flag regularly even when nothing
        // arrives.
        const int ready = poll(&p, 1, 20);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        // Testing POLLIN rather than the hang-up flag lets data that is still readable be read
        // first.
        if ((p.revents & POLLIN) == 0) {
            return; // the slave side hung up or the master was closed
        }
        std::size_t want = buffer_.size() - have;
        if (chunk_ != 0 && want > chunk_) {
            want = chunk_;
        }
        const ssize_t n = ::read(master_, buffer_.data() + have, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        // The count is stored after the read, so whoever sees it knows those bytes are in place.
        size_.store(have + static_cast<std::size_t>(n));
        if (pause_.count() != 0) {
            std::this_thread::sleep_for(pause_);
        }
    }
}

bool FarEnd::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (size_.load() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Bytes not yet read when the flag is seen are left out, so call wait_for first if a certain
// number matters. The buffer is trimmed only after the join because run() uses its size as the
// capacity. A second call returns the same buffer.
const std::vector<std::uint8_t>& FarEnd::stop() {
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
        buffer_.resize(size_.load());
    }
    return buffer_;
}

PacketStream split_packets(const std::vector<std::uint8_t>& bytes) {
    PacketStream out;
    out.frames.reserve(bytes.size() / packet_size);
    // A wrong length is recorded first and keeps its place over later faults. With 65 bytes, the
    // packets at 0 and 30 are still checked and the last 5 bytes are ignored.
    if (bytes.size() % packet_size != 0) {
        out.fault = std::to_string(bytes.size()) + " bytes is not a whole number of packets";
    }
    for (std::size_t at = 0; at + packet_size <= bytes.size(); at += packet_size) {
        Frame f{};
        for (std::size_t j = 0; j < frame_size; ++j) {
            f[j] = bytes[at + j];
        }
        const unsigned sum = std::accumulate(f.begin(), f.end(), 0u);
        bool whole = f[0] == start_byte && sum % 256 == 0;
        // Byte 7 of a packet, for example, must equal byte 2 of the first copy.
        for (std::size_t i = frame_size; whole && i < packet_size; ++i) {
            whole = bytes[at + i] == f[i % frame_size];
        }
        if (!whole) {
            if (out.fault.empty()) {
                out.fault = "torn or mixed packet at byte " + std::to_string(at);
            }
            continue;
        }
        out.frames.push_back(f);
    }
    return out;
}

void finish_within(std::chrono::seconds limit, const char* what, const std::function<void()>& body) {
    std::packaged_task<void()> task(body);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        (void)std::fprintf(stderr, "%s did not finish within %llds: it hangs\n", what,
                     static_cast<long long>(limit.count()));
        std::abort();
    }
    // Join before get(): get() rethrows what the body threw, and unwinding past a joinable thread
    // would terminate the program.
    runner.join();
    done.get();
}

} // namespace orvane::test
