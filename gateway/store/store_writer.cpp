/*
 * Commits queued database writes from one background thread and reports each outcome through the
 * post function. open() reads the database and notes the file's device and inode, start() launches
 * run(), and write() appends entries that run() commits as one batch. An entry stays in the queue
 * until its commit succeeds or it is cancelled, so retries, waiting counts and waiters all work
 * from that queue. mutex_ guards the queue, tickets, waiters and problem text but is released
 * during disk work; store_, written_ and the file identity belong to the thread once it runs.
 */
#include "store/store_writer.hpp"

#include "core/log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <numeric>

namespace orvaned {

namespace {

// Moves the rows out, or sets the error and leaves the target untouched. The bool lets open()
// chain its reads with || and report the first failure.
template <class T>
bool read_into(StoreRows<T> rows, std::vector<T>& into, std::string& error) {
    if (!rows.ok()) {
        error = rows.error;
        return false;
    }
    into = std::move(rows.rows);
    return true;
}

}  // namespace

std::variant<std::unique_ptr<StoreWriter>, std::string> StoreWriter::open(const std::string& path,
                                                                          std::size_t retention, Post post,
                                                                          Options options) {
    auto opened = Store::open(path, retention);
    if (auto* err = std::get_if<std::string>(&opened)) {
        return std::move(*err);
    }
    auto& store = std::get<std::unique_ptr<Store>>(opened);
    // A read that fails is not "nothing there": the gateway would come up
    // unlatched and forget pulse ends.
    StoreContents contents;
    std::string error;
    std::vector<std::int64_t> last;
    if (!read_into(store->relays(), contents.relays, error) ||
        !read_into(store->latched_ports(), contents.latched, error) ||
        !read_into(store->pulse_ends(), contents.pulses, error) ||
        !read_into(store->schedule_flags(), contents.schedule_flags, error) ||
        !read_into(store->last_event_id(), last, error)) {
        return "cannot read the state database " + path + " (" + error + "); " + damaged_advice;
    }
    // An empty log gives 0, so the first event id becomes 1; a log ending at 41 continues with 42.
    contents.last_event_id = last.empty() ? 0 : last.front();
    // Device and inode together identify the file itself, so keep_file() can later tell a new file
    // at the same path from this one.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "cannot find the state database " + path + " just opened";
    }
    std::unique_ptr<StoreWriter> writer(
        new StoreWriter(std::move(store), path, retention, std::move(post), options));
    writer->loaded_ = contents;
    writer->written_ = std::move(contents);
    writer->next_event_id_ = writer->loaded_.last_event_id + 1;
    writer->dev_ = st.st_dev;
    writer->ino_ = st.st_ino;
    return writer;
}

StoreWriter::StoreWriter(std::unique_ptr<Store> store, std::string path, std::size_t retention, Post post,
                         Options options)
    : store_(std::move(store)), path_(std::move(path)), retention_(retention), post_(std::move(post)),
      options_(options) {}

// A zero wait puts the deadline at now, so run() begins no further commit. One already under way
// is still finished, because stop() joins the thread.
StoreWriter::~StoreWriter() { stop(std::chrono::milliseconds(0)); }

// Call this once: assigning to a std::thread that is still joinable terminates the process.
// health_ is set first, so the new thread sees it.
void StoreWriter::start(Health health) {
    health_ = std::move(health);
    thread_ = std::thread([this] { run(); });
}

std::int64_t StoreWriter::event_id() {
    std::lock_guard lock(mutex_);
    return next_event_id_++;
}

// Tickets must grow in queue order, which wake_waiters() relies on, so the ticket is drawn and the
// entry queued under one lock.
StoreWriter::Ticket StoreWriter::write(std::vector<StoreWrite> writes, Done done, bool cancellable) {
    Ticket ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = next_ticket_++;
        queue_.push_back(Entry{std::move(writes), std::move(done), ticket, cancellable, false});
    }
    wake_.notify_all();
    return ticket;
}

void StoreWriter::cancel(Ticket ticket) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(queue_.begin(), queue_.end(), [ticket](const Entry& e) { return e.ticket == ticket; });
    if (it == queue_.end() || !it->cancellable) {
        return;
    }
    // The first committing_ entries are already copied into the batch, and run() walks them by
    // index afterwards, so none may be erased here. With committing_ at 2, entry 1 is marked but
    // entry 2 is erased at once.
    if (static_cast<std::size_t>(it - queue_.begin()) < committing_) {
        it->cancel_asked = true;  // decided by the commit under way
        return;
    }
    if (it->done) {
        post_([done = std::move(it->done)] { done(false); });
    }
    queue_.erase(it);
}

std::vector<Event> StoreWriter::waiting_events() const {
    std::vector<Event> out;
    std::lock_guard lock(mutex_);
    for (const Entry& e : queue_) {
        for (const StoreWrite& w : e.writes) {
            if (const auto* r = std::get_if<RecordWrite>(&w)) {
                out.push_back(r->event);
            }
        }
    }
    return out;
}

std::size_t StoreWriter::waiting() const {
    std::lock_guard lock(mutex_);
    return std::accumulate(queue_.begin(), queue_.end(), std::size_t{0},
                           [](std::size_t n, const Entry& e) { return n + e.writes.size(); });
}

std::string StoreWriter::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

void StoreWriter::when_written(std::chrono::milliseconds within, std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        // Without a running thread nobody would serve the waiter, so it is posted at once even if
        // writes are queued.
        if (!queue_.empty() && thread_.joinable()) {
            waiters_.push_back(Waiter{queue_.back().ticket, std::chrono::steady_clock::now() + within, std::move(then)});
            then = nullptr;
        }
    }
    if (then) {
        post_(std::move(then));
    }
    wake_.notify_all();
}

void StoreWriter::stop(std::chrono::milliseconds within) {
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) {
            return;
        }
        stopping_ = true;
        stop_by_ = std::chrono::steady_clock::now() + within;
    }
    wake_.notify_all();
    // The lock must be free here: run() takes it again before it can leave its loop, so joining
    // under it would hang.
    thread_.join();
}

// The lock parameter shows that the caller holds mutex_. post_ is called under it, here and in
// cancel() and wake_waiters(), so it must hand the function over, not run it on the spot: a
// callback into the writer would lock mutex_ twice.
void StoreWriter::set_problem(std::unique_lock<std::mutex>& lock, const std::string& problem) {
    (void)lock;
    if (problem == problem_) {
        return;
    }
    problem_ = problem;
    if (health_) {
        post_([health = health_, problem] { health(problem); });
    }
}

void StoreWriter::wake_waiters(std::unique_lock<std::mutex>& lock, bool all) {
    (void)lock;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        // The front entry is the oldest still queued, so a front ticket beyond the waiter's means
        // nothing it waits for is left. With tickets 5 and 6 queued, a waiter for 4 is released
        // and one for 6 stays until its deadline.
        if (all || queue_.empty() || queue_.front().ticket > it->after || now >= it->until) {
            post_(std::move(it->then));
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
}

// Applies one committed write to written_, keyed by card and relay, by schedule or by port. The
// old entry is replaced or erased first, so latching a port twice still leaves one entry for
// keep_file() to restore.
void StoreWriter::remember(const StoreWrite& w) {
    if (const auto* r = std::get_if<RecordWrite>(&w)) {
        for (const RelayRecord& c : r->changes) {
            auto it = std::find_if(written_.relays.begin(), written_.relays.end(), [&](const RelayRecord& x) {
                return x.card == c.card && x.relay == c.relay;
            });
            if (it == written_.relays.end()) {
                written_.relays.push_back(c);
            } else {
                *it = c;
            }
        }
    } else if (const auto* p = std::get_if<PulseEndWrite>(&w)) {
        std::erase_if(written_.pulses, [&](const PendingPulse& x) {
            return x.card == p->pulse.card && x.relay == p->pulse.relay;
        });
        written_.pulses.push_back(p->pulse);
    } else if (const auto* c = std::get_if<PulseClearWrite>(&w)) {
        std::erase_if(written_.pulses, [&](const PendingPulse& x) { return x.card == c->card && x.relay == c->relay; });
    } else if (const auto* f = std::get_if<ScheduleFlagWrite>(&w)) {
        std::erase_if(written_.schedule_flags, [&](const ScheduleFlag& x) { return x.schedule == f->flag.schedule; });
        written_.schedule_flags.push_back(f->flag);
    } else {
        const auto& l = std::get<LatchWrite>(w);
        std::erase(written_.latched, l.port);
        if (l.latched) {
            written_.latched.push_back(l.port);
        }
    }
}

// Must be called without mutex_, because event_id() below locks it.
std::string StoreWriter::keep_file() {
    struct stat st {};
    // store_ is empty when an earlier attempt closed the old file but could not set up a new one.
    // That counts as not the same, so creation is tried again, without a second log line.
    const bool same = store_ && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    if (!same) {
        const std::string why = "the state database " + path_ + " was deleted or replaced";
        if (store_) {
            // Closing it puts its last writes into the old file and removes
            // its write-ahead log, which must not meet the new file.
            store_.reset();
            log_line(why + "; creating it again with what the gateway holds");
        }
        auto opened = Store::open(path_, retention_.load());
        if (auto* err = std::get_if<std::string>(&opened)) {
            return why + "; cannot create it again: " + *err;
        }
        if (::stat(path_.c_str(), &st) != 0) {
            return why + "; the new file is gone again";
        }
        // Taken over only once the new file's identity is known. rewrite_ then stays set until the
        // write below succeeds, so a retry that finds the file in place still restores the known
        // state.
        store_ = std::move(std::get<std::unique_ptr<Store>>(opened));
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        rewrite_ = true;
    }
    if (!rewrite_) {
        return {};
    }
    std::vector<StoreWrite> writes;
    writes.push_back(RecordWrite{Event{event_id(), "gateway", "state database created again", "",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count(),
                                       std::nullopt, "done", "the file was deleted or replaced"},
                                 written_.relays});
    std::transform(written_.latched.begin(), written_.latched.end(), std::back_inserter(writes),
                   [](const std::string& port) { return LatchWrite{port, true}; });
    std::transform(written_.pulses.begin(), written_.pulses.end(), std::back_inserter(writes),
                   [](const PendingPulse& p) { return PulseEndWrite{p}; });
    std::transform(written_.schedule_flags.begin(), written_.schedule_flags.end(), std::back_inserter(writes),
                   [](const ScheduleFlag& f) { return ScheduleFlagWrite{f}; });
    if (const StoreStatus s = store_->write(writes); !s.ok()) {
        return "the state database " + path_ + " was created again but cannot be written: " + s.error;
    }
    rewrite_ = false;
    return {};
}

void StoreWriter::run() {
    using std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    auto next_check = steady_clock::now() + options_.check_every;
    bool failing = false;
    for (;;) {
        auto until = failing ? steady_clock::now() + options_.retry_every : next_check;
        if (stopping_) {
            until = std::min(until, stop_by_);
        }
        for (const Waiter& w : waiters_) {
            until = std::min(until, w.until);
        }
        // While failing, newly queued writes do not end the wait, or each of them would trigger
        // another attempt before retry_every is up. A stop deadline that has passed does end it.
        if (failing) {
            wake_.wait_until(lock, until, [&] { return stopping_ && steady_clock::now() >= stop_by_; });
        } else {
            wake_.wait_until(lock, until, [&] { return stopping_ || !queue_.empty(); });
        }
        wake_waiters(lock, false);
        const auto now = steady_clock::now();
        if (stopping_ && (queue_.empty() || now >= stop_by_)) {
            break;
        }
        if (queue_.empty()) {
            if (now >= next_check) {
                next_check = now + options_.check_every;
                lock.unlock();
                const std::string failing_now = keep_file();
                lock.lock();
                set_problem(lock, failing_now);
            }
            continue;
        }
        // Writes queued during the commit land behind this count and wait for the next round. The
        // batch is a copy, as the entries must survive a failed commit.
        committing_ = queue_.size();
        std::vector<StoreWrite> batch;
        for (const Entry& e : queue_) {
            batch.insert(batch.end(), e.writes.begin(), e.writes.end());
        }
        lock.unlock();
        std::string why = keep_file();
        if (why.empty()) {
            store_->set_retention(retention_.load());
            why = store_->write(batch).error;
        }
        // written_ must mirror what was committed, or creating the file again would restore state
        // that never reached the disk.
        if (why.empty()) {
            for (const StoreWrite& w : batch) {
                remember(w);
            }
        }
        lock.lock();
        next_check = steady_clock::now() + options_.check_every;
        failing = !why.empty();
        // The index moves only past entries kept for a retry, since erasing shifts the next one
        // into place. If a commit of three fails and the second asked to be cancelled, two remain.
        // After a success all three go, and done says true even where a cancel was asked.
        for (std::size_t i = 0; i < committing_;) {
            Entry& e = queue_[i];
            if (failing && !e.cancel_asked) {
                ++i;
                continue;
            }
            if (e.done) {
                post_([done = std::move(e.done), written = !failing] { done(written); });
            }
            queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
            --committing_;
        }
        committing_ = 0;
        set_problem(lock, why);
        wake_waiters(lock, false);
    }
    const std::size_t lost = std::accumulate(queue_.begin(), queue_.end(), std::size_t{0},
                                             [](std::size_t n, const Entry& e) { return n + e.writes.size(); });
    if (lost > 0) {
        log_line("stopping with " + std::to_string(lost) + " writes not in the state database " + path_ + ": " +
                 problem_);
    }
    // No thread serves waiters after this, so the rest are posted now, whatever their ticket or
    // deadline.
    wake_waiters(lock, true);
}

}  // namespace orvaned
