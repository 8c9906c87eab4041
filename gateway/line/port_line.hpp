// One port and the packets waiting for it. A writer thread of its own is
// the only user of the port's transport (transport.hpp); everything else
// (queueing, results) meets it under one mutex, and results go back to the
// event loop through `post`.
//
// Pacing: a packet starts no sooner than one packet time (125 ms, what 30
// bytes take at 2400 baud) after the previous one started, whatever the
// driver reports, and the next one starts as soon as that allows.
//
// An emergency stop goes to the front and waits only for the packet already
// being written; the commands queued behind it are cancelled.
//
// A failed write marks the port offline, fails what is queued and closes
// the port; the thread opens it again, trying at most every `reopen_every`.
#ifndef ORVANE_GATEWAY_PORT_LINE_HPP
#define ORVANE_GATEWAY_PORT_LINE_HPP

#include "line/serial_transport.hpp"
#include "line/transport.hpp"

#include <command_request.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace orvaned {

using Clock = std::chrono::steady_clock;

enum class Outcome {
    sent,       // the whole packet went out
    failed,     // the write failed (error says why); the port went offline
    cancelled,  // removed by an emergency stop before it went out
    offline,    // the port was lost while it waited
    stopped,    // the gateway stopped before it went out
};

struct JobResult {
    Outcome outcome = Outcome::sent;
    std::error_code error;
    std::chrono::system_clock::time_point started{};  // when it went on the line
    Clock::time_point started_steady{};                // the same, for measuring
};

struct Job {
    // A command of the command table with its values, sent through the
    // port's transport.
    orvane::commands::Request request;
    // Extra quiet time on the line before this packet (interlock dead time).
    std::chrono::milliseconds gap{0};
    // Called on the event loop with the job's outcome, exactly once.
    std::function<void(const JobResult&)> done;
};

enum class Admission { queued, full, offline };

class PortLine {
public:
    using Post = std::function<void(std::function<void()>)>;
    // Called on the event loop when the port opens (error empty) or is lost.
    using StatusChange = std::function<void(bool online, std::error_code error)>;

    struct Options {
        std::string path;
        std::size_t queue_limit = 64;
        std::chrono::milliseconds packet_time{125};
        std::chrono::milliseconds reopen_every{2000};
        // How `path` is opened: the machine's serial port unless told.
        OpenTransport open = open_serial_port;
    };

    // Starts the writer thread, which opens the port at once.
    PortLine(Options options, Post post, StatusChange on_status);
    ~PortLine();  // stop()
    PortLine(const PortLine&) = delete;
    PortLine& operator=(const PortLine&) = delete;

    // Queues the jobs back to back, so that nothing else comes between
    // them; all or none. With `position`, tells how many packets go out
    // before the first of them. The gateway's own work (the power-on
    // policy) passes `beyond_limit`: it must not be lost to a full queue.
    [[nodiscard]] Admission submit(std::vector<Job> jobs, std::size_t* position = nullptr, bool beyond_limit = false);

    // Puts the emergency stop first in line (behind earlier stops only) and
    // cancels every other queued job. Not bound by the queue limit.
    [[nodiscard]] Admission emergency_stop(Job stop);

    // The device went away (udev said so): the port goes offline now, as
    // after a failed write, rather than at the next write. Ignored while
    // the port is closed.
    void device_gone(std::error_code why);
    // The device may be back (udev said so): the closed port is tried now
    // rather than at the next retry. Ignored while the port is open.
    void reopen_now();

    [[nodiscard]] bool online() const;
    [[nodiscard]] std::size_t queue_length() const;
    // A new limit for what submit() takes from now on; what is queued stays.
    void set_queue_limit(std::size_t limit);

    // Finishes the packet being written, ends every queued job with
    // `stopped` and joins the thread. Idempotent.
    void stop();

private:
    struct Entry {
        Job job;
        bool is_stop = false;
    };
    void run();
    void finish(std::deque<Entry>& entries, Outcome outcome, std::error_code error = {});
    // With the lock held: closes the port and fails what is queued.
    void lose(std::unique_ptr<Transport>& port, Clock::time_point& next_open, std::error_code error);

    const Options options_;
    const Post post_;
    const StatusChange on_status_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    std::size_t queue_limit_;
    bool online_ = false;
    bool stopping_ = false;
    std::error_code gone_;      // device_gone() not yet acted on
    bool reopen_soon_ = false;  // reopen_now() not yet acted on
    std::thread thread_;
};

}  // namespace orvaned

#endif
