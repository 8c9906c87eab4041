/*
 * Keeps relay states, the audit log, pulse ends and latches in one SQLite database. open() sets up
 * the connection, creates the tables and prepares the statements once; the other methods bind,
 * step and reset these shared statements. record() writes an event and its relay changes in one
 * transaction, while each pulse or latch write commits on its own. A write that fails returns
 * SQLite's error text, and an empty status means success.
 */
#include "store.hpp"

#include "concat.hpp"

#include <sqlite3.h>

namespace orvaned {

const char* relay_value_name(RelayValue v) {
    switch (v) {
    case RelayValue::on:
        return "on";
    case RelayValue::off:
        return "off";
    case RelayValue::unknown:
        break;
    }
    return "unknown";
}

namespace {

// NULL, or any text but "on" and "off", reads as unknown.
RelayValue relay_value_from(const unsigned char* text) {
    const std::string s = text ? reinterpret_cast<const char*>(text) : "";
    return s == "on" ? RelayValue::on : s == "off" ? RelayValue::off : RelayValue::unknown;
}

// SQLite's pointer lasts only until the statement's next step or reset, so the text is copied;
// NULL becomes an empty string.
std::string column_text(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Resets a statement and its bindings when the scope ends, whatever happened.
class Reset {
public:
    explicit Reset(sqlite3_stmt* st) : st_(st) {}
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;
    // sqlite3_reset keeps the bindings, so they are cleared as well: record() leaves `sent`
    // unbound for an event without a sent time, and the previous event's value would be stored
    // again otherwise.
    ~Reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }

private:
    sqlite3_stmt* st_;
};

// SQLITE_TRANSIENT makes SQLite copy the text at once, so `s` need not outlive the call.
void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Run at each open, so each statement must do no harm when its object exists; a column changed
// here does not reach a table already made. The trigger blocks updates of events but not deletes,
// which trimming needs. AUTOINCREMENT never reuses an id, so ids keep rising even after old rows
// are trimmed.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS relays(
  card TEXT NOT NULL, relay INTEGER NOT NULL, state TEXT NOT NULL,
  since INTEGER NOT NULL, source TEXT NOT NULL, by TEXT NOT NULL,
  PRIMARY KEY(card, relay)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY AUTOINCREMENT, who TEXT NOT NULL, what TEXT NOT NULL,
  port TEXT NOT NULL, queued INTEGER NOT NULL, sent INTEGER,
  result TEXT NOT NULL, error TEXT NOT NULL);
CREATE TRIGGER IF NOT EXISTS events_append_only BEFORE UPDATE ON events
  BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END;
CREATE TABLE IF NOT EXISTS pulses(
  card TEXT NOT NULL, relay INTEGER NOT NULL, ends INTEGER NOT NULL,
  PRIMARY KEY(card, relay)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS latches(port TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID;
)";

}  // namespace

std::variant<std::unique_ptr<Store>, std::string> Store::open(const std::string& path, std::size_t retention) {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so two threads must never use one
    // Store at the same time.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // It is null when SQLite could not allocate it, and closing null does nothing.
        std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return "cannot open the state database " + path + ": " + why;
    }
    // The Store owns the connection from here, so the early returns below close it through the
    // destructor.
    std::unique_ptr<Store> store(new Store(db, retention));
    // Comes first so that the set-up below also waits up to 5 s for another connection's lock.
    sqlite3_busy_timeout(db, 5000);
    // FULL makes each commit in WAL mode sync the log, so a recorded event survives a power cut.
    // It holds for this connection only and is set at each open.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", schema}) {
        if (auto err = store->exec(sql); !err.empty()) {
            return concat({"cannot set up the state database ", path, ": ", err});
        }
    }
    if (auto err = store->prepare_all(); !err.empty()) {
        return concat({"cannot set up the state database ", path, ": ", err});
    }
    return store;
}

Store::~Store() {
    // Statements go before the connection, which sqlite3_close refuses to close while one is left.
    for (sqlite3_stmt* st : {upsert_relay_, insert_event_, trim_events_, select_relays_, select_events_,
                             select_newest_events_, upsert_pulse_, delete_pulse_, select_pulses_, insert_latch_,
                             delete_latch_, select_latches_}) {
        sqlite3_finalize(st);
    }
    sqlite3_close(db_);
}

std::string Store::last_error() const { return sqlite3_errmsg(db_); }

std::string Store::exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string err = msg ? msg : last_error();
        sqlite3_free(msg);
        return err;
    }
    return {};
}

std::string Store::prepare_all() {
    // Preparing resolves table names, so the schema must be in place. Both event queries must keep
    // the same column order, as read_events() reads by position. A numbered parameter used twice,
    // like ?3 in the relay upsert, is bound once.
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&upsert_relay_, "INSERT INTO relays(card, relay, state, since, source, by) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
                         "ON CONFLICT(card, relay) DO UPDATE SET state=?3, since=?4, source=?5, by=?6"},
        {&insert_event_, "INSERT INTO events(who, what, port, queued, sent, result, error) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
        {&trim_events_, "DELETE FROM events WHERE id <= ?1"},
        {&select_relays_, "SELECT card, relay, state, since, source, by FROM relays ORDER BY card, relay"},
        {&select_events_, "SELECT id, who, what, port, queued, sent, result, error FROM events "
                          "WHERE id > ?1 ORDER BY id LIMIT ?2"},
        {&select_newest_events_, "SELECT * FROM (SELECT id, who, what, port, queued, sent, result, error FROM events "
                                 "ORDER BY id DESC LIMIT ?1) ORDER BY id"},
        {&upsert_pulse_, "INSERT OR REPLACE INTO pulses(card, relay, ends) VALUES(?1, ?2, ?3)"},
        {&delete_pulse_, "DELETE FROM pulses WHERE card = ?1 AND relay = ?2"},
        {&select_pulses_, "SELECT card, relay, ends FROM pulses ORDER BY ends"},
        {&insert_latch_, "INSERT OR IGNORE INTO latches(port) VALUES(?1)"},
        {&delete_latch_, "DELETE FROM latches WHERE port = ?1"},
        {&select_latches_, "SELECT port FROM latches ORDER BY port"},
    };
    for (const auto& [st, sql] : statements) {
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) != SQLITE_OK) {
            return last_error();
        }
    }
    return {};
}

std::vector<RelayRecord> Store::relays() {
    std::vector<RelayRecord> out;
    Reset reset(select_relays_);
    while (sqlite3_step(select_relays_) == SQLITE_ROW) {
        out.push_back(RelayRecord{column_text(select_relays_, 0), sqlite3_column_int(select_relays_, 1),
                                  relay_value_from(sqlite3_column_text(select_relays_, 2)),
                                  sqlite3_column_int64(select_relays_, 3), column_text(select_relays_, 4),
                                  column_text(select_relays_, 5)});
    }
    return out;
}

StoreStatus Store::record(Event& event, std::span<const RelayRecord> changes) {
    // IMMEDIATE takes the write lock here, so waiting for another writer happens before anything
    // is written.
    if (auto err = exec("BEGIN IMMEDIATE"); !err.empty()) {
        return {err};
    }
    auto fail = [this] {
        // The message is read first, because ROLLBACK replaces the connection's last error.
        StoreStatus s{last_error()};
        (void)exec("ROLLBACK");
        return s;
    };
    {
        Reset reset(insert_event_);
        bind_text(insert_event_, 1, event.who);
        bind_text(insert_event_, 2, event.what);
        bind_text(insert_event_, 3, event.port);
        sqlite3_bind_int64(insert_event_, 4, event.queued_ms);
        if (event.sent_ms) {
            sqlite3_bind_int64(insert_event_, 5, *event.sent_ms);
        }
        bind_text(insert_event_, 6, event.result);
        bind_text(insert_event_, 7, event.error);
        if (sqlite3_step(insert_event_) != SQLITE_DONE) {
            return fail();
        }
    }
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    // Keeps the newest `retention_` ids: with 1000 and a new id of 1001, rows up to id 1 go and 2
    // to 1001 stay. After the limit is lowered, the next event trims the whole surplus.
    if (id > static_cast<std::int64_t>(retention_)) {
        Reset reset(trim_events_);
        sqlite3_bind_int64(trim_events_, 1, id - static_cast<std::int64_t>(retention_));
        if (sqlite3_step(trim_events_) != SQLITE_DONE) {
            return fail();
        }
    }
    for (const RelayRecord& r : changes) {
        Reset reset(upsert_relay_);
        bind_text(upsert_relay_, 1, r.card);
        sqlite3_bind_int(upsert_relay_, 2, r.relay);
        sqlite3_bind_text(upsert_relay_, 3, relay_value_name(r.state), -1, SQLITE_STATIC);
        sqlite3_bind_int64(upsert_relay_, 4, r.since_ms);
        bind_text(upsert_relay_, 5, r.source);
        bind_text(upsert_relay_, 6, r.by);
        if (sqlite3_step(upsert_relay_) != SQLITE_DONE) {
            return fail();
        }
    }
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, hence
    // the rollback.
    if (auto err = exec("COMMIT"); !err.empty()) {
        (void)exec("ROLLBACK");
        return {err};
    }
    // Set only after the commit, so a failed call leaves the caller's event as it was.
    event.id = id;
    return {};
}

namespace {

// The caller binds the statement and holds its Reset. A NULL `sent` leaves sent_ms empty, apart
// from a real time of 0.
std::vector<Event> read_events(sqlite3_stmt* st) {
    std::vector<Event> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        Event e;
        e.id = sqlite3_column_int64(st, 0);
        e.who = column_text(st, 1);
        e.what = column_text(st, 2);
        e.port = column_text(st, 3);
        e.queued_ms = sqlite3_column_int64(st, 4);
        if (sqlite3_column_type(st, 5) != SQLITE_NULL) {
            e.sent_ms = sqlite3_column_int64(st, 5);
        }
        e.result = column_text(st, 6);
        e.error = column_text(st, 7);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

// Oldest first and strictly after `after`, so passing the last id received fetches the next page.
std::vector<Event> Store::events(std::int64_t after, int limit) {
    Reset reset(select_events_);
    sqlite3_bind_int64(select_events_, 1, after);
    sqlite3_bind_int(select_events_, 2, limit);
    return read_events(select_events_);
}

// The inner query picks the highest ids, and the outer one puts them back in ascending order, as
// events() returns them.
std::vector<Event> Store::newest_events(int limit) {
    Reset reset(select_newest_events_);
    sqlite3_bind_int(select_newest_events_, 1, limit);
    return read_events(select_newest_events_);
}

StoreStatus Store::set_pulse_end(const PendingPulse& pulse) {
    Reset reset(upsert_pulse_);
    bind_text(upsert_pulse_, 1, pulse.card);
    sqlite3_bind_int(upsert_pulse_, 2, pulse.relay);
    sqlite3_bind_int64(upsert_pulse_, 3, pulse.ends_ms);
    return sqlite3_step(upsert_pulse_) == SQLITE_DONE ? StoreStatus{} : StoreStatus{last_error()};
}

// Deleting a row that is not there also ends in SQLITE_DONE, so clearing twice succeeds.
StoreStatus Store::clear_pulse_end(const std::string& card, int relay) {
    Reset reset(delete_pulse_);
    bind_text(delete_pulse_, 1, card);
    sqlite3_bind_int(delete_pulse_, 2, relay);
    return sqlite3_step(delete_pulse_) == SQLITE_DONE ? StoreStatus{} : StoreStatus{last_error()};
}

std::vector<PendingPulse> Store::pulse_ends() {
    std::vector<PendingPulse> out;
    Reset reset(select_pulses_);
    while (sqlite3_step(select_pulses_) == SQLITE_ROW) {
        out.push_back(PendingPulse{column_text(select_pulses_, 0), sqlite3_column_int(select_pulses_, 1),
                                   sqlite3_column_int64(select_pulses_, 2)});
    }
    return out;
}

// A row's presence is the latch. Repeating either call succeeds, as the insert ignores a duplicate
// and the delete accepts no match.
StoreStatus Store::set_latched(const std::string& port, bool latched) {
    sqlite3_stmt* st = latched ? insert_latch_ : delete_latch_;
    Reset reset(st);
    bind_text(st, 1, port);
    return sqlite3_step(st) == SQLITE_DONE ? StoreStatus{} : StoreStatus{last_error()};
}

std::vector<std::string> Store::latched_ports() {
    std::vector<std::string> out;
    Reset reset(select_latches_);
    while (sqlite3_step(select_latches_) == SQLITE_ROW) {
        out.push_back(column_text(select_latches_, 0));
    }
    return out;
}

}  // namespace orvaned
