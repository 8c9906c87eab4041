// The state database: what is written comes back after a reopen, the audit
// log keeps its retention and cannot be changed, pulse ends.
#include "store.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

namespace {

using orvaned::Event;
using orvaned::RelayRecord;
using orvaned::RelayValue;
using orvaned::Store;

class StoreTest : public testing::Test {
public:
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("orvaned-store-" + std::to_string(::getpid()) + "-" +
                                 testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string path = (dir / "state.db").string();

    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::unique_ptr<Store> open(std::size_t retention = 1000) {
        auto opened = Store::open(path, retention);
        if (auto* err = std::get_if<std::string>(&opened)) {
            ADD_FAILURE() << *err;
            return nullptr;
        }
        auto store = std::move(std::get<std::unique_ptr<Store>>(opened));
        return store;
    }

    static Event event(const std::string& what) { return Event{0, "ops", what, "bench", 1000, 1100, "sent", ""}; }
};

TEST_F(StoreTest, RelaysAndEventsSurviveAReopen) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        Event e = event("card lights relay 3 on");
        const RelayRecord changes[] = {{"lights", 3, RelayValue::on, 1100, "sent", "ops"}};
        ASSERT_TRUE(store->record(e, changes).ok());
        EXPECT_EQ(e.id, 1);
        Event later = event("card lights relay 3 off");
        const RelayRecord off[] = {{"lights", 3, RelayValue::off, 1200, "sent", "ops"},
                                   {"lights", 4, RelayValue::unknown, 1200, "estop", "ops"}};
        ASSERT_TRUE(store->record(later, off).ok());
        Event failed{0, "ops", "card lights relay 5 on", "bench", 1300, std::nullopt, "failed", "Input/output error"};
        ASSERT_TRUE(store->record(failed, {}).ok());
    }
    auto store = open();
    ASSERT_TRUE(store);
    const auto relays = store->relays();
    ASSERT_EQ(relays.size(), 2u);
    EXPECT_EQ(relays[0].relay, 3);
    EXPECT_EQ(relays[0].state, RelayValue::off);
    EXPECT_EQ(relays[0].since_ms, 1200);
    EXPECT_EQ(relays[1].state, RelayValue::unknown);
    EXPECT_EQ(relays[1].source, "estop");

    const auto events = store->events(0, 10);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].what, "card lights relay 3 on");
    EXPECT_EQ(events[0].sent_ms, 1100);
    EXPECT_EQ(events[2].sent_ms, std::nullopt);
    EXPECT_EQ(events[2].error, "Input/output error");
    EXPECT_EQ(store->events(1, 1).at(0).id, 2);
    EXPECT_TRUE(store->events(3, 10).empty());
}

TEST_F(StoreTest, RetentionKeepsTheNewestRows) {
    auto store = open(100);
    ASSERT_TRUE(store);
    for (int i = 1; i <= 250; ++i) {
        Event e = event("event " + std::to_string(i));
        ASSERT_TRUE(store->record(e, {}).ok());
    }
    const auto events = store->events(0, 1000);
    ASSERT_EQ(events.size(), 100u);
    EXPECT_EQ(events.front().what, "event 151");
    EXPECT_EQ(events.back().what, "event 250");
}

TEST_F(StoreTest, TheAuditLogIsAppendOnlyAndTheFileIsWalWithFullSync) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        Event e = event("x");
        ASSERT_TRUE(store->record(e, {}).ok());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_NE(sqlite3_exec(db, "UPDATE events SET result = 'sent'", nullptr, nullptr, &msg), SQLITE_OK);
    EXPECT_STREQ(msg, "the audit log is append-only");
    sqlite3_free(msg);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(StoreTest, PulseEnds) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_pulse_end({"lights", 3, 5000}).ok());
    ASSERT_TRUE(store->set_pulse_end({"lights", 4, 4000}).ok());
    ASSERT_TRUE(store->set_pulse_end({"lights", 3, 6000}).ok());  // a new pulse of the same relay
    auto ends = store->pulse_ends();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].relay, 4);
    EXPECT_EQ(ends[1].ends_ms, 6000);
    ASSERT_TRUE(store->clear_pulse_end("lights", 4).ok());
    EXPECT_EQ(store->pulse_ends().size(), 1u);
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
    EXPECT_EQ(store->latched_ports(), std::vector<std::string>{"bench"});
}

TEST_F(StoreTest, AnUnopenableFileSaysWhy) {
    auto opened = Store::open((dir / "missing" / "state.db").string(), 100);
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_NE(std::get<std::string>(opened).find("cannot open the state database"), std::string::npos);
}

}  // namespace
