// What the gateway does, on the event loop: the relay board (board.hpp),
// the ports' lines and latches, and the operations front ends offer. Every
// operation answers once through its Reply (result.hpp): once the packets
// have gone out (or at once with wait = false) and their rows are on disk;
// the store's thread writes them (store_writer.hpp). What changes is told to
// subscribers (events.hpp).
#ifndef ORVANE_GATEWAY_GATEWAY_HPP
#define ORVANE_GATEWAY_GATEWAY_HPP

#include "config/config.hpp"
#include "core/board.hpp"
#include "core/events.hpp"
#include "core/relay_commands.hpp"
#include "core/result.hpp"
#include "line/port_line.hpp"
#include "store/store.hpp"
#include "store/store_writer.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace orvaned {

class Gateway {
public:
    // Starts from what the writer read at start; keeps its own copy of the
    // configuration, which the board points into.
    Gateway(boost::asio::io_context& io, const Config& config, StoreWriter& writer);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Starts the store's thread and opens the ports (each on its writer
    // thread).
    void start();
    // Stops the ports' writer threads; what is still queued is not sent,
    // its caller is answered "stopping" and its row is queued for the store.
    void stop();

    // udev's news of a port's device (hotplug.cpp): gone, the port goes
    // offline now, as after a failed write; back, a closed port is opened
    // now and its power-on policy applied, as after a retry.
    void port_device_gone(std::size_t port);
    void port_device_back(std::size_t port);

    // Takes a configuration read anew (SIGHUP), in one step on the loop, or
    // none of it: the keys that need a restart are returned and nothing
    // changes. Ports and cards whose settings stayed are not touched (no
    // packet, state, latch and timers kept); changed relay settings and
    // interlocks apply from now on, and a maximum on-time newly set on a
    // relay that is on runs from now. A removed card's timers and pulses are
    // dropped; a removed port's line closes; a port moved to another device
    // is opened there and its power-on policy applied, its latch kept; new
    // ports open as at start, new cards' relays are unknown. Subscribers are
    // told ConfigReloaded (not for a configuration that did not change):
    // indices told before may name others now.
    [[nodiscard]] std::vector<std::string> reconfigure(Config next);

    // Index of the card or port of that name, or -1.
    [[nodiscard]] int find_card(std::string_view name) const;
    [[nodiscard]] int find_port(std::string_view name) const;

    // The board as it is now.
    [[nodiscard]] const Config& config() const { return config_; }
    [[nodiscard]] std::size_t port_count() const { return ports_.size(); }
    [[nodiscard]] const Port& port_at(std::size_t index) const { return *ports_.at(index); }
    [[nodiscard]] const std::vector<Card>& cards() const { return cards_; }
    // Why the store cannot write, "" while it does; writes held in memory.
    [[nodiscard]] const std::string& store_problem() const { return store_problem_; }
    [[nodiscard]] std::size_t store_waiting() const;

    // Every change and audit row from now on, until the handle goes.
    [[nodiscard]] Subscription subscribe(Listener listener);

    // Switches relays of one card in the order given. A relay in an
    // interlock group that is switched on first has the others of its group
    // switched off, in the same unbroken sequence. A command for a relay
    // ends any pulse of that relay that is under way.
    void switch_relays(const std::string& who, int card, const std::vector<RelayEffect>& changes, bool wait,
                       Reply reply);
    // Switches relays of several cards in one request: on each port one
    // unbroken sequence with every off before any on (an on still has the
    // others of its interlock group switched off first). On a latched port
    // the offs go out and the ons are refused. Answers once every port's
    // part is answered: sent when all were, else the first part that was
    // not, with the relays of every card it switched.
    void switch_many(const std::string& who, const std::vector<CardEffects>& changes, bool wait, Reply reply);
    // Switches a relay on for `ms`, then off. The end is in the database
    // before the relay goes on, so a restart switches it off.
    void pulse(const std::string& who, int card, int relay, std::int64_t ms, bool wait, Reply reply);
    // Never waits for the disk, the store or other ports: the stop is on
    // the line within a packet time. Its answer waits for its latch to be
    // on disk, unless the store cannot write.
    void emergency_stop(const std::string& who, int port, Reply reply);
    // Every port; sent when each one's stop was, with each port's part.
    void emergency_stop_all(const std::string& who, Reply reply);
    // Lifts a port's latch once that is on disk.
    void rearm(const std::string& who, int port, Reply reply);
    void raw_command(const std::string& who, int port, const orvane::commands::Request& request, bool wait,
                     Reply reply);
    // The audit row of a command refused before it was queued (by a front
    // end, or an operation's answer that says so): result "refused", the
    // reason as its error; `port` may be "". Never waits for the disk. At
    // most `refusals_held` wait for the store at once: a flood of refused
    // commands while the disk is slow is counted, not held in memory, and
    // the count goes with the next row that fits.
    void record_refusal(const std::string& who, const std::string& what, const std::string& port,
                        const std::string& reason);
    static constexpr std::size_t refusals_held = 256;
    // The audit row of something a front end did that sends nothing (a
    // schedule enabled, an edge skipped): `result` as the row's result,
    // `detail` as its error. Never waits for the disk; bounded as refusals.
    void record_note(const std::string& who, const std::string& what, const std::string& port,
                     const std::string& result, const std::string& detail);

private:
    struct Step;
    struct Batch;
    struct HeldStop;

    [[nodiscard]] Step relay_step(std::size_t card, int relay, RelayAction action, const std::string& why) const;
    // Before `relay` of the card goes on: the others of its interlock group
    // off, added to `steps`; returns the dead time the on waits after them
    // (0 when the relay is in no group).
    std::chrono::milliseconds interlock_offs(std::size_t card, int relay, std::vector<Step>& steps) const;
    // The steps of changes to one card, in their order (an on after the
    // others of its interlock group), added to `steps`; the refusal when
    // an on meets a latched port or two of a group would go on.
    std::optional<Result> card_steps(std::size_t card, const std::vector<RelayEffect>& changes,
                                     std::int64_t pulse_ms, std::vector<Step>& steps) const;
    void relays(const std::string& who, int card, const std::vector<RelayEffect>& changes, std::int64_t pulse_ms,
                bool wait, Reply reply);
    void after_switch(const std::string& who, std::size_t card, const Step& step, RelayValue before,
                      std::int64_t sent_ms);
    void end_pulse(std::size_t card, int relay);
    void time_max_on(std::size_t card, int relay, std::chrono::milliseconds after);
    void switch_off(const std::string& who, std::size_t card, int relay, const std::string& why, bool ends_pulse);
    // Queues the steps; false when the port refused them (and answered).
    bool submit(const std::string& who, std::size_t port, std::vector<Step> steps, bool wait, Reply reply,
                int card_for_answer);
    void step_done(const std::shared_ptr<Batch>& batch, const Step& step, const JobResult& result);
    void on_port_status(std::size_t port, bool online, std::error_code error);
    void set_port_relays_unknown(std::size_t port, const std::string& source, const std::string& who,
                                 std::vector<RelayRecord>& changes);
    [[nodiscard]] std::vector<Step> power_on_steps(std::size_t port);
    // Queues the audit row and the relay changes for the store, and tells
    // the subscribers at once; `done` once they are on disk.
    void record(Event event, const std::vector<RelayRecord>& changes, StoreWriter::Done done = {});
    // A row that sends nothing (a refusal, a note), at most `refusals_held`
    // waiting for the store: beyond that counted, and the count told in the
    // next row that fits.
    void record_bounded(Event event);
    // The ends of pulses under way, in memory and queued for the store.
    void set_pulse_end(const PendingPulse& pulse, StoreWriter::Done done = {});
    void clear_pulse_end(const std::string& card, int relay);
    // The store's thread says what fails ("" once writes go through again).
    void store_health(const std::string& problem);
    void publish_port(std::size_t port);
    // Where the port or card with that id is now on the board, or -1 once
    // it is gone: work that outlives a reload holds ids, not indices.
    [[nodiscard]] int port_of(std::uint64_t id) const;
    [[nodiscard]] int card_of(std::uint64_t id) const;
    void open_line(std::size_t port);
    // A line of a port taken off the board stops on a thread of its own:
    // it may be in the middle of a packet, which the loop does not wait for.
    void retire(std::unique_ptr<PortLine> line);
    // A kept card whose relays' settings changed: the maximum on-times.
    void retime(std::size_t card, const std::array<std::int64_t, relays_per_card>& max_on_before, std::int64_t now);

    boost::asio::io_context& io_;
    Config config_;
    StoreWriter& writer_;
    std::string store_problem_;            // "" while the store writes
    std::vector<PendingPulse> pulse_ends_;  // as queued for the store
    std::size_t refusals_waiting_ = 0;      // refusal rows not yet on disk
    std::size_t refusals_dropped_ = 0;      // not recorded since the last one that was
    std::vector<std::weak_ptr<HeldStop>> held_stops_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::vector<Card> cards_;
    std::uint64_t next_id_ = 1;
    bool started_ = false;
    // Ports latched that are not on the board (removed, or latched on disk
    // from before): one that comes back comes back latched.
    std::vector<std::string> latched_elsewhere_;
    std::vector<std::thread> retiring_;
    EventFeed feed_;
};

}  // namespace orvaned

#endif
