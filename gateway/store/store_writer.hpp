// The store's own thread: every write to the state database goes through a
// queue to it, so the event loop never waits for the disk or for a lock
// another process holds (an sqlite3 shell, a backup, a VACUUM).
//
// Writes are committed in the order they were queued, as many as are
// waiting in one transaction. A commit that fails (the database is locked,
// the disk is full, an I/O error) is retried every `retry_every` until it
// goes through: nothing is dropped, nothing overtakes it. Each write's
// `done` is posted to the event loop once it is on disk.
//
// The thread keeps what it has written (relays, latches, pulse ends,
// schedule flags) in
// memory. When the file at the path is deleted or replaced (looked at
// before each commit and every `check_every`), the database is created
// again there and that memory written into it before the waiting rows.
//
// Health: "" while writes go through, else what fails, told to the event
// loop when it changes (once, not per row).
#ifndef ORVANE_GATEWAY_STORE_WRITER_HPP
#define ORVANE_GATEWAY_STORE_WRITER_HPP

#include "store/store.hpp"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <variant>
#include <vector>

namespace orvaned {

// What the database held at start.
struct StoreContents {
    std::vector<RelayRecord> relays;
    std::vector<std::string> latched;
    std::vector<PendingPulse> pulses;
    std::vector<ScheduleFlag> schedule_flags;
    std::int64_t last_event_id = 0;
};

class StoreWriter {
public:
    using Post = std::function<void(std::function<void()>)>;
    // On the event loop: true once on disk, false when cancelled first.
    using Done = std::function<void(bool written)>;
    using Health = std::function<void(const std::string& problem)>;
    using Ticket = std::uint64_t;

    struct Options {
        std::chrono::milliseconds retry_every{250};
        std::chrono::milliseconds check_every{2000};
    };

    // Opens the database and reads it whole; any failure to read is an
    // error that names the path and what to do. Not yet running.
    [[nodiscard]] static std::variant<std::unique_ptr<StoreWriter>, std::string> open(const std::string& path,
                                                                                      std::size_t retention,
                                                                                      Post post, Options options);
    ~StoreWriter();  // stop(0)
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    [[nodiscard]] const StoreContents& loaded() const { return loaded_; }

    // Audit rows kept, from the next write on (a new configuration).
    void set_retention(std::size_t rows) { retention_ = rows; }

    // Starts the thread; `health` is called on the event loop.
    void start(Health health);

    // The id of the next audit row: taken just before its write is queued,
    // so that ids follow the order of the log.
    [[nodiscard]] std::int64_t event_id();

    // Queues writes that go to disk together, after every write queued
    // before them. A cancellable one can be withdrawn with cancel() until
    // it is on disk.
    Ticket write(std::vector<StoreWrite> writes, Done done = {}, bool cancellable = false);
    // Withdraws a cancellable write: its done says false, now or after the
    // commit it is part of fails; once committed it says true.
    void cancel(Ticket ticket);

    // The audit rows queued and not yet known to be on disk, oldest first.
    [[nodiscard]] std::vector<Event> waiting_events() const;
    // Writes queued and not yet on disk.
    [[nodiscard]] std::size_t waiting() const;
    [[nodiscard]] std::string problem() const;

    // Posts `then` once everything queued before it is on disk, or after
    // `within` at the latest.
    void when_written(std::chrono::milliseconds within, std::function<void()> then);

    // Writes what is queued, for `within` at most, and ends the thread;
    // what could not be written is counted in the log. Idempotent.
    void stop(std::chrono::milliseconds within);

private:
    struct Entry {
        std::vector<StoreWrite> writes;
        Done done;
        Ticket ticket = 0;
        bool cancellable = false;
        bool cancel_asked = false;
    };
    struct Waiter {
        Ticket after;  // done once every ticket up to this one is on disk
        std::chrono::steady_clock::time_point until;
        std::function<void()> then;
    };

    StoreWriter(std::unique_ptr<Store> store, std::string path, std::size_t retention, Post post, Options options);
    void run();
    // On the thread: is the open file still the one at the path? If not,
    // creates it again and writes what is known. Empty, or what fails.
    [[nodiscard]] std::string keep_file();
    void remember(const StoreWrite& w);
    void set_problem(std::unique_lock<std::mutex>& lock, const std::string& problem);
    void wake_waiters(std::unique_lock<std::mutex>& lock, bool all);

    std::unique_ptr<Store> store_;  // the thread's only, once started
    const std::string path_;
    std::atomic<std::size_t> retention_;
    const Post post_;
    const Options options_;
    StoreContents loaded_;
    StoreContents written_;  // the thread's: as committed
    bool rewrite_ = false;  // a new file still lacks what is known
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    Health health_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    std::size_t committing_ = 0;  // entries at the front in the commit under way
    Ticket next_ticket_ = 1;
    std::int64_t next_event_id_ = 1;
    std::string problem_;
    std::vector<Waiter> waiters_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stop_by_{};
    std::thread thread_;
};

}  // namespace orvaned

#endif
