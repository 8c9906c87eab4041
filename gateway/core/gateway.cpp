#include "core/gateway.hpp"

#include "config/restart_keys.hpp"
#include "core/log.hpp"
#include "core/on_time.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

namespace orvaned {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds packet_time = 125ms;

std::int64_t to_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t now_ms() { return to_ms(std::chrono::system_clock::now()); }

std::string action_name(RelayAction a) { return std::string(orvane::commands::words_of(a).word); }

RelayValue after(RelayAction a, RelayValue before) {
    switch (a) {
    case RelayAction::on:
        return RelayValue::on;
    case RelayAction::off:
        return RelayValue::off;
    case RelayAction::toggle:
        break;
    }
    return before == RelayValue::on ? RelayValue::off : before == RelayValue::off ? RelayValue::on : RelayValue::unknown;
}

// The interlock group that `relay` of the card is in, or nothing.
const std::vector<int>* interlock_group(const CardConfig& card, int relay) {
    for (const auto& g : card.interlocks) {
        if (std::find(g.begin(), g.end(), relay) != g.end()) {
            return &g;
        }
    }
    return nullptr;
}

Result refusal(Status status, std::string detail) {
    Result r;
    r.status = status;
    r.detail = std::move(detail);
    return r;
}

// A re-arm's answer: the port stays latched unless it went through.
Result rearm_result(std::size_t port, Status status, std::string detail) {
    Result r = refusal(status, std::move(detail));
    r.port = port;
    r.latched = status != Status::sent;
    return r;
}

std::string not_recorded(const std::string& why, const std::string& port) {
    return "the re-arm cannot be recorded (" + why + "); port " + port +
           " stays latched; try again once the state database takes writes";
}

}  // namespace

// One packet of an operation and what it does to the relays once it is out.
struct Gateway::Step {
    enum class Effect { none, relay, cards_unknown, port_unknown };
    orvane::commands::Request request;
    std::string what;
    std::chrono::milliseconds gap{0};
    Effect effect = Effect::none;
    std::uint64_t card = 0;  // Effect::relay: the card's id
    int relay = 0;
    RelayAction action = RelayAction::off;
    std::vector<std::uint64_t> unknown_cards{};  // Effect::cards_unknown: every relay of these (ids)
    std::string source = "sent";
    bool is_stop = false;
    std::int64_t pulse_ms = 0;  // an on that is a pulse of this length
    bool ends_pulse = false;    // an off that ends a pulse
};

// The packets of one request, answered when the last is done.
struct Gateway::Batch {
    std::string who;
    std::uint64_t port = 0;  // the port's id
    std::string port_name;
    std::int64_t queued_ms = 0;
    Clock::time_point queued = Clock::now();
    std::size_t remaining = 0;
    Outcome worst = Outcome::sent;
    std::error_code error;
    Reply reply;            // empty once answered (or for the gateway's own work)
    std::uint64_t card = 0;  // the id of the card the answer shows; 0: the port
};

// A stop's answer, held until its latch is on disk, or until the store
// says it cannot write: the stop went out and the latch holds in memory.
struct Gateway::HeldStop {
    bool released = false;
    std::optional<Result> answer;
    Reply reply;
    void release() {
        released = true;
        if (answer && reply) {
            std::exchange(reply, nullptr)(std::move(*answer));
        }
    }
    void give(Result r) {
        answer = std::move(r);
        if (released) {
            release();
        }
    }
};

Gateway::Gateway(boost::asio::io_context& io, const Config& config, StoreWriter& writer)
    : io_(io), config_(config), writer_(writer), pulse_ends_(writer.loaded().pulses) {
    const auto& latched = writer_.loaded().latched;
    for (const PortConfig& p : config_.ports) {
        ports_.push_back(std::make_unique<Port>());
        ports_.back()->config = &p;
        ports_.back()->id = next_id_++;
        ports_.back()->latched = std::find(latched.begin(), latched.end(), p.name) != latched.end();
    }
    std::copy_if(latched.begin(), latched.end(), std::back_inserter(latched_elsewhere_),
                 [this](const std::string& name) { return find_port(name) < 0; });
    const auto& stored = writer_.loaded().relays;
    const std::int64_t now = now_ms();
    for (const CardConfig& c : config_.cards) {
        Card card;
        card.config = &c;
        card.id = next_id_++;
        card.port = static_cast<std::size_t>(find_port(c.port));
        for (int r = 1; r <= relays_per_card; ++r) {
            Relay& relay = card.relay(r);
            relay.settings = &c.relays[static_cast<std::size_t>(r - 1)];
            relay.record = RelayRecord{c.name, r, RelayValue::unknown, now, "start", "gateway"};
            const auto it = std::find_if(stored.begin(), stored.end(), [&](const RelayRecord& s) {
                return s.card == c.name && s.relay == r;
            });
            if (it != stored.end()) {
                relay.record = *it;
            }
            relay.last_known = relay.record;
            relay.pulse_end = std::make_unique<boost::asio::steady_timer>(io);
            relay.max_on = std::make_unique<boost::asio::steady_timer>(io);
        }
        cards_.push_back(std::move(card));
    }
}

Gateway::~Gateway() { stop(); }

void Gateway::start() {
    writer_.start([this](const std::string& problem) { store_health(problem); });
    started_ = true;
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        open_line(i);
    }
}

void Gateway::open_line(std::size_t port) {
    Port& p = *ports_[port];
    PortLine::Options options;
    options.path = p.config->path;
    options.queue_limit = p.config->queue_limit;
    options.packet_time = packet_time;
    p.line = std::make_unique<PortLine>(
        options, [this](std::function<void()> f) { boost::asio::post(io_, std::move(f)); },
        [this, id = p.id](bool online, std::error_code error) {
            if (const int at = port_of(id); at >= 0) {
                on_port_status(static_cast<std::size_t>(at), online, error);
            }
        });
}

void Gateway::retire(std::unique_ptr<PortLine> line) {
    retiring_.emplace_back([line = std::move(line)] { line->stop(); });
}

void Gateway::stop() {
    for (const auto& p : ports_) {
        if (p->line) {
            p->line->stop();
        }
    }
    for (std::thread& t : retiring_) {
        t.join();
    }
    retiring_.clear();
}

int Gateway::port_of(std::uint64_t id) const {
    const auto it = std::find_if(ports_.begin(), ports_.end(), [id](const auto& p) { return p->id == id; });
    return it == ports_.end() ? -1 : static_cast<int>(it - ports_.begin());
}

int Gateway::card_of(std::uint64_t id) const {
    const auto it = std::find_if(cards_.begin(), cards_.end(), [id](const Card& c) { return c.id == id; });
    return it == cards_.end() ? -1 : static_cast<int>(it - cards_.begin());
}

void Gateway::port_device_gone(std::size_t port) {
    const Port& p = *ports_.at(port);
    if (!p.line) {
        return;
    }
    // The line ignores it while the port is closed.
    log_line("port " + p.config->name + " (" + p.config->path + "): udev says its device was removed");
    p.line->device_gone(std::make_error_code(std::errc::no_such_device));
}

void Gateway::port_device_back(std::size_t port) {
    const Port& p = *ports_.at(port);
    if (!p.line) {
        return;
    }
    // The line ignores it while the port is open.
    log_line("port " + p.config->name + " (" + p.config->path + "): udev says its device is there; opening it");
    p.line->reopen_now();
}

int Gateway::find_card(std::string_view name) const {
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        if (cards_[i].config->name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int Gateway::find_port(std::string_view name) const {
    for (std::size_t i = 0; i < config_.ports.size(); ++i) {
        if (config_.ports[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::size_t Gateway::store_waiting() const { return writer_.waiting(); }

Subscription Gateway::subscribe(Listener listener) { return feed_.subscribe(std::move(listener)); }

void Gateway::publish_port(std::size_t port) { feed_.publish(PortChanged{port}); }

void Gateway::store_health(const std::string& problem) {
    if (problem == store_problem_) {
        return;
    }
    if (problem.empty()) {
        log_line("the state database takes writes again; " + std::to_string(writer_.waiting()) +
                 " writes still to go");
    } else {
        log_line("the state database cannot be written: " + problem +
                 "; the gateway keeps what is not written in memory and tries again");
    }
    store_problem_ = problem;
    feed_.publish(StoreHealth{problem});
    if (problem.empty()) {
        return;
    }
    // A re-arm is answered only once it is on disk: refused now, the latch
    // stays. A stop's answer waits no longer: it went out, the latch holds.
    for (const auto& p : ports_) {
        if (p->rearm != 0) {
            writer_.cancel(p->rearm);
        }
    }
    for (const auto& weak : std::exchange(held_stops_, {})) {
        if (const auto held = weak.lock()) {
            held->release();
        }
    }
}

void Gateway::set_pulse_end(const PendingPulse& pulse, StoreWriter::Done done) {
    std::erase_if(pulse_ends_, [&](const PendingPulse& p) { return p.card == pulse.card && p.relay == pulse.relay; });
    pulse_ends_.push_back(pulse);
    writer_.write({PulseEndWrite{pulse}}, std::move(done));
}

void Gateway::clear_pulse_end(const std::string& card, int relay) {
    std::erase_if(pulse_ends_, [&](const PendingPulse& p) { return p.card == card && p.relay == relay; });
    writer_.write({PulseClearWrite{card, relay}});
}

void Gateway::record(Event event, const std::vector<RelayRecord>& changes, StoreWriter::Done done) {
    event.id = writer_.event_id();
    writer_.write({RecordWrite{event, changes}}, std::move(done));
    for (const RelayRecord& r : changes) {
        if (const int card = find_card(r.card); card >= 0) {
            feed_.publish(RelayChanged{static_cast<std::size_t>(card), r});
        }
    }
    feed_.publish(AuditEntry{std::move(event)});
}

void Gateway::set_port_relays_unknown(std::size_t port, const std::string& source, const std::string& who,
                                      std::vector<RelayRecord>& changes) {
    const std::int64_t now = now_ms();
    for (Card& c : cards_) {
        if (c.port != port) {
            continue;
        }
        for (Relay& r : c.relays) {
            r.record = RelayRecord{c.config->name, r.record.relay, RelayValue::unknown, now, source, who};
            changes.push_back(r.record);
        }
    }
}

std::chrono::milliseconds Gateway::interlock_offs(std::size_t card, int relay, std::vector<Step>& steps) const {
    const CardConfig& cc = *cards_[card].config;
    const auto* group = interlock_group(cc, relay);
    if (group == nullptr) {
        return std::chrono::milliseconds(0);
    }
    // The others off first, whatever the gateway believes they are: a
    // command queued earlier may still switch one on.
    for (const int other : *group) {
        if (other != relay) {
            steps.push_back(relay_step(card, other, RelayAction::off, "interlock"));
        }
    }
    return std::chrono::milliseconds(cc.interlock_wait_ms);
}

Gateway::Step Gateway::relay_step(std::size_t card, int relay, RelayAction action, const std::string& why) const {
    const CardConfig& cc = *cards_[card].config;
    Step s{relay_request(cc.address, action, relay),
           relay_command_text(cc.name, relay, action_name(action)) + (why.empty() ? "" : " (" + why + ")")};
    s.effect = Step::Effect::relay;
    s.card = cards_[card].id;
    s.relay = relay;
    s.action = action;
    return s;
}

void Gateway::switch_relays(const std::string& who, int card, const std::vector<RelayEffect>& changes, bool wait,
                            Reply reply) {
    relays(who, card, changes, 0, wait, std::move(reply));
}

void Gateway::switch_many(const std::string& who, const std::vector<CardEffects>& changes, bool wait, Reply reply) {
    // Each card's offs and ons apart, cards in the order given; a card
    // named twice is one card.
    struct CardPart {
        std::size_t card;
        std::vector<RelayEffect> offs;
        std::vector<RelayEffect> ons;
    };
    std::vector<CardPart> parts;
    for (const CardEffects& ce : changes) {
        if (ce.card < 0 || static_cast<std::size_t>(ce.card) >= cards_.size()) {
            return reply(refusal(Status::invalid, "no card " + std::to_string(ce.card)));
        }
        const auto card = static_cast<std::size_t>(ce.card);
        auto part = std::find_if(parts.begin(), parts.end(), [card](const CardPart& p) { return p.card == card; });
        if (part == parts.end()) {
            part = parts.insert(parts.end(), CardPart{card, {}, {}});
        }
        for (const RelayEffect& e : ce.changes) {
            if (e.relay < 1 || e.relay > relays_per_card) {
                return reply(refusal(Status::invalid, "card " + cards_[card].config->name + " has no relay " +
                                                          std::to_string(e.relay)));
            }
            (e.action == RelayAction::off ? part->offs : part->ons).push_back(e);
        }
    }

    // Every port's sequence is built before any is queued: a request that
    // contradicts itself sends nothing.
    struct PortPart {
        std::size_t port;
        std::vector<Step> steps;
        std::vector<std::pair<std::size_t, int>> switched;  // card, relay
        std::optional<Result> refused;                      // its ons, on a latched port
        std::string refused_what;
    };
    std::vector<PortPart> ports;
    for (std::size_t port = 0; port < ports_.size(); ++port) {
        PortPart pp{port, {}, {}, std::nullopt, {}};
        for (const CardPart& part : parts) {
            if (cards_[part.card].port != port) {
                continue;
            }
            // Offs are never refused.
            (void)card_steps(part.card, part.offs, 0, pp.steps);
            for (const RelayEffect& e : part.offs) {
                pp.switched.emplace_back(part.card, e.relay);
            }
        }
        for (const CardPart& part : parts) {
            if (cards_[part.card].port != port || part.ons.empty()) {
                continue;
            }
            std::vector<Step> ons;
            auto refused = card_steps(part.card, part.ons, 0, ons);
            if (refused && refused->status != Status::latched) {
                return reply(std::move(*refused));
            }
            if (refused) {
                // A latched port: its offs still go out, its ons are refused.
                for (const RelayEffect& e : part.ons) {
                    pp.refused_what += (pp.refused_what.empty() ? "" : ", ") +
                                       relay_step(part.card, e.relay, e.action, "").what;
                }
                pp.refused = std::move(refused);
                continue;
            }
            std::move(ons.begin(), ons.end(), std::back_inserter(pp.steps));
            for (const RelayEffect& e : part.ons) {
                pp.switched.emplace_back(part.card, e.relay);
            }
        }
        if (!pp.steps.empty() || pp.refused) {
            ports.push_back(std::move(pp));
        }
    }

    // The answer waits for every port's part; the first part (in port
    // order) that did not go out is what it says.
    struct Many {
        std::vector<std::optional<Result>> parts;
        std::size_t remaining = 0;
        std::vector<std::uint64_t> cards;  // ids, in the order asked
        Reply reply;
    };
    auto many = std::make_shared<Many>();
    many->parts.resize(ports.size());
    many->remaining = ports.size();
    many->reply = std::move(reply);
    for (const CardPart& part : parts) {
        many->cards.push_back(cards_[part.card].id);
    }
    const auto answer = [this, many] {
        Result out;
        out.recorded = true;
        bool failed = false;
        for (const auto& part : many->parts) {
            out.recorded = out.recorded && part->recorded;
            if (part->status == Status::queued) {
                out.status = failed ? out.status : Status::queued;
                out.position = std::max(out.position, part->position);
                out.expected_ms = std::max(out.expected_ms, part->expected_ms);
            } else if (part->status != Status::sent && !failed) {
                failed = true;
                out.status = part->status;
                out.detail = part->detail;
                out.port = part->port;
                out.rearm_first = part->rearm_first;
                out.retry_after_ms = part->retry_after_ms;
            }
        }
        for (const std::uint64_t id : many->cards) {
            if (const int at = card_of(id); at >= 0) {
                for (const Relay& relay : cards_[static_cast<std::size_t>(at)].relays) {
                    out.relays.push_back(relay.record);
                }
            }
        }
        std::exchange(many->reply, nullptr)(std::move(out));
    };
    if (ports.empty()) {
        return answer();
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        PortPart& pp = ports[i];
        const auto part_done = [many, i, answer](Result r) {
            many->parts[i] = std::move(r);
            if (--many->remaining == 0) {
                answer();
            }
        };
        if (pp.refused) {
            // Its row is the gateway's to write: the request as a whole
            // may have been recorded by another part.
            record_refusal(who, pp.refused_what, ports_[pp.port]->config->name, pp.refused->detail);
            pp.refused->recorded = true;
        }
        if (!pp.steps.empty()) {
            std::optional<Result> refused = std::move(pp.refused);
            const bool queued = submit(who, pp.port, std::move(pp.steps), wait,
                                       [part_done, refused](const Result& r) {
                                           part_done(refused && (r.status == Status::sent ||
                                                                 r.status == Status::queued)
                                                         ? *refused
                                                         : r);
                                       },
                                       -1);
            if (queued) {
                // The latest command for a relay wins over a pulse under way.
                for (const auto& [card, relay] : pp.switched) {
                    end_pulse(card, relay);
                }
            }
        } else {
            part_done(std::move(*pp.refused));
        }
    }
}

void Gateway::pulse(const std::string& who, int card, int relay, std::int64_t ms, bool wait, Reply reply) {
    relays(who, card, {RelayEffect{relay, RelayAction::on}}, ms, wait, std::move(reply));
}

std::optional<Result> Gateway::card_steps(std::size_t card_index, const std::vector<RelayEffect>& changes,
                                          std::int64_t pulse_ms, std::vector<Step>& steps) const {
    const Card& card = cards_[card_index];
    const CardConfig& cc = *card.config;
    const Port& port = *ports_[card.port];
    std::vector<const std::vector<int>*> groups_switched_on;
    for (const RelayEffect& change : changes) {
        if (change.action != RelayAction::off && port.latched) {
            Result r = refusal(Status::latched, "port " + port.config->name +
                                                    " is latched by an emergency stop; only off commands pass "
                                                    "until it is re-armed");
            r.port = card.port;
            r.rearm_first = true;
            return r;
        }
        const auto* group = change.action == RelayAction::off ? nullptr : interlock_group(cc, change.relay);
        std::chrono::milliseconds gap{0};
        if (group != nullptr) {
            if (std::find(groups_switched_on.begin(), groups_switched_on.end(), group) != groups_switched_on.end()) {
                return refusal(Status::invalid, "relays are interlocked: at most one of a group "
                                                "may be switched on in one request");
            }
            groups_switched_on.push_back(group);
            gap = interlock_offs(card_index, change.relay, steps);
        }
        Step s = relay_step(card_index, change.relay, change.action, "");
        s.gap = gap;
        if (pulse_ms > 0) {
            s.what = relay_command_text(cc.name, change.relay, "pulse " + std::to_string(pulse_ms) + " ms");
            s.pulse_ms = pulse_ms;
        }
        steps.push_back(std::move(s));
    }
    return std::nullopt;
}

void Gateway::relays(const std::string& who, int card_index, const std::vector<RelayEffect>& changes,
                     std::int64_t pulse_ms, bool wait, Reply reply) {
    const Card& card = cards_[static_cast<std::size_t>(card_index)];
    const CardConfig& cc = *card.config;
    const Port& port = *ports_[card.port];

    std::vector<Step> steps;
    if (auto refused = card_steps(static_cast<std::size_t>(card_index), changes, pulse_ms, steps)) {
        return reply(std::move(*refused));
    }
    const auto c = static_cast<std::size_t>(card_index);
    if (pulse_ms == 0) {
        if (submit(who, card.port, std::move(steps), wait, std::move(reply), card_index)) {
            // The latest command for a relay wins over a pulse under way.
            for (const RelayEffect& change : changes) {
                end_pulse(c, change.relay);
            }
        }
        return;
    }
    // The pulse's end is on disk before its relay goes on: queued once it is.
    const int relay = changes.front().relay;
    const auto expected = static_cast<std::int64_t>(port.line ? port.line->queue_length() + steps.size() : 0) *
                          packet_time.count();
    set_pulse_end({cc.name, relay, now_ms() + expected + pulse_ms},
                  [this, who, id = card.id, name = cc.name, relay, wait, steps = std::move(steps),
                   reply = std::move(reply)](bool) mutable {
                      const int at = card_of(id);
                      if (at < 0) {  // taken off by a reload meanwhile, its pulse ends with it
                          return reply(refusal(Status::offline,
                                               "card " + name + " was removed from the configuration"));
                      }
                      Card& cs = cards_[static_cast<std::size_t>(at)];
                      const Port& ps = *ports_[cs.port];
                      const bool pulsing = cs.relay(relay).pulsing();
                      if (ps.latched) {  // a stop came while the end was written
                          if (!pulsing) {
                              clear_pulse_end(cs.config->name, relay);
                          }
                          Result r = refusal(Status::latched,
                                             "port " + ps.config->name + " was latched by an emergency stop");
                          r.port = cs.port;
                          return reply(std::move(r));
                      }
                      if (!submit(who, cs.port, std::move(steps), wait, std::move(reply), at)) {
                          if (!pulsing) {
                              clear_pulse_end(cs.config->name, relay);
                          }
                          return;
                      }
                      cs.relay(relay).pulse_end->cancel();
                  });
}

void Gateway::raw_command(const std::string& who, int port_index, const orvane::commands::Request& request,
                          bool wait, Reply reply) {
    const auto port = static_cast<std::size_t>(port_index);
    const Port& p = *ports_[port];
    if (p.latched) {
        Result r = refusal(Status::latched, "port " + p.config->name +
                                                " is latched by an emergency stop; raw commands pass only once "
                                                "it is re-armed");
        r.port = port;
        r.rearm_first = true;
        return reply(std::move(r));
    }
    Step s{request, "raw " + orvane::commands::describe(request)};
    std::vector<Step> steps;
    std::vector<PortCard> on_port;
    for (std::size_t c = 0; c < cards_.size(); ++c) {
        if (cards_[c].port == port) {
            on_port.push_back({c, cards_[c].config->address});
        }
    }
    // What it does to the relays is the card model's: one relay switched,
    // or every relay of the cards it reaches unknown.
    const PortEffect effect = port_effect(request, on_port);
    if (const auto& switched = effect.switched) {
        s.effect = Step::Effect::relay;
        s.card = cards_[switched->card].id;
        s.relay = switched->relay.relay;
        s.action = switched->relay.action;
        // A frame that may switch an interlocked relay on goes through the
        // interlock as a relay request does. A toggle may, even of a relay
        // believed on: a command queued ahead of it, or the packet on the
        // line, may switch that relay off first.
        if (s.action != RelayAction::off) {
            s.gap = interlock_offs(switched->card, s.relay, steps);
        }
    } else if (!effect.unknown.empty()) {
        s.effect = Step::Effect::cards_unknown;
        for (const std::size_t c : effect.unknown) {
            s.unknown_cards.push_back(cards_[c].id);
        }
    }
    steps.push_back(std::move(s));
    submit(who, port, std::move(steps), wait, std::move(reply), -1);
}

void Gateway::emergency_stop(const std::string& who, int port_index, Reply reply) {
    const auto port = static_cast<std::size_t>(port_index);
    Port& p = *ports_[port];
    // Latched at once: nothing asked for after the stop may switch a relay
    // on. A re-arm still waiting for its row is overtaken.
    const bool latches = p.config->estop_latch && (!p.latched || p.rearm != 0);
    p.latched = p.latched || latches;
    if (p.rearm != 0) {
        writer_.cancel(std::exchange(p.rearm, 0));
    }
    // The latch goes to the store's thread while the stop is on its way:
    // the stop never waits for the disk. Its answer waits for the latch to
    // be on disk, unless the store cannot write (store_health).
    auto held = std::make_shared<HeldStop>();
    held->reply = std::move(reply);
    held->released = !latches || !store_problem_.empty();
    Step s{stop_request(), "emergency stop"};
    s.effect = Step::Effect::port_unknown;
    s.source = "estop";
    s.is_stop = true;
    submit(who, port, {std::move(s)}, true, [held](Result r) { held->give(std::move(r)); }, -1);
    if (latches) {
        writer_.write({LatchWrite{p.config->name, true}}, [held](bool) { held->release(); });
        std::erase_if(held_stops_, [](const std::weak_ptr<HeldStop>& w) { return w.expired(); });
        held_stops_.push_back(held);
        publish_port(port);
    }
}

void Gateway::emergency_stop_all(const std::string& who, Reply reply) {
    struct All {
        std::size_t remaining;
        Result result;
        Reply reply;
    };
    auto all = std::make_shared<All>(All{ports_.size(), Result{}, std::move(reply)});
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        emergency_stop(who, static_cast<int>(i), [this, all, id = ports_[i]->id](const Result& r) {
            const bool sent = r.status == Status::sent;
            if (!sent) {
                all->result.status = Status::offline;
                all->result.detail = "the stop did not reach every port";
            }
            // A port a reload took off meanwhile has no place in the answer.
            if (const int at = port_of(id); at >= 0) {
                all->result.ports.push_back(PortStop{static_cast<std::size_t>(at), sent});
            }
            if (--all->remaining == 0) {
                all->reply(std::move(all->result));
            }
        });
    }
}

void Gateway::rearm(const std::string& who, int port_index, Reply reply) {
    const auto port = static_cast<std::size_t>(port_index);
    Port& p = *ports_[port];
    // The latch is lifted only once that is on disk: a restart must not
    // find the port latched when the gateway said it was not... nor the
    // other way round, which is what a re-arm answered early could leave.
    if (!store_problem_.empty()) {
        return reply(rearm_result(port, Status::not_recorded, not_recorded(store_problem_, p.config->name)));
    }
    if (p.rearm != 0) {
        return reply(rearm_result(port, Status::latched, "a re-arm of port " + p.config->name + " is being recorded"));
    }
    const std::int64_t now = now_ms();
    Event e{writer_.event_id(), who, "re-arm", p.config->name, now, now, "done", ""};
    p.rearm = writer_.write(
        {LatchWrite{p.config->name, false}, RecordWrite{e, {}}},
        [this, id = p.id, name = p.config->name, e, reply = std::move(reply)](bool written) {
            const int at = port_of(id);
            if (at < 0) {
                Result r = refusal(Status::latched, "port " + name + " was reconfigured before the re-arm was recorded; "
                                                                  "re-arm it again");
                r.latched = true;
                return reply(std::move(r));
            }
            const auto now_at = static_cast<std::size_t>(at);
            Port& ps = *ports_[now_at];
            // A stop that came meanwhile took the ticket: its latch wins
            // (and its row follows this one on disk).
            const bool overtaken = ps.rearm == 0;
            ps.rearm = 0;
            if (overtaken) {
                return reply(rearm_result(now_at, Status::latched,
                                          "an emergency stop came before the re-arm was recorded; port " +
                                              ps.config->name + " stays latched"));
            }
            if (!written) {
                const std::string why = store_problem_.empty() ? "the store failed" : store_problem_;
                return reply(rearm_result(now_at, Status::not_recorded, not_recorded(why, ps.config->name)));
            }
            ps.latched = false;
            publish_port(now_at);
            feed_.publish(AuditEntry{e});
            reply(rearm_result(now_at, Status::sent, ""));
        },
        /*cancellable=*/true);
}

void Gateway::record_note(const std::string& who, const std::string& what, const std::string& port,
                          const std::string& result, const std::string& detail) {
    record_bounded(Event{0, who, what, port, now_ms(), std::nullopt, result, detail});
}

void Gateway::record_refusal(const std::string& who, const std::string& what, const std::string& port,
                             const std::string& reason) {
    record_bounded(Event{0, who, what, port, now_ms(), std::nullopt, "refused", reason});
}

void Gateway::record_bounded(Event event) {
    if (refusals_waiting_ >= refusals_held) {
        if (refusals_dropped_++ == 0) {
            log_line("refused commands come faster than the state database takes them; counting, not recording");
        }
        return;
    }
    if (refusals_dropped_ > 0) {
        event.error += " (and " + std::to_string(std::exchange(refusals_dropped_, 0)) + " refusals before it not recorded)";
    }
    ++refusals_waiting_;
    record(std::move(event), {}, [this](bool) { --refusals_waiting_; });
}

bool Gateway::submit(const std::string& who, std::size_t port, std::vector<Step> steps, bool wait,
                     Reply reply, int card_for_answer) {
    Port& p = *ports_[port];
    auto batch = std::make_shared<Batch>();
    batch->who = who;
    batch->port = p.id;
    batch->port_name = p.config->name;
    batch->queued_ms = now_ms();
    batch->remaining = steps.size();
    batch->reply = std::move(reply);
    batch->card = card_for_answer >= 0 ? cards_[static_cast<std::size_t>(card_for_answer)].id : 0;

    const std::size_t count = steps.size();
    const bool is_stop = count == 1 && steps.front().is_stop;
    std::vector<Job> jobs;
    for (Step& s : steps) {
        const auto gap = s.gap;
        const auto request = s.request;
        jobs.push_back(Job{request, gap, [this, batch, step = std::move(s)](const JobResult& r) {
                               step_done(batch, step, r);
                           }});
    }
    std::size_t position = 0;
    const Admission admitted =
        !p.line ? Admission::offline
                : is_stop ? p.line->emergency_stop(std::move(jobs.front()))
                  : p.line->submit(std::move(jobs), &position, /*beyond_limit=*/!batch->reply);
    if (admitted != Admission::queued && batch->reply) {
        Result r;
        r.port = port;
        if (admitted == Admission::full) {
            r.status = Status::full;
            r.detail = "port " + p.config->name + " has " + std::to_string(p.config->queue_limit) +
                       " commands waiting";
            r.retry_after_ms = static_cast<std::int64_t>(p.line->queue_length() + count) * packet_time.count();
        } else {
            r.status = Status::offline;
            r.detail = "port " + p.config->name + " (" + p.config->path +
                       ") is offline; the gateway keeps trying to open it";
        }
        batch->reply(std::move(r));
    }
    if (admitted != Admission::queued) {
        return false;
    }
    if (!wait && batch->reply) {
        Result r;
        r.status = Status::queued;
        r.position = position;
        r.expected_ms = static_cast<std::int64_t>(position + count) * packet_time.count();
        std::exchange(batch->reply, nullptr)(std::move(r));
    }
    return true;
}

void Gateway::step_done(const std::shared_ptr<Batch>& batch, const Step& step, const JobResult& r) {
    // The port may have been taken off by a reload, or moved to another
    // device, since: what its old line did is logged and touches no relay.
    const int port_index = port_of(batch->port);
    Port* p = port_index >= 0 ? ports_[static_cast<std::size_t>(port_index)].get() : nullptr;
    const int card_at = card_of(step.card);
    Event e{0, batch->who, step.what, batch->port_name, batch->queued_ms, std::nullopt, "", ""};
    std::vector<RelayRecord> changes;
    switch (r.outcome) {
    case Outcome::sent: {
        e.sent_ms = to_ms(r.started);
        e.result = "sent";
        if (p == nullptr) {
            break;
        }
        ++p->counters.packets_sent;
        if (step.is_stop) {
            const double latency = std::chrono::duration<double>(r.started_steady - batch->queued).count();
            PortCounters& n = p->counters;
            ++n.estops;
            n.estop_latency_sum += latency;
            for (std::size_t b = 0; b < n.latency_buckets.size(); ++b) {
                n.estop_latency_counts[b] += latency <= n.latency_buckets[b] ? 1 : 0;
            }
        }
        if (step.effect == Step::Effect::relay && card_at >= 0) {
            const auto c_at = static_cast<std::size_t>(card_at);
            Card& c = cards_[c_at];
            Relay& relay = c.relay(step.relay);
            RelayRecord& rec = relay.record;
            const RelayValue before = rec.state;
            rec = RelayRecord{c.config->name, step.relay, after(step.action, rec.state), *e.sent_ms, step.source,
                              batch->who};
            if (rec.state != RelayValue::unknown) {
                relay.last_known = rec;
            }
            changes.push_back(rec);
            after_switch(batch->who, c_at, step, before, *e.sent_ms);
        } else if (step.effect == Step::Effect::cards_unknown) {
            for (const std::uint64_t id : step.unknown_cards) {
                const int at = card_of(id);
                if (at < 0) {
                    continue;
                }
                Card& c = cards_[static_cast<std::size_t>(at)];
                for (Relay& relay : c.relays) {
                    relay.record = RelayRecord{c.config->name, relay.record.relay, RelayValue::unknown, *e.sent_ms,
                                               step.source, batch->who};
                    changes.push_back(relay.record);
                }
            }
        } else if (step.effect == Step::Effect::port_unknown) {
            set_port_relays_unknown(static_cast<std::size_t>(port_index), step.source, batch->who, changes);
        }
        break;
    }
    case Outcome::failed:
        if (p != nullptr) {
            ++p->counters.packets_failed;
        }
        e.result = "failed";
        e.error = r.error.message();
        break;
    case Outcome::cancelled:
        e.result = "cancelled";
        e.error = "cancelled by emergency stop";
        if (step.pulse_ms > 0 && card_at >= 0) {  // it never went on: nothing to end
            clear_pulse_end(cards_[static_cast<std::size_t>(card_at)].config->name, step.relay);
        }
        break;
    case Outcome::offline:
        e.result = "failed";
        e.error = "the port went offline: " + r.error.message();
        break;
    case Outcome::stopped:
        e.result = "not sent";
        e.error = p == nullptr ? "the port was taken off or moved by a new configuration" : "gateway stopping";
        break;
    }
    if (r.outcome != Outcome::sent && (batch->worst == Outcome::sent || batch->worst == Outcome::cancelled)) {
        batch->worst = r.outcome;
        batch->error = r.error;
    }
    if (--batch->remaining > 0 || !batch->reply) {
        record(e, changes);
        return;
    }
    Reply reply = std::move(batch->reply);
    Result answer;
    answer.recorded = true;
    const int answer_card = batch->card != 0 ? card_of(batch->card) : -1;
    if (answer_card >= 0) {
        answer.card = static_cast<std::size_t>(answer_card);
    } else if (p != nullptr) {
        answer.port = static_cast<std::size_t>(port_index);
    }
    if (batch->worst == Outcome::sent) {
        // What was reported as done survives a crash: the answer waits for
        // the last row, and with it every earlier one, to be on disk.
        if (answer_card >= 0) {
            for (const Relay& relay : cards_[static_cast<std::size_t>(answer_card)].relays) {
                answer.relays.push_back(relay.record);
            }
        } else {
            answer.sent_ms = e.sent_ms;
            answer.latched = p == nullptr || p->latched;
        }
        if (step.is_stop) {
            // A stop's answer waits for its latch only (emergency_stop),
            // which is on disk before this row: the stop went out.
            record(e, changes);
            return reply(std::move(answer));
        }
        record(e, changes, [reply = std::move(reply), answer = std::move(answer)](bool) { reply(answer); });
        return;
    }
    record(e, changes);
    switch (batch->worst) {
    case Outcome::sent:
        break;
    case Outcome::cancelled:
        answer.status = Status::cancelled;
        answer.detail = "cancelled by emergency stop";
        break;
    case Outcome::failed:
    case Outcome::offline:
        answer.status = Status::offline;
        answer.detail = "port " + batch->port_name + " failed: " + batch->error.message();
        break;
    case Outcome::stopped:
        if (p == nullptr) {
            answer.status = Status::offline;
            answer.detail = "port " + batch->port_name + " was taken off or moved by a new configuration";
            break;
        }
        answer.status = Status::stopping;
        answer.detail = "gateway stopping";
        break;
    }
    reply(std::move(answer));
}

void Gateway::after_switch(const std::string& who, std::size_t card, const Step& step, RelayValue before,
                           std::int64_t sent_ms) {
    Card& c = cards_[card];
    Relay& r = c.relay(step.relay);
    const RelayRecord& rec = r.record;
    const int relay = step.relay;

    if (step.ends_pulse) {
        clear_pulse_end(c.config->name, relay);
    }
    if (step.pulse_ms > 0) {
        // The end as it now stands; on a restart the relay is switched off.
        set_pulse_end({c.config->name, relay, sent_ms + step.pulse_ms});
        auto& timer = *r.pulse_end;
        timer.expires_after(std::chrono::milliseconds(step.pulse_ms));
        r.pulse_off_ms = sent_ms + step.pulse_ms;
        timer.async_wait([this, who, id = c.id, relay](const boost::system::error_code& ec) {
            const int at = card_of(id);
            if (!ec && at >= 0) {
                const auto now_at = static_cast<std::size_t>(at);
                cards_[now_at].relay(relay).pulse_off_ms.reset();
                switch_off(who, now_at, relay, "end of pulse", true);
            }
        });
    }

    // The maximum on-time runs from the moment the relay went on, however
    // it went on; a toggle of an unknown relay may have switched it on too.
    const std::int64_t max_on = r.settings->max_on_ms;
    const bool maybe_on = rec.state == RelayValue::on ||
                          (rec.state == RelayValue::unknown && step.action != RelayAction::off);
    if (max_on == 0 || !maybe_on) {
        r.max_on->cancel();
        r.max_on_off_ms.reset();
        return;
    }
    if (before == RelayValue::on && rec.state == RelayValue::on && r.timed()) {
        return;  // it was on already and is timed from then
    }
    time_max_on(card, relay, std::chrono::milliseconds(max_on));
}

void Gateway::time_max_on(std::size_t card, int relay, std::chrono::milliseconds after_ms) {
    Relay& r = cards_[card].relay(relay);
    r.max_on_off_ms = now_ms() + after_ms.count();
    r.max_on->expires_after(after_ms);
    r.max_on->async_wait([this, id = cards_[card].id, relay](const boost::system::error_code& ec) {
        const int at = card_of(id);
        if (!ec && at >= 0) {
            const auto now_at = static_cast<std::size_t>(at);
            cards_[now_at].relay(relay).max_on_off_ms.reset();
            switch_off("gateway", now_at, relay, "maximum on-time", false);
        }
    });
}

void Gateway::end_pulse(std::size_t card, int relay) {
    Card& c = cards_[card];
    Relay& r = c.relay(relay);
    if (!r.pulsing()) {
        return;  // nothing to end, and no row: spare the database a write
    }
    r.pulse_end->cancel();
    r.pulse_off_ms.reset();
    clear_pulse_end(c.config->name, relay);
    // The relay stays as it is until the newer command goes out; its end
    // time is gone now.
    feed_.publish(RelayChanged{card, r.record});
}

void Gateway::switch_off(const std::string& who, std::size_t card, int relay, const std::string& why,
                         bool ends_pulse) {
    Step off = relay_step(card, relay, RelayAction::off, why);
    off.ends_pulse = ends_pulse;
    std::vector<Step> steps;
    steps.push_back(std::move(off));
    submit(who, cards_[card].port, std::move(steps), true, nullptr, -1);
}

std::vector<Gateway::Step> Gateway::power_on_steps(std::size_t port) {
    std::vector<Step> steps;
    const Port& p = *ports_[port];
    const auto& pending = pulse_ends_;
    for (std::size_t c = 0; c < cards_.size(); ++c) {
        const Card& card = cards_[c];
        if (card.port != port) {
            continue;
        }
        // A pulse that was under way when the gateway stopped or the port
        // was lost: its relay goes off whatever the policy.
        const auto pulse_left = [&](int r) {
            return std::any_of(pending.begin(), pending.end(), [&](const PendingPulse& pp) {
                return pp.card == card.config->name && pp.relay == r;
            });
        };
        const auto known = [&](int r) -> const RelayRecord& {
            return card.relay(r).last_known;
        };
        // A latched port switches nothing on, not even to restore it.
        const auto restores_on = [&](int r) {
            return p.config->power_on == PowerOn::restore && !p.latched && !pulse_left(r) &&
                   known(r).state == RelayValue::on;
        };
        // Of an interlock group at most one goes on: the one switched on
        // last. Two switched on at the same moment (only a database written
        // by hand has them) are neither known to be last: both go off.
        const auto wins_its_group = [&](int r) {
            const auto* group = interlock_group(*card.config, r);
            if (group == nullptr) {
                return true;
            }
            return std::none_of(group->begin(), group->end(), [&](int other) {
                return other != r && restores_on(other) && known(other).since_ms >= known(r).since_ms;
            });
        };
        std::array<bool, relays_per_card> done{};
        for (int r = 1; r <= relays_per_card; ++r) {
            if (done[static_cast<std::size_t>(r - 1)]) {
                continue;  // switched off already, before another of its group went on
            }
            RelayAction action = RelayAction::off;
            std::string source = "start";
            std::string why;
            std::chrono::milliseconds gap{0};
            if (p.config->power_on == PowerOn::off) {
                why = "power-on: off";
            } else if (pulse_left(r)) {
                why = "end of a pulse cut short";
            } else if (restores_on(r) && wins_its_group(r)) {
                // As a relay request: the others of its group off first.
                std::vector<Step> offs;
                gap = interlock_offs(c, r, offs);
                for (Step& off : offs) {
                    auto& other_done = done[static_cast<std::size_t>(off.relay - 1)];
                    if (!other_done) {
                        other_done = true;
                        off.source = "start";
                        off.ends_pulse = pulse_left(off.relay);
                        steps.push_back(std::move(off));
                    }
                }
                action = RelayAction::on;
                source = "restored";
                why = "power-on: restore";
            } else if (restores_on(r)) {
                why = "power-on: restore, interlock";
            } else if (p.config->power_on == PowerOn::restore && known(r).state == RelayValue::off) {
                source = "restored";
                why = "power-on: restore";
            } else {
                continue;
            }
            Step s = relay_step(c, r, action, why);
            s.source = source;
            s.ends_pulse = pulse_left(r);
            s.gap = gap;
            done[static_cast<std::size_t>(r - 1)] = true;
            steps.push_back(std::move(s));
        }
    }
    return steps;
}

void Gateway::on_port_status(std::size_t port, bool online, std::error_code error) {
    Port& p = *ports_[port];
    p.online = online;
    publish_port(port);
    const std::int64_t now = now_ms();
    if (online) {
        log_line("port " + p.config->name + " (" + p.config->path + ") is open");
        record(Event{0, "gateway", "port online", p.config->name, now, std::nullopt, "online", ""}, {});
        // Relays recorded as on before a restart or before the port was lost
        // keep their maximum on-time, counted from when they went on, and
        // never longer than the limit from now: the wall clock may have
        // been set back since.
        for (std::size_t c = 0; c < cards_.size(); ++c) {
            for (const Relay& relay : cards_[c].relays) {
                const RelayRecord& r = relay.record;
                const std::int64_t max_on = relay.settings->max_on_ms;
                if (cards_[c].port == port && r.state == RelayValue::on && max_on > 0 && !relay.timed()) {
                    time_max_on(c, r.relay, remaining_on_time(r.since_ms, now, max_on));
                    feed_.publish(RelayChanged{c, r});  // its end time, for the page
                }
            }
        }
        auto steps = power_on_steps(port);
        if (!steps.empty()) {
            submit("gateway", port, std::move(steps), true, nullptr, -1);
        }
        return;
    }
    log_line("port " + p.config->name + " (" + p.config->path + ") is offline: " + error.message());
    std::vector<RelayRecord> changes;
    set_port_relays_unknown(port, "offline", "gateway", changes);
    record(Event{0, "gateway", "port offline", p.config->name, now, std::nullopt, "offline", error.message()},
           changes);
}

std::vector<std::string> Gateway::reconfigure(Config next) {
    if (auto keys = restart_keys(config_, next); !keys.empty()) {
        return keys;
    }
    if (next == config_) {
        // SIGHUP for the tokens alone: nothing to tell.
        log_line("configuration re-read: no change");
        return {};
    }
    const std::int64_t now = now_ms();
    // The old board points into `old` until it is rebuilt below; moving a
    // vector keeps its elements where they are.
    const Config old = std::exchange(config_, std::move(next));
    std::vector<std::unique_ptr<Port>> old_ports = std::exchange(ports_, {});
    std::vector<Card> old_cards = std::exchange(cards_, {});

    std::vector<std::size_t> to_open;  // new, or moved to another device
    std::vector<std::size_t> moved;
    for (const PortConfig& pc : config_.ports) {
        const auto it = std::find_if(old_ports.begin(), old_ports.end(),
                                     [&](const auto& p) { return p && p->config->name == pc.name; });
        if (it != old_ports.end() && (*it)->config->path == pc.path) {
            Port& kept = **it;
            if (kept.line && kept.config->queue_limit != pc.queue_limit) {
                kept.line->set_queue_limit(pc.queue_limit);
            }
            kept.config = &pc;
            ports_.push_back(std::move(*it));
            continue;
        }
        auto port = std::make_unique<Port>();
        port->config = &pc;
        port->id = next_id_++;
        if (it != old_ports.end()) {
            // Another device: the latch and the figures go with the name.
            // A re-arm still being written is overtaken, as by a stop.
            Port& was = **it;
            port->latched = was.latched;
            port->counters = was.counters;
            if (was.rearm != 0) {
                writer_.cancel(std::exchange(was.rearm, 0));
                writer_.write({LatchWrite{pc.name, true}});
            }
            moved.push_back(ports_.size());
        } else if (const auto was = std::find(latched_elsewhere_.begin(), latched_elsewhere_.end(), pc.name);
                   was != latched_elsewhere_.end()) {
            port->latched = true;
            latched_elsewhere_.erase(was);
        }
        to_open.push_back(ports_.size());
        ports_.push_back(std::move(port));
    }
    for (auto& gone : old_ports) {
        if (!gone) {
            continue;
        }
        if (gone->rearm != 0) {
            writer_.cancel(std::exchange(gone->rearm, 0));
        }
        if (gone->latched && find_port(gone->config->name) < 0) {
            latched_elsewhere_.push_back(gone->config->name);
        }
        if (gone->line) {
            retire(std::move(gone->line));
        }
    }

    // A card is the same card while its name, port and address are.
    std::vector<std::string> kept_cards;
    for (const CardConfig& cc : config_.cards) {
        const auto port = static_cast<std::size_t>(find_port(cc.port));
        const auto it = std::find_if(old_cards.begin(), old_cards.end(), [&](const Card& c) {
            return c.config != nullptr && c.config->name == cc.name && c.config->port == cc.port &&
                   c.config->address == cc.address;
        });
        if (it != old_cards.end()) {
            std::array<std::int64_t, relays_per_card> max_on_before{};
            for (int r = 1; r <= relays_per_card; ++r) {
                max_on_before[static_cast<std::size_t>(r - 1)] = it->relay(r).settings->max_on_ms;
            }
            Card card = std::move(*it);
            it->config = nullptr;
            card.config = &cc;
            card.port = port;
            for (int r = 1; r <= relays_per_card; ++r) {
                card.relay(r).settings = &cc.relays[static_cast<std::size_t>(r - 1)];
            }
            cards_.push_back(std::move(card));
            kept_cards.push_back(cc.name);
            retime(cards_.size() - 1, max_on_before, now);
            continue;
        }
        Card card;
        card.config = &cc;
        card.id = next_id_++;
        card.port = port;
        for (int r = 1; r <= relays_per_card; ++r) {
            Relay& relay = card.relay(r);
            relay.settings = &cc.relays[static_cast<std::size_t>(r - 1)];
            relay.record = RelayRecord{cc.name, r, RelayValue::unknown, now, "start", "gateway"};
            relay.last_known = relay.record;
            relay.pulse_end = std::make_unique<boost::asio::steady_timer>(io_);
            relay.max_on = std::make_unique<boost::asio::steady_timer>(io_);
        }
        cards_.push_back(std::move(card));
    }
    // The pulses of cards gone or replaced end with them: nothing is sent
    // for them now, nor at the next start.
    for (const Card& gone : old_cards) {
        if (gone.config == nullptr) {
            continue;
        }
        for (const Relay& r : gone.relays) {
            if (r.pulsing()) {
                log_line("card " + gone.config->name + " relay " + std::to_string(r.record.relay) +
                         ": the configuration no longer has this card; its pulse is left as it is");
            }
        }
    }
    std::vector<PendingPulse> dropped;
    std::copy_if(pulse_ends_.begin(), pulse_ends_.end(), std::back_inserter(dropped), [&](const PendingPulse& p) {
        return std::find(kept_cards.begin(), kept_cards.end(), p.card) == kept_cards.end();
    });
    for (const PendingPulse& p : dropped) {
        clear_pulse_end(p.card, p.relay);
    }
    old_cards.clear();  // their timers end here, with nothing left to fire
    old_ports.clear();

    for (const std::size_t p : moved) {
        // As when a device goes away: nothing is known of its relays until
        // the new device opens and the power-on policy runs.
        const Port& port = *ports_[p];
        log_line("port " + port.config->name + " moved to " + port.config->path);
        std::vector<RelayRecord> changes;
        set_port_relays_unknown(p, "offline", "gateway", changes);
        record(Event{0, "gateway", "port moved to " + port.config->path, port.config->name, now, std::nullopt,
                     "offline", ""},
               changes);
    }
    if (started_) {
        for (const std::size_t p : to_open) {
            open_line(p);
        }
    }
    writer_.set_retention(config_.retention);
    log_line("configuration re-read: " + std::to_string(ports_.size()) + " ports, " +
             std::to_string(cards_.size()) + " cards");
    feed_.publish(ConfigReloaded{});
    return {};
}

void Gateway::retime(std::size_t card, const std::array<std::int64_t, relays_per_card>& max_on_before,
                     std::int64_t now) {
    for (int r = 1; r <= relays_per_card; ++r) {
        Relay& relay = cards_[card].relay(r);
        const std::int64_t was = max_on_before[static_cast<std::size_t>(r - 1)];
        const std::int64_t limit = relay.settings->max_on_ms;
        if (limit == was) {
            continue;
        }
        if (limit == 0) {
            relay.max_on->cancel();
            relay.max_on_off_ms.reset();
            continue;
        }
        if (relay.record.state != RelayValue::on && !relay.timed()) {
            continue;
        }
        // A limit newly set runs from now; a changed one from when the relay
        // went on, as after a restart, and never longer than it from now.
        time_max_on(card, r,
                    was == 0 ? std::chrono::milliseconds(limit) : remaining_on_time(relay.record.since_ms, now, limit));
    }
}

}  // namespace orvaned
