// The far end of a pseudo-terminal, read by a thread of its own: a program
// that sends many packets blocks as soon as the pty's buffer (about 20 KB)
// fills, so someone has to keep reading.
#ifndef ORVANE_TESTS_FAR_END_HPP
#define ORVANE_TESTS_FAR_END_HPP

#include "orvane.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

class FarEnd {
public:
    // Reads `master` into a buffer of `capacity` bytes allocated here, so
    // that the reading thread never allocates. With a nonzero `chunk` it
    // reads at most that many bytes at a time and pauses `pause` after each
    // read, so that writers find the buffer full and have to wait.
    FarEnd(int master, std::size_t capacity, std::size_t chunk = 0,
           std::chrono::microseconds pause = std::chrono::microseconds(0));
    ~FarEnd();
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    // Waits until `count` bytes have arrived; false after `timeout`.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // Stops reading; returns everything that arrived.
    const std::vector<std::uint8_t>& stop();
    std::size_t received() const { return size_.load(); }

private:
    void run();

    int master_;
    std::size_t chunk_;
    std::chrono::microseconds pause_;
    std::vector<std::uint8_t> buffer_;
    std::atomic<std::size_t> size_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// Cuts a stream into 30-byte packets and checks each: six identical copies
// of a frame that starts with 0x0D and whose bytes sum to 0 modulo 256.
// Returns the frames in order; `fault` describes the first bad packet.
struct PacketStream {
    std::vector<Frame> frames;
    std::string fault;
};
PacketStream split_packets(const std::vector<std::uint8_t>& bytes);

// Runs `body`; if it has not returned within `limit`, reports what was
// running and aborts, since a hung call cannot be cancelled.
void finish_within(std::chrono::seconds limit, const char* what, const std::function<void()>& body);

} // namespace orvane::test

#endif
