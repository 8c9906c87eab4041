/*
 * Mirrors the gateway on an MQTT broker and turns incoming messages into gateway operations.
 * Gateway and scheduler events first update a remembered text in relays_, ports_ or schedules_ and
 * then go out as retained messages; the client drops what is published while disconnected, so
 * on_connected() sends everything again from that memory. on_message() sorts by topic: retained
 * leftovers of entities no longer configured are deleted, and commands go through parse_command()
 * to run(), whose callback turns an unsuccessful Result into a refusal. start() must fill the
 * memory before connecting; stop() must publish offline before stopping the client.
 */
#include "mqtt/mqtt_bridge.hpp"

#include "core/gateway.hpp"
#include "core/log.hpp"
#include "schedule/scenes.hpp"

#include <command_argument.hpp>
#include <nlohmann/json.hpp>
#include <printable.hpp>

#include <variant>

namespace orvaned {

namespace {

namespace cmd = orvane::commands;
using json = nlohmann::json;

void log_mqtt(const std::string& line) { orvaned::log_line("mqtt: " + line); }

// The most of a refused payload told back on <base>/error: enough to know
// it again, without echoing large messages whole.
constexpr std::size_t echoed_payload = 1024;
// While this many messages wait for the broker's acknowledgement, refusals
// are not published: a flood of bad commands must not pile messages up in
// memory. The relays' states and the ports' statuses still go.
constexpr std::size_t unacknowledged_bound = 100;

// An operation's answer as a refusal, or nothing when it went through.
std::optional<MqttRefusal> refusal_of(const Result& r, const MqttTopics& topics, const std::string& port) {
    // A queued operation counts as accepted, so nothing is told back while it waits. A status that
    // no case matches ends at the bottom as "failed".
    switch (r.status) {
    case Status::sent:
    case Status::queued:
        return std::nullopt;
    // With rearm_first set and port "p1", the detail gets a hint naming p1's re-arm topic; with an
    // empty port, as scenes pass, the detail goes out unchanged.
    case Status::latched:
        // A scene's refusal may come from any of its ports: its detail names it.
        return MqttRefusal{"latched", r.rearm_first && !port.empty()
                                          ? r.detail + " (publish on " + topics.port_rearm(port) + ")"
                                          : r.detail};
    case Status::full:
        return MqttRefusal{"queue_full", r.detail};
    case Status::offline:
        return MqttRefusal{"offline", r.detail};
    case Status::cancelled:
        return MqttRefusal{"cancelled", r.detail};
    case Status::stopping:
        return MqttRefusal{"stopping", r.detail};
    case Status::invalid:
        return MqttRefusal{"invalid", r.detail};
    case Status::not_recorded:
        return MqttRefusal{"not_recorded", r.detail};
    }
    return MqttRefusal{"failed", r.detail};
}

}  // namespace

// topics_ is declared before discovery_ in the class and so is built first, which the initialiser
// of discovery_ relies on. The bridge keeps references to config and gateway, so both must outlive
// it. client_ is still null here; create() sets it.
MqttBridge::MqttBridge(const Config& config, Gateway& gateway, Scheduler* schedules)
    : config_(config), mqtt_(*config.mqtt), gateway_(gateway), topics_(config.mqtt->base_topic),
      discovery_(discovery_configs(config, topics_)), discovery_pattern_(discovery_subscription(*config.mqtt)),
      who_("mqtt:" + config.mqtt->client_id), scheduler_(schedules) {
    for (const DiscoveryConfig& d : discovery_) {
        announced_.insert(d.topic);
    }
    // Relays count from 1. Hidden ones are included, so their retained states are not mistaken for
    // leftovers when the broker sends them back.
    for (const CardConfig& c : config.cards) {
        for (int r = 1; r <= relays_per_card; ++r) {
            relay_states_.insert(topics_.relay_state(c.name, r));
        }
    }
}

std::variant<std::unique_ptr<MqttBridge>, std::string> MqttBridge::create(boost::asio::io_context& io,
                                                                          const Config& config, Gateway& gateway,
                                                                          std::optional<std::string> password,
                                                                          Scheduler* schedules) {
    std::unique_ptr<MqttBridge> b(new MqttBridge(config, gateway, schedules));
    const MqttConfig& m = *config.mqtt;
    MqttOptions o;
    o.host = m.host;
    o.port = m.port;
    o.client_id = m.client_id;
    o.username = m.username;
    o.password = std::move(password);
    o.ca_file = m.ca_file;
    // The broker publishes this will when the connection breaks without a disconnect, so the
    // gateway reads as offline even after a crash; on_connected() overwrites it with "online".
    o.will_topic = b->topics_.status();
    o.will_payload = "offline";
    MqttBridge* self = b.get();
    auto made = MqttClient::create(io, o, {[self] { self->on_connected(); },
                                           [self](const MqttMessage& msg) { self->on_message(msg); }});
    if (auto* err = std::get_if<std::string>(&made)) {
        return *err;
    }
    b->client_ = std::move(std::get<std::unique_ptr<MqttClient>>(made));
    return b;
}

MqttBridge::~MqttBridge() {
    // Expires the weak pointers held by run()'s callbacks first, so an answer that arrives during
    // or after the teardown returns without touching the bridge.
    alive_.reset();
    stop();
}

// The publishes made here reach nobody, as the client is not connected yet; they serve to fill
// ports_ and relays_, which publish_all() sends once the broker accepts us.
void MqttBridge::start() {
    // The state now, then every change.
    for (std::size_t p = 0; p < gateway_.port_count(); ++p) {
        publish_port(p);
    }
    for (const Card& c : gateway_.cards()) {
        for (const Relay& r : c.relays) {
            publish_relay(c.config->name, r.record.relay, relay_value_name(r.record.state));
        }
    }
    feed_ = gateway_.subscribe([this](const GatewayEvent& event) { on_event(event); });
    if (scheduler_ != nullptr) {
        refresh_schedules();
        schedule_feed_ = scheduler_->subscribe([this](const ScheduleEvent& event) { on_schedule_event(event); });
    }
    // Last, so that on_connected() finds the states, the schedules and both subscriptions in
    // place.
    client_->start();
}

void MqttBridge::stop() {
    if (client_ && client_->connected()) {
        // Nobody speaks for the ports once the gateway is gone.
        for (const PortConfig& p : gateway_.config().ports) {
            client_->publish(topics_.port_status(p.name), port_status_payload(false, false), true);
        }
        // A clean disconnect makes the broker discard the will, so "offline" is published
        // explicitly. It must precede client_->stop(), which waits for the acknowledgements and
        // then disconnects.
        client_->publish(topics_.status(), "offline", true);
    }
    // client_ is null when create() failed and the half-made bridge is being destroyed.
    if (client_) {
        client_->stop();
    }
    feed_ = Subscription();
    schedule_feed_ = Subscription();
}

void MqttBridge::publish_relay(const std::string& card, int relay, const std::string& state) {
    relays_[{card, relay}] = state;
    client_->publish(topics_.relay_state(card, relay), relay_state_payload(state), true);
}

void MqttBridge::publish_port(const std::string& port, const std::string& status) {
    ports_[port] = status;
    client_->publish(topics_.port_status(port), status, true);
}

void MqttBridge::publish_port(std::size_t port) {
    const Port& p = gateway_.port_at(port);
    publish_port(p.config->name, port_status_payload(p.online, p.latched));
}

void MqttBridge::on_event(const GatewayEvent& event) {
    if (const auto* relay = std::get_if<RelayChanged>(&event)) {
        publish_relay(relay->relay.card, relay->relay.relay, relay_value_name(relay->relay.state));
    } else if (const auto* port = std::get_if<PortChanged>(&event)) {
        publish_port(port->port);
    } else if (std::holds_alternative<ConfigReloaded>(event)) {
        reannounce();
    }
}

void MqttBridge::on_schedule_event(const ScheduleEvent& event) {
    if (const auto* changed = std::get_if<ScheduleChanged>(&event)) {
        if (const auto s = scheduler_->schedule(changed->name)) {
            publish_schedule(*s);
        }
        return;
    }
    // Read anew with the configuration, whose ConfigReloaded announces
    // their entities; here what the scheduler now has.
    refresh_schedules();
    publish_schedules();
}

void MqttBridge::publish_schedules() {
    for (const auto& [name, state] : schedules_) {
        client_->publish(topics_.schedule_enabled(name), state.first, true);
        client_->publish(topics_.schedule_next(name), state.second, true);
    }
}

void MqttBridge::publish_schedule(const ScheduleState& s) {
    auto& published = schedules_[s.name];
    published = {std::string(schedule_enabled_payload(s.enabled)), schedule_next_payload(s)};
    // The bridge subscribes to these topics too, so its own message comes back; on_message() would
    // delete it if the topic were missing from schedule_states_.
    schedule_states_.insert(topics_.schedule_enabled(s.name));
    schedule_states_.insert(topics_.schedule_next(s.name));
    client_->publish(topics_.schedule_enabled(s.name), published.first, true);
    client_->publish(topics_.schedule_next(s.name), published.second, true);
}

// Collects the new topics apart from the old ones, so that the difference can be cleared: if
// schedule_states_ holds the topics of a and b and the scheduler now has only b, both topics of a
// get an empty retained message. While disconnected that is dropped, and on_message() clears them
// when the next connection delivers them.
void MqttBridge::refresh_schedules() {
    std::set<std::string> topics;
    std::map<std::string, std::pair<std::string, std::string>> states;
    for (const ScheduleState& s : scheduler_->schedules()) {
        topics.insert(topics_.schedule_enabled(s.name));
        topics.insert(topics_.schedule_next(s.name));
        states[s.name] = {std::string(schedule_enabled_payload(s.enabled)), schedule_next_payload(s)};
    }
    for (const std::string& topic : schedule_states_) {
        if (topics.count(topic) == 0) {
            // An empty retained message makes the broker delete what it retains on the topic.
            client_->publish(topic, "", true);
        }
    }
    schedule_states_ = std::move(topics);
    schedules_ = std::move(states);
}

// Builds the new topic sets first, clears the topics found only in the old ones, then replaces
// sets and maps and publishes everything. The clearing has to come before the replacement, since
// the old sets and ports_ are what tells which topics to clear.
void MqttBridge::reannounce() {
    const Config& config = gateway_.config();
    discovery_ = discovery_configs(config, topics_);
    std::set<std::string> announced;
    for (const DiscoveryConfig& d : discovery_) {
        announced.insert(d.topic);
    }
    std::set<std::string> relay_states;
    for (const CardConfig& c : config.cards) {
        for (int r = 1; r <= relays_per_card; ++r) {
            relay_states.insert(topics_.relay_state(c.name, r));
        }
    }
    // What is no longer configured is removed from the broker now (when
    // connected; else at the next connection, as at a start).
    for (const std::string& topic : announced_) {
        if (announced.count(topic) == 0) {
            client_->publish(topic, "", true);
        }
    }
    for (const std::string& topic : relay_states_) {
        if (relay_states.count(topic) == 0) {
            client_->publish(topic, "", true);
        }
    }
    for (const auto& [port, status] : ports_) {
        if (gateway_.find_port(port) < 0) {
            client_->publish(topics_.port_status(port), "", true);
        }
    }
    if (scheduler_ != nullptr) {
        refresh_schedules();
    }
    announced_ = std::move(announced);
    relay_states_ = std::move(relay_states);
    // Emptied rather than updated in place: an entry left for a removed card or port would make
    // publish_all() bring back the retained message just deleted.
    relays_.clear();
    ports_.clear();
    for (std::size_t p = 0; p < gateway_.port_count(); ++p) {
        const Port& port = gateway_.port_at(p);
        ports_[port.config->name] = port_status_payload(port.online, port.latched);
    }
    for (const Card& c : gateway_.cards()) {
        for (const Relay& r : c.relays) {
            relays_[{c.config->name, r.record.relay}] = relay_value_name(r.record.state);
        }
    }
    publish_all();
}

// Runs on each connection, when Home Assistant reports "online" and after a reload. It reads only
// the remembered values, and repeating it still leaves one retained message per topic, because
// each replaces the one before.
void MqttBridge::publish_all() {
    for (const DiscoveryConfig& d : discovery_) {
        client_->publish(d.topic, d.payload, true);
    }
    for (const auto& [port, status] : ports_) {
        client_->publish(topics_.port_status(port), status, true);
    }
    for (const auto& [key, state] : relays_) {
        client_->publish(topics_.relay_state(key.first, key.second), relay_state_payload(state), true);
    }
    publish_schedules();
}

void MqttBridge::on_connected() {
    // The client connects with a clean session, so the broker forgets the subscriptions and they
    // are made anew each time.
    for (const std::string& pattern : topics_.command_subscriptions()) {
        client_->subscribe(pattern);
    }
    // Configurations announced earlier come back retained; those no longer
    // in the configuration are removed.
    client_->subscribe(discovery_pattern_);
    client_->subscribe(mqtt_.discovery_prefix + "/status");
    // Likewise the retained states of cards no longer configured.
    client_->subscribe(topics_.relay_state_subscription());
    for (const std::string& pattern : topics_.schedule_state_subscriptions()) {
        client_->subscribe(pattern);
    }
    // Echoes due on the previous connection will not arrive on this one; an entry left over would
    // swallow a genuine empty message later.
    cleared_commands_.clear();
    client_->publish(topics_.status(), "online", true);
    publish_all();
}

void MqttBridge::on_message(const MqttMessage& msg) {
    if (msg.topic == mqtt_.discovery_prefix + "/status") {
        if (msg.payload == "online") {  // Home Assistant (re)started
            publish_all();
        }
        return;
    }
    const std::string prefix = mqtt_.discovery_prefix + "/";
    const std::string_view suffix = "/config";
    // The size test comes before the subtraction, which would wrap round for a topic shorter than
    // "/config".
    if (msg.topic.compare(0, prefix.size(), prefix) == 0 && msg.topic.size() > suffix.size() &&
        msg.topic.compare(msg.topic.size() - suffix.size(), suffix.size(), suffix) == 0) {
        // An empty payload is the echo of a removal, ours or another's. Answering it with another
        // empty message would bring that one back here too, and so on without end.
        if (!msg.payload.empty() && announced_.count(msg.topic) == 0) {
            log_mqtt("removing " + msg.topic + ": no longer in the configuration");
            client_->publish(msg.topic, "", true);
        }
        return;
    }
    if (topics_.is_relay_state(msg.topic)) {
        if (!msg.payload.empty() && relay_states_.count(msg.topic) == 0) {
            log_mqtt("removing " + msg.topic + ": no longer in the configuration");
            client_->publish(msg.topic, "", true);
        }
        return;
    }
    if (topics_.is_schedule_state(msg.topic)) {
        if (!msg.payload.empty() && schedule_states_.count(msg.topic) == 0) {
            log_mqtt("removing " + msg.topic + ": no longer in the configuration");
            client_->publish(msg.topic, "", true);
        }
        return;
    }
    const ParsedCommand parsed = parse_command(topics_, msg.topic, msg.payload);
    if (!parsed.command && !parsed.refusal) {
        return;
    }
    // The broker sets this flag on messages it had stored before the subscription. A command sent
    // live arrives without it even if its sender asked for retention, and so still runs.
    if (msg.retained) {
        // A command left retained on the broker would otherwise run at every
        // start, long after whoever sent it.
        clear_retained_command(msg);
        return;
    }
    if (msg.payload.empty()) {
        // One echo uses up one entry. The multiset counts them, so two removals on a topic absorb
        // two empty messages, and a third is treated like any other message.
        if (const auto ours = cleared_commands_.find(msg.topic); ours != cleared_commands_.end()) {
            cleared_commands_.erase(ours);
            return;
        }
    }
    if (!parsed.command) {
        return refuse(msg, *parsed.refusal, port_of_card(parsed.card));
    }
    run(*parsed.command, msg);
}

void MqttBridge::clear_retained_command(const MqttMessage& msg) {
    log_mqtt("ignored a retained command on " + msg.topic +
             " (commands must not be retained); removed it from the broker");
    // Entered before the publish, so that the echo is recognised when it arrives.
    cleared_commands_.insert(msg.topic);
    client_->publish(msg.topic, "", true);
    // Not refuse(), which would write a second log line for the same message.
    tell_refusal(msg,
                 {"retained", "ignored a retained command (commands must not be retained); removed it from the broker"},
                 "", false);
}

std::string MqttBridge::port_of_card(const std::string& card) const {
    const int c = gateway_.find_card(card);
    return c < 0 ? "" : gateway_.cards()[static_cast<std::size_t>(c)].config->port;
}

void MqttBridge::refuse(const MqttMessage& msg, const MqttRefusal& refusal, const std::string& port, bool recorded) {
    log_mqtt(msg.topic + ": " + refusal.detail);
    tell_refusal(msg, refusal, port, recorded);
}

void MqttBridge::tell_refusal(const MqttMessage& msg, const MqttRefusal& refusal, const std::string& port,
                              bool recorded) {
    if (!recorded) {
        // The audit row comes before the bound below, so a refusal that is not published for want
        // of room is still recorded.
        gateway_.record_refusal(who_, cmd::printable(msg.topic, 256) + " " + cmd::in_quotes(msg.payload, 64), port,
                                refusal.detail);
    }
    // With 99 messages waiting the refusal is still sent, with 100 it is not.
    if (client_->unacknowledged() >= unacknowledged_bound) {
        return;
    }
    // Cutting at 1024 bytes can split a multi-byte character; the replace handler below covers
    // that too, where the default one would throw.
    const json error = {{"topic", msg.topic},
                        {"payload", msg.payload.substr(0, echoed_payload)},
                        {"error", refusal.code},
                        {"detail", refusal.detail}};
    // Bytes that are not UTF-8 (JSON has no place for them) become U+FFFD.
    client_->publish(topics_.error(), error.dump(-1, ' ', false, json::error_handler_t::replace), false);
}

// Each branch resolves the name first and refuses an unknown one itself. Past that point the
// outcome arrives through the callback from respond(), which publishes nothing when the operation
// was accepted.
void MqttBridge::run(const MqttCommand& c, const MqttMessage& msg) {
    // The state reaches MQTT through the gateway's events; what does not go
    // through is told back.
    const auto respond = [this, &msg](const std::string& port) {
        // The answer may come after on_message() has returned, so the callback copies msg and
        // port. alive is tested before the bridge is used.
        return [this, alive = std::weak_ptr<bool>(alive_), msg, port](const Result& r) {
            if (alive.expired()) {
                return;
            }
            if (const auto refusal = refusal_of(r, topics_, port)) {
                refuse(msg, *refusal, port, r.recorded);
            }
        };
    };
    if (c.kind == MqttCommand::Kind::schedule_enabled) {
        if (scheduler_ == nullptr || !scheduler_->schedule(c.name)) {
            return refuse(msg, {"unknown_schedule", "no schedule named \"" + c.name + "\""}, "");
        }
        return scheduler_->set_enabled(who_, c.name, c.enabled, respond(""));
    }
    if (c.kind == MqttCommand::Kind::scene) {
        if (gateway_.config().scene_named(c.name) == nullptr) {
            return refuse(msg, {"unknown_scene", "no scene named \"" + c.name + "\""}, "");
        }
        return apply_scene(gateway_, who_, c.name, true, respond(""));
    }
    if (c.kind == MqttCommand::Kind::estop || c.kind == MqttCommand::Kind::rearm) {
        const int port = gateway_.find_port(c.name);
        if (port < 0) {
            return refuse(msg, {"unknown_port", "no port named \"" + c.name + "\""}, "");
        }
        if (c.kind == MqttCommand::Kind::rearm) {
            return gateway_.rearm(who_, port, respond(c.name));
        }
        return gateway_.emergency_stop(who_, port, respond(c.name));
    }
    const int card = gateway_.find_card(c.name);
    if (card < 0) {
        return refuse(msg, {"unknown_card", "no card named \"" + c.name + "\""}, "");
    }
    const CardConfig& cc = *gateway_.cards()[static_cast<std::size_t>(card)].config;
    if (c.kind == MqttCommand::Kind::pulse) {
        std::int64_t ms = c.pulse_ms;
        // Zero stands for no length given: with a pulse_ms of 500 configured, a press becomes 500
        // ms; without one it is refused. Relay numbers start at 1, so relay 3 is relays[2].
        if (ms == 0) {  // pressed: the relay's own length
            const auto& own = cc.relays[static_cast<std::size_t>(c.relay - 1)].pulse_ms;
            if (!own) {
                return refuse(msg,
                              {"bad_payload", "relay " + std::to_string(c.relay) + " of card " + cc.name +
                                                  " has no pulse_ms of its own; send the milliseconds (" +
                                                  cmd::range_text(cmd::Kind::duration) + ")"},
                              cc.port);
            }
            ms = *own;
        }
        return gateway_.pulse(who_, card, c.relay, ms, true, respond(cc.port));
    }
    gateway_.switch_relays(who_, card, {RelayEffect{c.relay, c.action}}, true, respond(cc.port));
}

}  // namespace orvaned
