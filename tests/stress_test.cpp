// Many commands at once: threads sharing a handle, signals interrupting the
// writes, a far end that goes away, and thousands of opens and closes.
#include "far_end.hpp"
#include "orvane.h"
#include "orvane.hpp"
#include "pty.hpp"
#include "sanitizer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

using orvane::Frame;
using orvane::packet_size;
using orvane::test::FarEnd;
using orvane::test::finish_within;
using orvane::test::open_descriptor_count;
using orvane::test::PtyPair;
using orvane::test::split_packets;

// Command number i (below 4096) carried in the command and parameter bytes,
// so the far end can tell which call a packet came from and in what order.
Frame numbered_frame(int32_t address, int i) { return orvane::frame(address, 0x40 + (i >> 8), i & 0xFF); }
int number_of(const Frame& f) { return ((f[2] - 0x40) << 8) | f[3]; }

int32_t send_numbered(OrvaneHandle h, int32_t address, int i) {
    return SendCommand(h, address, 0x40 + (i >> 8), i & 0xFF);
}

TEST(Concurrency, FourThreadsOnOneHandleKeepEveryPacketWhole) {
    constexpr int threads = 4;
    constexpr int per_thread = 2500;
    constexpr std::size_t packets = std::size_t{threads} * per_thread;
    PtyPair pty;
    OrvaneHandle h = OpenDevice(pty.path().c_str());
    ASSERT_NE(h, nullptr);
    FarEnd far(pty.master(), packets * packet_size);

    std::latch start(threads);
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    senders.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < per_thread; ++i) {
                if (send_numbered(h, t + 1, i) == 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& s : senders) {
        s.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(far.wait_for(packets * packet_size)) << far.received() << " bytes arrived";
    const auto stream = split_packets(far.stop());
    EXPECT_EQ(stream.fault, "");
    ASSERT_EQ(stream.frames.size(), packets);

    // Each thread's packets arrive whole and in the order it sent them; the
    // threads' packets are mixed with one another, or this proved nothing.
    int next[threads] = {};
    int out_of_order = 0;
    int switches = 0;
    for (std::size_t k = 0; k < stream.frames.size(); ++k) {
        const Frame& f = stream.frames[k];
        const int t = f[1] - 1;
        ASSERT_TRUE(t >= 0 && t < threads) << "address " << int{f[1]};
        if (f != numbered_frame(t + 1, next[t])) {
            ++out_of_order;
        }
        next[t] = number_of(f) + 1;
        if (k > 0 && stream.frames[k - 1][1] != f[1]) {
            ++switches;
        }
    }
    EXPECT_EQ(out_of_order, 0);
    EXPECT_GT(switches, 0) << "the threads never overlapped";
    EXPECT_NE(CloseDevice(h), 0);
}

std::atomic<unsigned> interruptions{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);
extern "C" void count_interruption(int /*signal*/) { interruptions.fetch_add(1); }

// Sends SIGUSR1 to one thread every 100 microseconds while it lives.
class SignalStorm {
public:
    explicit SignalStorm(pthread_t target) : target_(target), thread_([this] { run(); }) {}
    ~SignalStorm() { stop(); }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;
    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    unsigned sent() const { return sent_; }

private:
    void run() {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stopping_.load()) {
            next.tv_nsec += 100'000;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            if (pthread_kill(target_, SIGUSR1) == 0) {
                ++sent_;
            }
        }
    }
    pthread_t target_;
    std::atomic<bool> stopping_{false};
    unsigned sent_ = 0;
    std::thread thread_;
};

TEST(Signals, InterruptedWritesAndWaitsResume) {
    constexpr int commands = 2000;
    // No SA_RESTART: every signal that lands in write() or tcdrain() makes
    // the call return early, with EINTR or with part of the packet written.
    struct sigaction action {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    PtyPair pty;
    OrvaneHandle h = OpenDevice(pty.path().c_str());
    ASSERT_NE(h, nullptr);
    // A slow reader, 64 bytes at a time: the ~20 KB buffer fills and most
    // writes wait for room, which is where the signals catch them.
    FarEnd far(pty.master(), commands * packet_size, 64, std::chrono::microseconds(100));

    interruptions.store(0);
    int failures = 0;
    int first_errno = 0;
    unsigned sent = 0;
    {
        SignalStorm storm(pthread_self());
        for (int i = 0; i < commands; ++i) {
            if (send_numbered(h, 7, i) == 0) {
                if (failures++ == 0) {
                    first_errno = errno;
                }
            }
        }
        storm.stop();
        sent = storm.sent();
    }
    ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);

    EXPECT_EQ(failures, 0) << "first failure: " << std::strerror(first_errno);
    EXPECT_GT(interruptions.load(), 0u) << sent << " signals sent, none arrived";
    EXPECT_TRUE(far.wait_for(commands * packet_size)) << far.received() << " bytes arrived";
    const auto stream = split_packets(far.stop());
    EXPECT_EQ(stream.fault, "");
    ASSERT_EQ(stream.frames.size(), static_cast<std::size_t>(commands));
    int wrong = 0;
    for (int i = 0; i < commands; ++i) {
        if (stream.frames[static_cast<std::size_t>(i)] != numbered_frame(7, i)) {
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_NE(CloseDevice(h), 0);
    std::printf("%u signals arrived during %d commands\n", interruptions.load(), commands);
}

using Call = int32_t (*)(OrvaneHandle);
const std::pair<const char*, Call> every_command[] = {
    {"SendCommand", [](OrvaneHandle h) { return SendCommand(h, 1, 0x53, 0x31); }},
    {"EmergencyStop", [](OrvaneHandle h) { return EmergencyStop(h); }},
    {"DisplayAddress", [](OrvaneHandle h) { return DisplayAddress(h); }},
    {"SendChannelCmd", [](OrvaneHandle h) { return SendChannelCmd(h, 1, 0x53, 2); }},
    {"SetRelay", [](OrvaneHandle h) { return SetRelay(h, 1, 3); }},
    {"ClearRelay", [](OrvaneHandle h) { return ClearRelay(h, 1, 4); }},
    {"ToggleRelay", [](OrvaneHandle h) { return ToggleRelay(h, 1, 5); }},
    {"SetAddress", [](OrvaneHandle h) { return SetAddress(h, 1, 2); }},
    {"ForceAddressReset", [](OrvaneHandle h) { return ForceAddressReset(h); }},
    {"SendByte", [](OrvaneHandle h) { return SendByte(h, 1, 0xA5); }},
};

TEST(FarEndGone, MidStreamEveryLaterCallFailsAndCloseStillReleases) {
    const int before = open_descriptor_count();
    auto pty = std::make_unique<PtyPair>();
    OrvaneHandle h = OpenDevice(pty->path().c_str());
    ASSERT_NE(h, nullptr);
    const int fd = static_cast<int>(reinterpret_cast<std::uintptr_t>(h) - 1);

    // A sender that keeps going until a call fails.
    std::atomic<long> sent{0};
    std::atomic<bool> failed{false};
    std::thread sender([&] {
        for (int i = 0; !failed.load(); i = (i + 1) % 4096) {
            if (send_numbered(h, 3, i) == 0) {
                failed.store(true);
            } else {
                sent.fetch_add(1);
            }
        }
    });
    bool flowing = false;
    {
        FarEnd far(pty->master(), 1 << 20);
        flowing = far.wait_for(100 * packet_size);
        far.stop();
    }
    EXPECT_TRUE(flowing) << "the first packets never arrived";
    // Nobody reads any more: the buffer fills and the sender blocks in a
    // write. Then the far end goes away under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty->close_master();
    finish_within(std::chrono::seconds(10), "the blocked sender", [&] { sender.join(); });
    EXPECT_TRUE(failed.load());
    EXPECT_GT(sent.load(), 100);

    finish_within(std::chrono::seconds(10), "commands after the far end went away", [&] {
        for (const auto& [name, call] : every_command) {
            SCOPED_TRACE(name);
            errno = 0;
            EXPECT_EQ(call(h), 0);
            EXPECT_EQ(errno, EIO) << std::strerror(errno);
        }
    });
    EXPECT_NE(CloseDevice(h), 0);
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    pty.reset();
    EXPECT_EQ(open_descriptor_count(), before);
}

// The open descriptors and what they point at, for a failure message.
std::string descriptor_list() {
    std::string out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        out += entry.path().filename().string() + " -> " +
               std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
    }
    return out;
}

// What the process holds: descriptors, heap bytes in use, resident memory.
struct Footprint {
    int descriptors;
    std::size_t heap;
    long rss_kib;

    static Footprint now() {
        long rss = -1;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) {
                rss = std::stol(line.substr(6));
            }
        }
        return {open_descriptor_count(), mallinfo2().uordblks, rss};
    }
};

// A leak of one descriptor or of the smallest heap block per call would
// show as 10,000 of them; these slacks only forgive one-off growth.
constexpr std::size_t heap_slack = 4096;
constexpr long rss_slack_kib = 512;

void expect_same_footprint(const Footprint& before, const Footprint& after) {
    std::printf("descriptors %+d, heap in use %+lld bytes, VmRSS %+ld KiB\n",
                after.descriptors - before.descriptors,
                static_cast<long long>(after.heap) - static_cast<long long>(before.heap),
                after.rss_kib - before.rss_kib);
    EXPECT_EQ(after.descriptors, before.descriptors) << descriptor_list();
    if (ORVANE_SANITIZED) {
        return; // leaks there are the sanitizer's to find
    }
    EXPECT_LE(after.heap, before.heap + heap_slack) << "heap grew from " << before.heap;
    EXPECT_LE(after.rss_kib, before.rss_kib + rss_slack_kib) << "VmRSS grew from " << before.rss_kib;
}

constexpr int cycles = 10'000;

// Runs `step` a hundred times to warm up (first-use allocations, caches),
// then `cycles` times, and checks that nothing grew meanwhile.
template <class Step>
void repeat_keeping_footprint(Step&& step) {
    for (int i = 0; i < 100; ++i) {
        step();
    }
    const Footprint before = Footprint::now();
    for (int i = 0; i < cycles; ++i) {
        step();
    }
    expect_same_footprint(before, Footprint::now());
}

TEST(Churn, OpenCloseCyclesLeaveNothingBehind) {
    PtyPair pty;
    int failures = 0;
    std::string first_failure;
    const auto cycle = [&] {
        errno = 0;
        OrvaneHandle h = OpenDevice(pty.path().c_str());
        const char* step = "OpenDevice";
        if (h != nullptr) {
            step = "CloseDevice";
            if (CloseDevice(h) != 0) {
                return;
            }
        }
        if (failures++ == 0) {
            first_failure = std::string(step) + ": " + std::strerror(errno);
        }
    };
    repeat_keeping_footprint(cycle);
    EXPECT_EQ(failures, 0) << "first: " << first_failure;
}

TEST(Churn, FailedOpensLeaveNothingBehind) {
    char dir_template[] = "/tmp/orvane-churn-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string missing = dir + "/ttyUSB99";
    const std::string file = dir + "/plain";
    { std::ofstream(file) << "x"; }
    PtyPair pty;
    OrvaneHandle holder = OpenDevice(pty.path().c_str());
    ASSERT_NE(holder, nullptr);

    struct Case {
        const char* what;
        std::string name;
        int error;
        int alternative;
    };
    const Case cases[] = {
        {"missing path", missing, ENOENT, ENOENT},
        {"regular file", file, ENOTTY, ENOTTY},
        {"character device that is no terminal", "/dev/null", ENOTTY, ENOTTY},
        {"busy port", pty.path(), EBUSY, EBUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int opened = 0;
        int other_error = 0;
        const auto attempt = [&] {
            errno = 0;
            OrvaneHandle h = OpenDevice(c.name.c_str());
            if (h != nullptr) {
                ++opened;
                CloseDevice(h);
            } else if (errno != c.error && errno != c.alternative) {
                other_error = errno;
            }
        };
        repeat_keeping_footprint(attempt);
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(other_error, 0) << std::strerror(other_error);
    }
    // The port that was busy all along still works.
    EXPECT_NE(EmergencyStop(holder), 0);
    EXPECT_EQ(pty.read_exactly(packet_size).size(), packet_size);
    EXPECT_NE(CloseDevice(holder), 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace
