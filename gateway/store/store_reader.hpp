// Reads of the audit log for the API, on a thread of their own with a
// read-only connection: the event loop never waits for them, and a write
// lock another process holds does not stop them (the file is in WAL mode).
// Rows still waiting for the store's thread are added in order, so a row
// shows as soon as it is queued, with the id it keeps.
#ifndef ORVANE_GATEWAY_STORE_READER_HPP
#define ORVANE_GATEWAY_STORE_READER_HPP

#include "store/store.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace orvaned {

class StoreReader {
public:
    using Post = std::function<void(std::function<void()>)>;
    // The rows queued and not yet known to be on disk, oldest first.
    using Waiting = std::function<std::vector<Event>()>;
    // Called on the event loop.
    using Done = std::function<void(StoreRows<Event>)>;

    StoreReader(std::string path, Post post, Waiting waiting);
    ~StoreReader();  // stop()
    StoreReader(const StoreReader&) = delete;
    StoreReader& operator=(const StoreReader&) = delete;

    // Rows with id > after, oldest first, at most `limit`.
    void events(std::int64_t after, int limit, Done done);
    // The newest `limit` rows, oldest first.
    void newest_events(int limit, Done done);

    // Ends the thread; reads not yet done are dropped. Idempotent.
    void stop();

private:
    struct Read {
        bool newest = false;
        std::int64_t after = 0;
        int limit = 0;
        Done done;
    };
    void run();
    [[nodiscard]] StoreRows<Event> read(const Read& r);

    const std::string path_;
    const Post post_;
    const Waiting waiting_;
    std::unique_ptr<Store> store_;  // the thread's; opened again when the file changes
    dev_t dev_ = 0;
    ino_t ino_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Read> reads_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvaned

#endif
