#include "line/port_line.hpp"

#include <algorithm>
#include <csignal>
#include <iterator>
#include <memory>
#include <utility>
#include <variant>

#include <pthread.h>
#include <sched.h>

namespace orvaned {

PortLine::PortLine(Options options, Post post, StatusChange on_status)
    : options_(std::move(options)), post_(std::move(post)), on_status_(std::move(on_status)),
      queue_limit_(options_.queue_limit) {
    thread_ = std::thread([this] { run(); });
}

PortLine::~PortLine() { stop(); }

void PortLine::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PortLine::device_gone(std::error_code why) {
    {
        std::lock_guard lock(mutex_);
        gone_ = why;
    }
    wake_.notify_all();
}

void PortLine::reopen_now() {
    {
        std::lock_guard lock(mutex_);
        reopen_soon_ = true;
    }
    wake_.notify_all();
}

bool PortLine::online() const {
    std::lock_guard lock(mutex_);
    return online_;
}

std::size_t PortLine::queue_length() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void PortLine::set_queue_limit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    queue_limit_ = limit;
}

Admission PortLine::submit(std::vector<Job> jobs, std::size_t* position, bool beyond_limit) {
    {
        std::lock_guard lock(mutex_);
        if (!online_ || stopping_) {
            return Admission::offline;
        }
        if (!beyond_limit && queue_.size() + jobs.size() > queue_limit_) {
            return Admission::full;
        }
        if (position != nullptr) {
            *position = queue_.size();
        }
        std::transform(jobs.begin(), jobs.end(), std::back_inserter(queue_),
                       [](Job& j) { return Entry{std::move(j), false}; });
    }
    wake_.notify_all();
    return Admission::queued;
}

Admission PortLine::emergency_stop(Job stop) {
    std::deque<Entry> cancelled;
    {
        std::lock_guard lock(mutex_);
        if (!online_ || stopping_) {
            return Admission::offline;
        }
        // Earlier stops stay ahead; everything else leaves the queue.
        auto first_other = queue_.begin();
        while (first_other != queue_.end() && first_other->is_stop) {
            ++first_other;
        }
        cancelled.assign(std::make_move_iterator(first_other), std::make_move_iterator(queue_.end()));
        queue_.erase(first_other, queue_.end());
        queue_.push_back(Entry{std::move(stop), true});
    }
    wake_.notify_all();
    finish(cancelled, Outcome::cancelled);
    return Admission::queued;
}

void PortLine::finish(std::deque<Entry>& entries, Outcome outcome, std::error_code error) {
    for (Entry& e : entries) {
        post_([done = std::move(e.job.done), r = JobResult{outcome, error, {}, {}}] { done(r); });
    }
    entries.clear();
}

void PortLine::lose(std::unique_ptr<Transport>& port, Clock::time_point& next_open, std::error_code error) {
    online_ = false;
    port.reset();
    reopen_soon_ = false;
    next_open = Clock::now() + options_.reopen_every;
    finish(queue_, Outcome::offline, error);
    post_([cb = on_status_, error] { cb(false, error); });
}

void PortLine::run() {
    // Signals are for the main thread: a handler that interrupts a write
    // here could split a packet.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // This thread sleeps until a packet is due and then writes 30 bytes. On
    // a busy machine a thread woken at normal priority waits milliseconds
    // for a processor; at the lowest real-time priority it gets one at once.
    // Allowed to root, with CAP_SYS_NICE or with an RLIMIT_RTPRIO of 1 or
    // more (the unit's LimitRTPRIO); refused, the thread runs as any other.
    sched_param realtime{};
    realtime.sched_priority = 1;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);

    std::unique_ptr<Transport> port;  // null while the port is closed
    Clock::time_point last_start{};  // long ago: the first packet need not wait
    Clock::time_point next_open = Clock::now();
    bool reported = false;  // whether a status was ever posted

    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!port) {
            wake_.wait_until(lock, next_open, [this] { return stopping_ || reopen_soon_; });
            if (stopping_) {
                break;
            }
            reopen_soon_ = false;
            gone_.clear();  // news of the device as it was before this open
            lock.unlock();
            std::error_code error;
            auto opened = options_.open(options_.path);
            if (auto* made = std::get_if<std::unique_ptr<Transport>>(&opened)) {
                port = std::move(*made);
            } else {
                error = std::get<std::error_code>(opened);
            }
            lock.lock();
            next_open = Clock::now() + options_.reopen_every;
            const bool was_online = online_;
            online_ = port != nullptr;
            if (!reported || online_ != was_online) {
                reported = true;
                post_([cb = on_status_, up = online_, error] { cb(up, error); });
            }
            continue;
        }

        wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || gone_; });
        if (stopping_) {
            break;
        }
        if (gone_) {
            lose(port, next_open, std::exchange(gone_, {}));
            continue;
        }
        const auto due = last_start + options_.packet_time + queue_.front().job.gap;
        if (Clock::now() < due) {
            // Woken early by a stop that went to the front: look again.
            wake_.wait_until(lock, due);
            continue;
        }
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();

        const auto start = Clock::now();
        const auto wall = std::chrono::system_clock::now();
        const std::error_code error = port->send(entry.job.request);
        const bool ok = !error;

        lock.lock();
        last_start = start;
        post_([done = std::move(entry.job.done), r = JobResult{ok ? Outcome::sent : Outcome::failed, error, wall, start}] {
            done(r);
        });
        if (!ok) {
            lose(port, next_open, error);
        }
    }
    finish(queue_, Outcome::stopped);
    online_ = false;
}

}  // namespace orvaned
