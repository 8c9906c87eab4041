/*
 * Answers audit log reads on one worker thread. Callers queue a read under the mutex and wake the
 * thread, which takes reads in order, merges the file's rows with those still waiting to be
 * written, and posts the callback with the result. The connection and the file's identity belong
 * to that thread and need no lock; the queue and the stop flag are shared and do.
 */
#include "store/store_reader.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace orvaned {

StoreReader::StoreReader(std::string path, Post post, Waiting waiting)
    : path_(std::move(path)), post_(std::move(post)), waiting_(std::move(waiting)) {
    // Started in the body, once the members run() uses are built.
    thread_ = std::thread([this] { run(); });
}

StoreReader::~StoreReader() { stop(); }

void StoreReader::events(std::int64_t after, int limit, Done done) {
    {
        std::lock_guard lock(mutex_);
        reads_.push_back(Read{false, after, limit, std::move(done)});
    }
    wake_.notify_one();
}

void StoreReader::newest_events(int limit, Done done) {
    {
        std::lock_guard lock(mutex_);
        reads_.push_back(Read{true, 0, limit, std::move(done)});
    }
    wake_.notify_one();
}

// Waits for a read in progress, so it must not be called from the reader's own thread.
void StoreReader::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void StoreReader::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !reads_.empty(); });
        if (stopping_) {
            return;
        }
        Read r = std::move(reads_.front());
        reads_.pop_front();
        // Unlocked during the read, so callers can queue more without waiting for the disk.
        lock.unlock();
        StoreRows<Event> rows = read(r);
        post_([done = std::move(r.done), rows = std::move(rows)]() mutable { done(std::move(rows)); });
        lock.lock();
    }
}

StoreRows<Event> StoreReader::read(const Read& r) {
    // Taken before the database is read: a row written in between is in
    // both, and is shown once; none can be in neither.
    std::vector<Event> waiting = waiting_();
    struct stat st {};
    // Gone or replaced: read the file that is there now.
    if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
        store_.reset();
    }
    if (!store_) {
        // Retention 0 has no effect here, as this connection writes no events.
        auto opened = Store::open(path_, 0, /*read_only=*/true);
        if (auto* err = std::get_if<std::string>(&opened)) {
            return {{}, *err};
        }
        store_ = std::move(std::get<std::unique_ptr<Store>>(opened));
        // Taken from the stat before the open: if the file was swapped in between, the next read
        // sees a different inode and opens again.
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    StoreRows<Event> rows = r.newest ? store_->newest_events(r.limit) : store_->events(r.after, r.limit);
    if (!rows.ok()) {
        // The next read starts with a fresh connection.
        store_.reset();
        return rows;
    }
    std::erase_if(waiting, [&](const Event& e) { return !r.newest && e.id <= r.after; });
    rows.rows.insert(rows.rows.end(), std::make_move_iterator(waiting.begin()),
                     std::make_move_iterator(waiting.end()));
    // File rows come first and the sort is stable, so of two rows with one id the file's is kept.
    std::stable_sort(rows.rows.begin(), rows.rows.end(), [](const Event& a, const Event& b) { return a.id < b.id; });
    rows.rows.erase(std::unique(rows.rows.begin(), rows.rows.end(),
                                [](const Event& a, const Event& b) { return a.id == b.id; }),
                    rows.rows.end());
    // Merging can exceed the limit. With limit 3, file rows 5, 6, 7 and waiting 7, 8 give 5 to 8:
    // a newest read keeps 6, 7, 8, a read after 4 keeps 5, 6, 7.
    const auto limit = static_cast<std::size_t>(std::max(r.limit, 0));
    if (rows.rows.size() > limit) {
        if (r.newest) {
            rows.rows.erase(rows.rows.begin(), rows.rows.end() - static_cast<std::ptrdiff_t>(limit));
        } else {
            rows.rows.resize(limit);
        }
    }
    return rows;
}

}  // namespace orvaned
