/*
 * Keeps the gateway's state in one SQLite file. Opening checks the file, sets the journal mode and
 * schema, then prepares the statements that the other methods reuse. Writes are variants that
 * apply() turns into bound statements; write() and record() wrap it in a transaction, while the
 * single setters call it directly and so commit on their own. Reads go through read_rows(), which
 * hands back rows or an error text. The statements are shared and hold bindings and a position, so
 * a Reset guard must cover each use, and a Store must not be used from two threads at once.
 */
#include "store/store.hpp"

#include "core/concat.hpp"

#include <sqlite3.h>

namespace orvaned {

const char* const damaged_advice =
    "move the file aside (the gateway then starts with an empty one: no latches, relays unknown) or put back a "
    "copy, then start again";

// These words are also what apply() stores in the state column, and relay_value_from() reads them
// back. Changing one would make rows already on disk read as unknown.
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

RelayValue relay_value_from(const unsigned char* text) {
    const std::string s = text ? reinterpret_cast<const char*>(text) : "";
    // NULL or a word not known here becomes unknown rather than an error.
    return s == "on" ? RelayValue::on : s == "off" ? RelayValue::off : RelayValue::unknown;
}

std::string column_text(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    // SQLite's pointer is good only until the next step or reset, so the text is copied here; NULL
    // becomes an empty string.
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Resets a statement and its bindings when the scope ends, whatever happened.
class Reset {
public:
    explicit Reset(sqlite3_stmt* st) : st_(st) {}
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;
    ~Reset() {
        sqlite3_reset(st_);
        // A reset alone keeps the old bindings. apply() leaves sent and id unbound to mean NULL,
        // so without this an event could inherit the values of the one before.
        sqlite3_clear_bindings(st_);
    }

private:
    sqlite3_stmt* st_;
};

void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not outlive this call.
    sqlite3_bind_text(st, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Run at each writable open, so it must be harmless on an existing file. IF NOT EXISTS also means
// that a column added here does not reach a table that is already there. AUTOINCREMENT keeps the
// ids of trimmed events from being given again, and the trigger blocks UPDATE but leaves DELETE to
// the trimming.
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
CREATE TABLE IF NOT EXISTS schedule_flags(
  schedule TEXT PRIMARY KEY NOT NULL, enabled INTEGER NOT NULL) WITHOUT ROWID;
)";

}  // namespace

std::variant<std::unique_ptr<Store>, std::string> Store::open(const std::string& path, std::size_t retention,
                                                              bool read_only) {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX drops SQLite's lock on the connection, so the caller must keep to one
    // thread at a time. Without the CREATE flag a read-only open fails on a missing file.
    const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and has to be
        // closed; it is null when SQLite could not allocate one.
        std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return "cannot open the state database " + path + ": " + why;
    }
    // The Store owns the connection from here on, so the early returns below close it through the
    // destructor.
    std::unique_ptr<Store> store(new Store(db, retention));
    // Short: the store's own thread retries, and says so, rather than wait.
    sqlite3_busy_timeout(db, 200);
    const std::string damaged = std::string("; ") + damaged_advice;
    if (!read_only) {
        if (auto err = store->check(); !err.empty()) {
            return concat({"the state database ", path, " is damaged (", err, ")", damaged});
        }
        // The order matters: synchronous is set before the schema is written. A read-only open
        // skips this loop and relies on the tables being there already.
        for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", schema}) {
            if (auto err = store->exec(sql); !err.empty()) {
                return concat({"cannot set up the state database ", path, ": ", err, damaged});
            }
        }
    }
    // Preparing compiles the SQL against the tables, so it has to follow the schema; a read-only
    // open of a file without them fails here.
    if (auto err = store->prepare_all(); !err.empty()) {
        return concat({"cannot set up the state database ", path, ": ", err, damaged});
    }
    return store;
}

// quick_check gives a single row "ok" for a sound file, else a row for each problem. Those are
// joined with "; ", so the rows "a" and "b" come back as "a; b".
std::string Store::check() {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &st, nullptr) != SQLITE_OK) {
        return last_error();
    }
    std::string found;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const std::string line = column_text(st, 0);
        if (line != "ok") {
            found += found.empty() ? line : "; " + line;
        }
    }
    // The check itself can break off with an error; with no problem listed yet, that error is the
    // finding, or the file would pass as sound.
    if (rc != SQLITE_DONE && found.empty()) {
        found = last_error();
    }
    sqlite3_finalize(st);
    return found;
}

Store::~Store() {
    // Statements must be finalized before sqlite3_close(), which otherwise refuses and leaves the
    // connection open. Finalizing null does nothing, so a store whose prepare_all() stopped
    // halfway is fine. A new statement member has to be added to this list too.
    for (sqlite3_stmt* st : {upsert_relay_, insert_event_, trim_events_, select_last_id_, select_relays_, select_events_,
                             select_newest_events_, upsert_pulse_, delete_pulse_, select_pulses_, insert_latch_,
                             delete_latch_, select_latches_, upsert_flag_, select_flags_}) {
        sqlite3_finalize(st);
    }
    sqlite3_close(db_);
}

std::string Store::last_error() const { return sqlite3_errmsg(db_); }

// Runs one or several statements separated by semicolons and ignores rows they return. Empty means
// success.
std::string Store::exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string err = msg ? msg : last_error();
        // The message was allocated by SQLite and must be released by it, after the copy above.
        sqlite3_free(msg);
        return err;
    }
    return {};
}

std::string Store::prepare_all() {
    // The parameter numbers and column orders here are a contract with apply() and the row
    // readers; change both together. The last-id query also looks in sqlite_sequence, which
    // remembers the highest id after its row is gone. The newest-events query picks from the top
    // and then turns the order round: with ids 1 to 10 and a limit of 3 it takes 10, 9, 8 and
    // returns 8, 9, 10.
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&upsert_relay_, "INSERT INTO relays(card, relay, state, since, source, by) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
                         "ON CONFLICT(card, relay) DO UPDATE SET state=?3, since=?4, source=?5, by=?6"},
        {&insert_event_, "INSERT INTO events(who, what, port, queued, sent, result, error, id) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
        {&select_last_id_, "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'events'), 0), "
                           "coalesce((SELECT max(id) FROM events), 0))"},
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
        {&upsert_flag_, "INSERT OR REPLACE INTO schedule_flags(schedule, enabled) VALUES(?1, ?2)"},
        {&select_flags_, "SELECT schedule, enabled FROM schedule_flags ORDER BY schedule"},
    };
    for (const auto& [st, sql] : statements) {
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) != SQLITE_OK) {
            // Stops at the first failure; the destructor finalizes those already prepared.
            return last_error();
        }
    }
    return {};
}

namespace {

// Steps a query to its end: every row through `row`, or SQLite's reason.
template <class T, class Row>
StoreRows<T> read_rows(sqlite3* db, sqlite3_stmt* st, Row row) {
    StoreRows<T> out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        out.rows.push_back(row(st));
    }
    if (rc != SQLITE_DONE) {
        // An error halfway drops the rows read so far, so a caller does not take a partial list
        // for the whole.
        out.rows.clear();
        out.error = sqlite3_errmsg(db);
    }
    return out;
}

// Serves both event queries, which must therefore list the same columns in the same order.
Event event_row(sqlite3_stmt* st) {
    Event e;
    e.id = sqlite3_column_int64(st, 0);
    e.who = column_text(st, 1);
    e.what = column_text(st, 2);
    e.port = column_text(st, 3);
    e.queued_ms = sqlite3_column_int64(st, 4);
    // Reading NULL as an integer gives 0, so the type is tested to keep "not sent" apart from a
    // time of 0.
    if (sqlite3_column_type(st, 5) != SQLITE_NULL) {
        e.sent_ms = sqlite3_column_int64(st, 5);
    }
    e.result = column_text(st, 6);
    e.error = column_text(st, 7);
    return e;
}

// Runs one statement to its end: empty, or SQLite's reason.
std::string step_done(sqlite3* db, sqlite3_stmt* st) {
    // The message is copied before the caller's Reset touches the statement.
    return sqlite3_step(st) == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(db));
}

}  // namespace

StoreRows<RelayRecord> Store::relays() {
    Reset reset(select_relays_);
    return read_rows<RelayRecord>(db_, select_relays_, [](sqlite3_stmt* st) {
        return RelayRecord{column_text(st, 0),   sqlite3_column_int(st, 1),
                           relay_value_from(sqlite3_column_text(st, 2)), sqlite3_column_int64(st, 3),
                           column_text(st, 4),   column_text(st, 5)};
    });
}

// The query yields exactly one row even with an empty log, so a successful result holds one id.
StoreRows<std::int64_t> Store::last_event_id() {
    Reset reset(select_last_id_);
    return read_rows<std::int64_t>(db_, select_last_id_, [](sqlite3_stmt* st) { return sqlite3_column_int64(st, 0); });
}

// Picks the statement by the kind of write. A RecordWrite runs up to three kinds of statement and
// stops at the first error, so it needs the caller's transaction to undo the earlier ones; the
// other kinds run a single statement. `id` may be null and is filled only for a RecordWrite.
std::string Store::apply(const StoreWrite& write, std::int64_t* id) {
    if (const auto* r = std::get_if<RecordWrite>(&write)) {
        const Event& event = r->event;
        {
            Reset reset(insert_event_);
            bind_text(insert_event_, 1, event.who);
            bind_text(insert_event_, 2, event.what);
            bind_text(insert_event_, 3, event.port);
            sqlite3_bind_int64(insert_event_, 4, event.queued_ms);
            // Left unbound, the parameter is NULL, which stands for an event not sent.
            if (event.sent_ms) {
                sqlite3_bind_int64(insert_event_, 5, *event.sent_ms);
            }
            bind_text(insert_event_, 6, event.result);
            bind_text(insert_event_, 7, event.error);
            // With id unbound SQLite gives the next one; an id chosen by the caller is kept, and
            // one already in the table makes the insert fail.
            if (event.id != 0) {
                sqlite3_bind_int64(insert_event_, 8, event.id);
            }
            if (auto err = step_done(db_, insert_event_); !err.empty()) {
                return err;
            }
        }
        // The id column is the table's rowid, so this is the event's id whether given or chosen.
        const std::int64_t given = sqlite3_last_insert_rowid(db_);
        if (id) {
            *id = given;
        }
        // Trims by id, not by counting rows. With a retention of 1000, id 1005 deletes ids up to 5
        // and leaves 6 to 1005; id 1000 deletes nothing. The test also keeps the subtraction above
        // zero.
        if (given > static_cast<std::int64_t>(retention_)) {
            Reset reset(trim_events_);
            sqlite3_bind_int64(trim_events_, 1, given - static_cast<std::int64_t>(retention_));
            if (auto err = step_done(db_, trim_events_); !err.empty()) {
                return err;
            }
        }
        for (const RelayRecord& c : r->changes) {
            Reset reset(upsert_relay_);
            bind_text(upsert_relay_, 1, c.card);
            sqlite3_bind_int(upsert_relay_, 2, c.relay);
            // The name is a string literal and outlives the statement, so SQLite need not copy it.
            sqlite3_bind_text(upsert_relay_, 3, relay_value_name(c.state), -1, SQLITE_STATIC);
            sqlite3_bind_int64(upsert_relay_, 4, c.since_ms);
            bind_text(upsert_relay_, 5, c.source);
            bind_text(upsert_relay_, 6, c.by);
            if (auto err = step_done(db_, upsert_relay_); !err.empty()) {
                return err;
            }
        }
        return {};
    }
    if (const auto* p = std::get_if<PulseEndWrite>(&write)) {
        // A pulse already stored for this card and relay has its end replaced.
        Reset reset(upsert_pulse_);
        bind_text(upsert_pulse_, 1, p->pulse.card);
        sqlite3_bind_int(upsert_pulse_, 2, p->pulse.relay);
        sqlite3_bind_int64(upsert_pulse_, 3, p->pulse.ends_ms);
        return step_done(db_, upsert_pulse_);
    }
    if (const auto* c = std::get_if<PulseClearWrite>(&write)) {
        Reset reset(delete_pulse_);
        bind_text(delete_pulse_, 1, c->card);
        sqlite3_bind_int(delete_pulse_, 2, c->relay);
        // Deleting a row that is not there also counts as success, so clearing twice does no harm.
        return step_done(db_, delete_pulse_);
    }
    if (const auto* f = std::get_if<ScheduleFlagWrite>(&write)) {
        Reset reset(upsert_flag_);
        bind_text(upsert_flag_, 1, f->flag.schedule);
        sqlite3_bind_int(upsert_flag_, 2, f->flag.enabled ? 1 : 0);
        return step_done(db_, upsert_flag_);
    }
    // The last kind is taken without a test: a new alternative in StoreWrite needs its own branch
    // above, or std::get throws here.
    const auto& l = std::get<LatchWrite>(write);
    // Both statements take the port as their one parameter. Latching a latched port or releasing a
    // free one succeeds and changes nothing.
    sqlite3_stmt* st = l.latched ? insert_latch_ : delete_latch_;
    Reset reset(st);
    bind_text(st, 1, l.port);
    return step_done(db_, st);
}

StoreStatus Store::write(std::span<const StoreWrite> writes) {
    // IMMEDIATE takes the write lock at once, so a lock held elsewhere shows up here, after the
    // busy timeout, and not halfway through the writes.
    if (auto err = exec("BEGIN IMMEDIATE"); !err.empty()) {
        return {err};
    }
    for (const StoreWrite& w : writes) {
        // The reason is copied into `err` before the rollback, which would replace SQLite's
        // message.
        if (auto err = apply(w, nullptr); !err.empty()) {
            (void)exec("ROLLBACK");
            return {err};
        }
    }
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail; hence
    // the rollback.
    if (auto err = exec("COMMIT"); !err.empty()) {
        (void)exec("ROLLBACK");
        return {err};
    }
    return {};
}

StoreStatus Store::record(Event& event, std::span<const RelayRecord> changes) {
    if (auto err = exec("BEGIN IMMEDIATE"); !err.empty()) {
        return {err};
    }
    std::int64_t id = 0;
    if (auto err = apply(RecordWrite{event, {changes.begin(), changes.end()}}, &id); !err.empty()) {
        (void)exec("ROLLBACK");
        return {err};
    }
    if (auto err = exec("COMMIT"); !err.empty()) {
        (void)exec("ROLLBACK");
        return {err};
    }
    // Set only after the commit, so a failed record leaves the caller's event as it was.
    event.id = id;
    return {};
}

StoreRows<Event> Store::events(std::int64_t after, int limit) {
    Reset reset(select_events_);
    sqlite3_bind_int64(select_events_, 1, after);
    // SQLite takes a negative LIMIT as no limit at all.
    sqlite3_bind_int(select_events_, 2, limit);
    return read_rows<Event>(db_, select_events_, event_row);
}

StoreRows<Event> Store::newest_events(int limit) {
    Reset reset(select_newest_events_);
    sqlite3_bind_int(select_newest_events_, 1, limit);
    return read_rows<Event>(db_, select_newest_events_, event_row);
}

// No BEGIN here: SQLite commits a lone statement by itself, so the row is committed when this
// returns ok.
StoreStatus Store::set_pulse_end(const PendingPulse& pulse) { return {apply(PulseEndWrite{pulse}, nullptr)}; }

StoreStatus Store::clear_pulse_end(const std::string& card, int relay) {
    return {apply(PulseClearWrite{card, relay}, nullptr)};
}

StoreRows<PendingPulse> Store::pulse_ends() {
    Reset reset(select_pulses_);
    return read_rows<PendingPulse>(db_, select_pulses_, [](sqlite3_stmt* st) {
        return PendingPulse{column_text(st, 0), sqlite3_column_int(st, 1), sqlite3_column_int64(st, 2)};
    });
}

StoreStatus Store::set_latched(const std::string& port, bool latched) {
    return {apply(LatchWrite{port, latched}, nullptr)};
}

StoreRows<std::string> Store::latched_ports() {
    Reset reset(select_latches_);
    return read_rows<std::string>(db_, select_latches_, [](sqlite3_stmt* st) { return column_text(st, 0); });
}

StoreStatus Store::set_schedule_flag(const ScheduleFlag& flag) { return {apply(ScheduleFlagWrite{flag}, nullptr)}; }

StoreRows<ScheduleFlag> Store::schedule_flags() {
    Reset reset(select_flags_);
    return read_rows<ScheduleFlag>(db_, select_flags_, [](sqlite3_stmt* st) {
        return ScheduleFlag{column_text(st, 0), sqlite3_column_int(st, 1) != 0};
    });
}

}  // namespace orvaned
