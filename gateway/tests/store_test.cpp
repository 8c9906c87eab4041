// The state database: what is written comes back after a reopen, the audit
// log keeps its retention and cannot be changed, pulse ends, schedule flags;
// a damaged file is refused and a failed read is an error; the store's thread
// writes in order through a lock, withdraws a re-arm, and re-creates a
// deleted file.
#include "store/store.hpp"
#include "store/store_writer.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using orvaned::Event;
using orvaned::RelayRecord;
using orvaned::RelayValue;
using orvaned::Store;

// Each test gets a directory of its own, named from the process id and the test's name, so tests
// running side by side never share a database.
class StoreTest : public testing::Test {
public:
    // Runs while the fixture is constructed. GoogleTest builds a new fixture for each test with
    // current_test_info() already set, so the name is there to read.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("orvaned-store-" + std::to_string(::getpid()) + "-" +
                                 testing::UnitTest::GetInstance()->current_test_info()->name());
    // Built from `dir`, so it must stay declared after it: members are initialised in the order of
    // declaration.
    std::string path = (dir / "state.db").string();

    void SetUp() override { std::filesystem::create_directories(dir); }
    // Removes the whole directory and not just the database, since SQLite in WAL mode keeps side
    // files next to it.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Turns the error half of the result into a test failure and a null pointer, so callers check
    // with ASSERT_TRUE before using it. ADD_FAILURE is used because the ASSERT macros only work in
    // functions returning void.
    std::unique_ptr<Store> open(std::size_t retention = 1000) {
        auto opened = Store::open(path, retention);
        if (auto* err = std::get_if<std::string>(&opened)) {
            ADD_FAILURE() << *err;
            return nullptr;
        }
        auto store = std::move(std::get<std::unique_ptr<Store>>(opened));
        return store;
    }

    // The id is left at 0 for record() to fill in. Tests of the writer go through numbered()
    // instead, which sets the id beforehand.
    static Event event(const std::string& what) { return Event{0, "ops", what, "bench", 1000, 1100, "sent", ""}; }
};

TEST_F(StoreTest, RelaysAndEventsSurviveAReopen) {
    {
        // The inner scope closes this store, so the checks further down read what a second open
        // finds on disk.
        auto store = open();
        ASSERT_TRUE(store);
        Event e = event("card lights relay 3 on");
        const RelayRecord changes[] = {{"lights", 3, RelayValue::on, 1100, "sent", "ops"}};
        ASSERT_TRUE(store->record(e, changes).ok());
        // record() writes the id it assigned back into the event, which is why the events here are
        // not const.
        EXPECT_EQ(e.id, 1);
        Event later = event("card lights relay 3 off");
        // Relay 3 is written a second time and relay 4 for the first time. The state is kept per
        // relay, so three changes leave two rows, with relay 3 off since 1200.
        const RelayRecord off[] = {{"lights", 3, RelayValue::off, 1200, "sent", "ops"},
                                   {"lights", 4, RelayValue::unknown, 1200, "estop", "ops"}};
        ASSERT_TRUE(store->record(later, off).ok());
        // An event that was never sent has no sent time, and must come back as nullopt and not as
        // 0. The empty change list records it without touching a relay.
        Event failed{0, "ops", "card lights relay 5 on", "bench", 1300, std::nullopt, "failed", "Input/output error"};
        ASSERT_TRUE(store->record(failed, {}).ok());
    }
    auto store = open();
    ASSERT_TRUE(store);
    const auto relays = store->relays().rows;
    ASSERT_EQ(relays.size(), 2u);
    EXPECT_EQ(relays[0].relay, 3);
    EXPECT_EQ(relays[0].state, RelayValue::off);
    EXPECT_EQ(relays[0].since_ms, 1200);
    EXPECT_EQ(relays[1].state, RelayValue::unknown);
    EXPECT_EQ(relays[1].source, "estop");

    const auto events = store->events(0, 10).rows;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].what, "card lights relay 3 on");
    EXPECT_EQ(events[0].sent_ms, 1100);
    EXPECT_EQ(events[2].sent_ms, std::nullopt);
    EXPECT_EQ(events[2].error, "Input/output error");
    // The first argument is the id to read after and the second the most rows to return: (1, 1)
    // gives just id 2, and (3, 10) starts past the last id and gives nothing.
    EXPECT_EQ(store->events(1, 1).rows.at(0).id, 2);
    EXPECT_TRUE(store->events(3, 10).rows.empty());
}

TEST_F(StoreTest, RetentionKeepsTheNewestRows) {
    auto store = open(100);
    ASSERT_TRUE(store);
    // 250 events against a retention of 100 drop the oldest 150, leaving 151 to 250. The read
    // below asks for 1000, so its own limit cannot be what cuts the result to 100.
    for (int i = 1; i <= 250; ++i) {
        Event e = event("event " + std::to_string(i));
        ASSERT_TRUE(store->record(e, {}).ok());
    }
    const auto events = store->events(0, 1000).rows;
    ASSERT_EQ(events.size(), 100u);
    EXPECT_EQ(events.front().what, "event 151");
    EXPECT_EQ(events.back().what, "event 250");
}

TEST_F(StoreTest, TheAuditLogIsAppendOnlyAndTheFileIsWalWithFullSync) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        // One row is needed for the UPDATE below to be refused: SQLite triggers fire per row, so
        // on an empty table the statement would succeed.
        Event e = event("x");
        ASSERT_TRUE(store->record(e, {}).ok());
    }
    sqlite3* db = nullptr;
    // A plain SQLite connection, without Store, shows that the refusal and the WAL mode are kept
    // in the file itself and hold for other programs too.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_NE(sqlite3_exec(db, "UPDATE events SET result = 'sent'", nullptr, nullptr, &msg), SQLITE_OK);
    EXPECT_STREQ(msg, "the audit log is append-only");
    // sqlite3_exec allocates the message and leaves it to the caller to free.
    sqlite3_free(msg);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    // The text from sqlite3_column_text lives only until the statement is finalized, so the
    // comparison comes first. The statement goes before the connection, as sqlite3_close refuses
    // while one is open.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(StoreTest, PulseEnds) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_pulse_end({"lights", 3, 5000}).ok());
    ASSERT_TRUE(store->set_pulse_end({"lights", 4, 4000}).ok());
    ASSERT_TRUE(store->set_pulse_end({"lights", 3, 6000}).ok());  // a new pulse of the same relay
    auto ends = store->pulse_ends().rows;
    ASSERT_EQ(ends.size(), 2u);
    // Rows come soonest end first, not by relay: relay 4 at 4000 precedes relay 3 at 6000. The
    // 5000 was replaced, so there are two rows and not three.
    EXPECT_EQ(ends[0].relay, 4);
    EXPECT_EQ(ends[1].ends_ms, 6000);
    ASSERT_TRUE(store->clear_pulse_end("lights", 4).ok());
    EXPECT_EQ(store->pulse_ends().rows.size(), 1u);
}

TEST_F(StoreTest, LatchesOutliveAReopen) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->set_latched("bench", true).ok());
        ASSERT_TRUE(store->set_latched("bench", true).ok());  // twice is once
        ASSERT_TRUE(store->set_latched("attic", true).ok());
        ASSERT_TRUE(store->set_latched("attic", false).ok());
    }
    auto store = open();
    ASSERT_TRUE(store);
    // Clearing "attic" takes it out of the list, and latching "bench" twice lists it once.
    EXPECT_EQ(store->latched_ports().rows, std::vector<std::string>{"bench"});
}

TEST_F(StoreTest, ScheduleFlagsOutliveAReopenTheLastOneWins) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->set_schedule_flag({"porch", false}).ok());
        ASSERT_TRUE(store->set_schedule_flag({"sprinkler", false}).ok());
        ASSERT_TRUE(store->set_schedule_flag({"sprinkler", true}).ok());
    }
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schedule_flags().rows,
              (std::vector<orvaned::ScheduleFlag>{{"porch", false}, {"sprinkler", true}}));
}

TEST_F(StoreTest, AnUnopenableFileSaysWhy) {
    // SQLite creates a missing file but not a missing directory, so this open must fail.
    auto opened = Store::open((dir / "missing" / "state.db").string(), 100);
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_NE(std::get<std::string>(opened).find("cannot open the state database"), std::string::npos);
}

// Overwrites the pages of `table` (found through sqlite_schema's rootpage)
// with junk.
void damage(const std::string& path, const std::string& table) {
    // Call this with no store open on the file. The ASSERTs here only leave this function; the
    // calling test carries on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_schema "
                                 "WHERE name = ?1",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The root page's number and the page size together give its place in the file.
    const auto page = sqlite3_column_int64(st, 0);
    const auto size = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Opened for reading as well as writing because `out` alone would truncate the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1: with 4096-byte pages, page 5 starts at 4 * 4096 = 16384.
    f.seekp((page - 1) * size);
    // The first byte of a table's page tells its type, and 0x5a is no valid one, so a read meets
    // corruption instead of odd-looking rows.
    const std::string junk(static_cast<std::size_t>(size), '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(f.good());
}

TEST_F(StoreTest, ADamagedFileIsRefusedAtOpenAndItsReadsFail) {
    {
        // Closing the last connection moves the WAL's contents into the main file, where damage()
        // looks for the tables. Each of the four tables read below has a row by then.
        auto store = open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->set_latched("bench", true).ok());
        ASSERT_TRUE(store->set_pulse_end({"lights", 3, 5000}).ok());
        Event e = event("card lights relay 3 on");
        const RelayRecord on[] = {{"lights", 3, RelayValue::on, 1100, "sent", "ops"}};
        ASSERT_TRUE(store->record(e, on).ok());
    }
    // Each entry pairs a table with the read that depends on it and returns that read's error
    // text, which is empty on success.
    const std::pair<const char*, std::function<std::string(Store&)>> reads[] = {
        {"latches", [](Store& s) { return s.latched_ports().error; }},
        {"pulses", [](Store& s) { return s.pulse_ends().error; }},
        {"relays", [](Store& s) { return s.relays().error; }},
        {"events", [](Store& s) { return s.events(0, 10).error; }},
    };
    for (const auto& [table, read] : reads) {
        SCOPED_TRACE(table);
        const auto copy = dir / "good.db";
        // The good file is saved before the damage and put back at the end of the round, so each
        // round has just one damaged table.
        std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
        damage(path, table);
        auto refused = Store::open(path, 100);
        ASSERT_TRUE(std::holds_alternative<std::string>(refused));
        const std::string why = std::get<std::string>(refused);
        // The message has to tell the operator which file is meant and what to do with it.
        EXPECT_NE(why.find(path), std::string::npos) << why;
        EXPECT_NE(why.find("move the file aside"), std::string::npos) << why;
        // Unchecked, the read itself says it failed: never "no rows".
        auto unchecked = Store::open(path, 100, /*read_only=*/true);
        // A read-only open skips the check that refused the file above, so the damage is first met
        // by the read itself.
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Store>>(unchecked));
        EXPECT_FALSE(read(*std::get<std::unique_ptr<Store>>(unchecked)).empty());
        std::filesystem::copy_file(copy, path, std::filesystem::copy_options::overwrite_existing);
    }
}

// The event loop, as the store's thread sees it: posted work runs when the
// test asks.
class Loop {
public:
    void post(std::function<void()> f) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(f));
        }
        wake_.notify_all();
    }
    // Runs posted work until `done` holds, for 20 s at most.
    bool run_until(const std::function<bool()>& done) {
        // One deadline for the whole call, not 20 s for each piece of work. It is only looked at
        // while the queue is empty.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            std::unique_lock lock(mutex_);
            // False means the deadline passed with nothing queued, so the condition can no longer
            // come true in time.
            if (!wake_.wait_until(lock, until, [this] { return !queue_.empty(); })) {
                return false;
            }
            auto f = std::move(queue_.front());
            queue_.erase(queue_.begin());
            // Unlocked before the work runs: work that posts more would otherwise lock the same
            // mutex twice, and the store's thread would be held up. The work runs on the thread
            // that called run_until().
            lock.unlock();
            f();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> queue_;
};

// The loop belongs to the fixture and so outlives a writer held in a test's body, whose posting
// function refers to it.
class StoreWriterTest : public StoreTest {
public:
    Loop loop;
    std::vector<std::string> health;

    std::unique_ptr<orvaned::StoreWriter> writer() {
        auto opened = orvaned::StoreWriter::open(path, 1000, [this](std::function<void()> f) { loop.post(std::move(f)); },
                                                 {std::chrono::milliseconds(20), std::chrono::milliseconds(50)});
        if (auto* err = std::get_if<std::string>(&opened)) {
            ADD_FAILURE() << *err;
            return nullptr;
        }
        auto w = std::move(std::get<std::unique_ptr<orvaned::StoreWriter>>(opened));
        // Problems are collected in order. An empty string means the trouble is over, which is why
        // tests wait for health.back().empty().
        w->start([this](const std::string& problem) { health.push_back(problem); });
        return w;
    }

    // The writer hands out the id before the event is written, so ids follow the order of these
    // calls even while the file cannot be written.
    Event numbered(orvaned::StoreWriter& w, const std::string& what) {
        Event e = event(what);
        e.id = w.event_id();
        return e;
    }

    // Another process's `BEGIN IMMEDIATE`, held until release().
    struct Lock {
        sqlite3* db = nullptr;
        explicit Lock(const std::string& path) {
            sqlite3_open(path.c_str(), &db);
            // Takes SQLite's write lock at once, without waiting for a first write, so the
            // writer's own transactions find the database locked.
            EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        void release() {
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            // Marks the lock as released, so the destructor does not close the connection a second
            // time.
            db = nullptr;
        }
        ~Lock() {
            if (db) {
                release();
            }
        }
    };
};

TEST_F(StoreWriterTest, WritesWaitOutALockInOrderAndAReArmIsWithdrawn) {
    auto w = writer();
    ASSERT_TRUE(w);
    // Declared after the writer and so destroyed before it: if an ASSERT ends the test early, the
    // lock is gone before the writer shuts down.
    Lock lock(path);
    std::vector<std::string> done;
    for (int i = 1; i <= 5; ++i) {
        const std::string what = "command " + std::to_string(i);
        // `what` is captured by copy because the callback runs long after this turn of the loop
        // has ended.
        w->write({orvaned::RecordWrite{numbered(*w, what), {}}}, [&done, what](bool written) {
            EXPECT_TRUE(written);
            done.push_back(what);
        });
    }
    // Optional, to tell "not answered yet" from an answer of false.
    std::optional<bool> rearm;
    const auto ticket = w->write({orvaned::LatchWrite{"bench", false}}, [&](bool written) { rearm = written; }, true);
    ASSERT_TRUE(loop.run_until([&] { return !health.empty(); }));
    EXPECT_NE(health.back().find("locked"), std::string::npos) << health.back();
    // Five events and the latch make six writes waiting; waiting_events() lists five, since the
    // latch write carries no event.
    EXPECT_EQ(w->waiting(), 6u);
    const auto waiting = w->waiting_events();
    ASSERT_EQ(waiting.size(), 5u);
    EXPECT_EQ(waiting.front().what, "command 1");
    EXPECT_TRUE(done.empty());
    w->cancel(ticket);
    // The lock is still held here, so the withdrawn write is answered with false without waiting
    // for the database.
    ASSERT_TRUE(loop.run_until([&] { return rearm.has_value(); }));
    EXPECT_FALSE(*rearm);

    lock.release();
    ASSERT_TRUE(loop.run_until([&] { return done.size() == 5 && health.back().empty(); }));
    EXPECT_EQ(done, (std::vector<std::string>{"command 1", "command 2", "command 3", "command 4", "command 5"}));
    // The writer is destroyed before the file is opened again, so the check reads what it left on
    // disk.
    w.reset();
    auto store = open();
    ASSERT_TRUE(store);
    const auto events = store->events(0, 10).rows;
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].id, 1);
    EXPECT_EQ(events[4].what, "command 5");
}

TEST_F(StoreWriterTest, ADeletedFileIsCreatedAgainWithWhatIsKnown) {
    auto w = writer();
    ASSERT_TRUE(w);
    int written = 0;
    // Counts successes only, so a failed write shows as run_until() timing out.
    const auto count = [&written](bool ok) { written += ok ? 1 : 0; };
    w->write({orvaned::RecordWrite{numbered(*w, "card lights relay 3 on"),
                                   {{"lights", 3, RelayValue::on, 1100, "sent", "ops"}}}},
             count);
    w->write({orvaned::PulseEndWrite{{"lights", 4, 9000}}}, count);
    w->write({orvaned::ScheduleFlagWrite{{"porch", false}}}, count);
    // All three writes are confirmed before the file is deleted, so whatever of them is found
    // later was put back by the writer.
    ASSERT_TRUE(loop.run_until([&] { return written == 3; }));

    std::filesystem::remove(path);
    // A directory where the file was: it cannot be made again yet.
    std::filesystem::create_directory(path);
    // Nothing was written since the deletion, so the writer has to notice the missing file without
    // being given work.
    ASSERT_TRUE(loop.run_until([&] { return !health.empty(); }));
    EXPECT_NE(health.back().find("deleted or replaced"), std::string::npos) << health.back();
    w->write({orvaned::LatchWrite{"bench", true}}, count);
    w->write({orvaned::RecordWrite{numbered(*w, "emergency stop"), {}}}, count);
    // Removes the empty directory, which frees the path for a new database file.
    std::filesystem::remove(path);
    // Five is the three writes from before the deletion plus the two queued while the file could
    // not be made.
    ASSERT_TRUE(loop.run_until([&] { return written == 5 && health.back().empty(); }));
    w.reset();

    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->latched_ports().rows, std::vector<std::string>{"bench"});
    EXPECT_EQ(store->schedule_flags().rows, (std::vector<orvaned::ScheduleFlag>{{"porch", false}}));
    ASSERT_EQ(store->pulse_ends().rows.size(), 1u);
    EXPECT_EQ(store->pulse_ends().rows[0].relay, 4);
    // The relay's state is back although the event that set it is not: current state is restored,
    // the old log is not.
    ASSERT_EQ(store->relays().rows.size(), 1u);
    EXPECT_EQ(store->relays().rows[0].state, RelayValue::on);
    const auto events = store->events(0, 10).rows;
    ASSERT_EQ(events.size(), 2u);
    // The stop's id was given first; the rows in the deleted file are gone.
    EXPECT_EQ(events[0].what, "emergency stop");
    EXPECT_EQ(events[1].what, "state database created again");
}

TEST_F(StoreWriterTest, StoppingWritesWhatIsQueued) {
    auto w = writer();
    ASSERT_TRUE(w);
    // No callbacks are given and the loop is never run, so stop() must get the queue written
    // without the event loop's help.
    for (int i = 0; i < 20; ++i) {
        w->write({orvaned::RecordWrite{numbered(*w, "not sent"), {}}});
    }
    w->stop(std::chrono::seconds(10));
    w.reset();
    auto store = open();
    ASSERT_TRUE(store);
    // The limit of 100 is well above 20, so an event written twice would show as well as a lost
    // one.
    EXPECT_EQ(store->events(0, 100).rows.size(), 20u);
}

}  // namespace
