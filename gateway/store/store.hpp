// The gateway's memory on disk (SQLite, WAL, synchronous=FULL): the state of
// each relay, the audit log, the ends of running pulses, the latches and the
// schedules' enabled flags set at run time. A
// commit returns only once it is on disk, so what the gateway reported as
// done survives a crash or kill -9. One connection, one thread: the event
// loop never calls it (see store_writer.hpp and store_reader.hpp).
#ifndef ORVANE_GATEWAY_STORE_HPP
#define ORVANE_GATEWAY_STORE_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orvaned {

enum class RelayValue { off, on, unknown };

[[nodiscard]] const char* relay_value_name(RelayValue v);

// What to do about a state database that cannot be read.
extern const char* const damaged_advice;

// A relay's state, since when (milliseconds since the epoch) and why:
// source "sent" (by the token `by`), "restored", "estop", "offline", "start".
struct RelayRecord {
    std::string card;
    int relay = 0;
    RelayValue state = RelayValue::unknown;
    std::int64_t since_ms = 0;
    std::string source;
    std::string by;
};

// One row of the audit log.
struct Event {
    std::int64_t id = 0;                 // given by the store
    std::string who;                     // token name
    std::string what;                    // the command, in words
    std::string port;
    std::int64_t queued_ms = 0;
    std::optional<std::int64_t> sent_ms;  // when it went on the line
    std::string result;                  // "sent", "failed", "cancelled", "refused"...
    std::string error;                   // the system's reason when it failed
};

struct PendingPulse {
    std::string card;
    int relay = 0;
    std::int64_t ends_ms = 0;
};

// The outcome of a write: empty when it is on disk, else SQLite's reason.
struct StoreStatus {
    std::string error;
    [[nodiscard]] bool ok() const { return error.empty(); }
};

// What a read found, or SQLite's reason it could not read: never "no rows"
// for a failure.
template <class T>
struct StoreRows {
    std::vector<T> rows;
    std::string error;
    [[nodiscard]] bool ok() const { return error.empty(); }
};

// One change to the database. A record with event.id 0 is given the next id.
struct RecordWrite {
    Event event;
    std::vector<RelayRecord> changes;
};
struct PulseEndWrite {
    PendingPulse pulse;
};
struct PulseClearWrite {
    std::string card;
    int relay = 0;
};
struct LatchWrite {
    std::string port;
    bool latched = false;
};
// A schedule enabled or disabled at run time: it overrides the file's
// `enabled` from then on, also across restarts.
struct ScheduleFlag {
    std::string schedule;
    bool enabled = true;

    bool operator==(const ScheduleFlag&) const = default;
};
struct ScheduleFlagWrite {
    ScheduleFlag flag;
};
using StoreWrite = std::variant<RecordWrite, PulseEndWrite, PulseClearWrite, LatchWrite, ScheduleFlagWrite>;

class Store {
public:
    // Opens (creating when missing) the database at `path`. `retention` is
    // the number of audit rows kept; older ones are dropped as new ones come.
    // At start the file is checked (PRAGMA quick_check): a damaged one is
    // refused. `read_only` opens an existing file for reading only.
    [[nodiscard]] static std::variant<std::unique_ptr<Store>, std::string> open(const std::string& path,
                                                                                std::size_t retention,
                                                                                bool read_only = false);
    ~Store();
    // Audit rows kept from the next record on.
    void set_retention(std::size_t rows) { retention_ = rows; }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    [[nodiscard]] StoreRows<RelayRecord> relays();

    // The writes, all or none, in one transaction.
    [[nodiscard]] StoreStatus write(std::span<const StoreWrite> writes);

    // The audit row and the relay changes it caused, in one transaction.
    // Fills event.id when it is 0.
    [[nodiscard]] StoreStatus record(Event& event, std::span<const RelayRecord> changes);

    // The highest audit id ever given (0 for none), trimmed rows included.
    [[nodiscard]] StoreRows<std::int64_t> last_event_id();

    // Audit rows with id > after, oldest first, at most `limit`.
    [[nodiscard]] StoreRows<Event> events(std::int64_t after, int limit);
    // The newest `limit` audit rows, oldest first.
    [[nodiscard]] StoreRows<Event> newest_events(int limit);

    // Pulse ends: written before the relay is switched on, cleared once it
    // is off again; what is left at start is switched off.
    [[nodiscard]] StoreStatus set_pulse_end(const PendingPulse& pulse);
    [[nodiscard]] StoreStatus clear_pulse_end(const std::string& card, int relay);
    [[nodiscard]] StoreRows<PendingPulse> pulse_ends();

    // Ports latched by an emergency stop: a latch outlives a restart.
    [[nodiscard]] StoreStatus set_latched(const std::string& port, bool latched);
    [[nodiscard]] StoreRows<std::string> latched_ports();

    // Schedules enabled or disabled at run time, by name.
    [[nodiscard]] StoreStatus set_schedule_flag(const ScheduleFlag& flag);
    [[nodiscard]] StoreRows<ScheduleFlag> schedule_flags();

private:
    Store(sqlite3* db, std::size_t retention) : db_(db), retention_(retention) {}
    [[nodiscard]] std::string exec(const char* sql);
    [[nodiscard]] std::string prepare_all();
    [[nodiscard]] std::string last_error() const;
    // PRAGMA quick_check: empty, or what is wrong.
    [[nodiscard]] std::string check();
    // Within a transaction: one write, or SQLite's reason.
    [[nodiscard]] std::string apply(const StoreWrite& write, std::int64_t* id);

    sqlite3* db_;
    std::size_t retention_;
    sqlite3_stmt* upsert_relay_ = nullptr;
    sqlite3_stmt* insert_event_ = nullptr;
    sqlite3_stmt* trim_events_ = nullptr;
    sqlite3_stmt* select_last_id_ = nullptr;
    sqlite3_stmt* select_relays_ = nullptr;
    sqlite3_stmt* select_events_ = nullptr;
    sqlite3_stmt* select_newest_events_ = nullptr;
    sqlite3_stmt* upsert_pulse_ = nullptr;
    sqlite3_stmt* delete_pulse_ = nullptr;
    sqlite3_stmt* select_pulses_ = nullptr;
    sqlite3_stmt* insert_latch_ = nullptr;
    sqlite3_stmt* delete_latch_ = nullptr;
    sqlite3_stmt* select_latches_ = nullptr;
    sqlite3_stmt* upsert_flag_ = nullptr;
    sqlite3_stmt* select_flags_ = nullptr;
};

}  // namespace orvaned

#endif
