#include "mqtt/mqtt_bridge.hpp"

#include "core/gateway.hpp"
#include "core/log.hpp"

#include <variant>

namespace orvaned {

namespace {

void log_mqtt(const std::string& line) { orvaned::log_line("mqtt: " + line); }

}  // namespace

MqttBridge::MqttBridge(const Config& config, Gateway& gateway)
    : config_(config), mqtt_(*config.mqtt), gateway_(gateway), topics_(config.mqtt->base_topic),
      discovery_(discovery_configs(config, topics_)), discovery_pattern_(discovery_subscription(*config.mqtt)),
      who_("mqtt:" + config.mqtt->client_id) {
    for (const DiscoveryConfig& d : discovery_) {
        announced_.insert(d.topic);
    }
    for (const CardConfig& c : config.cards) {
        for (int r = 1; r <= relays_per_card; ++r) {
            relay_states_.insert(topics_.relay_state(c.name, r));
        }
    }
}

std::variant<std::unique_ptr<MqttBridge>, std::string> MqttBridge::create(boost::asio::io_context& io,
                                                                          const Config& config, Gateway& gateway,
                                                                          std::optional<std::string> password) {
    std::unique_ptr<MqttBridge> b(new MqttBridge(config, gateway));
    const MqttConfig& m = *config.mqtt;
    MqttOptions o;
    o.host = m.host;
    o.port = m.port;
    o.client_id = m.client_id;
    o.username = m.username;
    o.password = std::move(password);
    o.ca_file = m.ca_file;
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

MqttBridge::~MqttBridge() { stop(); }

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
    client_->start();
}

void MqttBridge::stop() {
    if (client_ && client_->connected()) {
        // Nobody speaks for the ports once the gateway is gone.
        for (const PortConfig& p : gateway_.config().ports) {
            client_->publish(topics_.port_status(p.name), port_status_payload(false, false), true);
        }
        client_->publish(topics_.status(), "offline", true);
    }
    if (client_) {
        client_->stop();
    }
    feed_ = Subscription();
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
    announced_ = std::move(announced);
    relay_states_ = std::move(relay_states);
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
}

void MqttBridge::on_connected() {
    for (const std::string& pattern : topics_.command_subscriptions()) {
        client_->subscribe(pattern);
    }
    // Configurations announced earlier come back retained; those no longer
    // in the configuration are removed.
    client_->subscribe(discovery_pattern_);
    client_->subscribe(mqtt_.discovery_prefix + "/status");
    // Likewise the retained states of cards no longer configured.
    client_->subscribe(topics_.relay_state_subscription());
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
    if (msg.topic.compare(0, prefix.size(), prefix) == 0 && msg.topic.size() > suffix.size() &&
        msg.topic.compare(msg.topic.size() - suffix.size(), suffix.size(), suffix) == 0) {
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
    const ParsedCommand parsed = parse_command(topics_, msg.topic, msg.payload);
    if (!parsed.command && parsed.error.empty()) {
        return;
    }
    if (msg.retained) {
        // A command left retained on the broker would otherwise run at every
        // start, long after whoever sent it.
        clear_retained_command(msg.topic);
        return;
    }
    if (msg.payload.empty()) {
        if (const auto ours = cleared_commands_.find(msg.topic); ours != cleared_commands_.end()) {
            cleared_commands_.erase(ours);
            return;
        }
    }
    if (!parsed.command) {
        log_mqtt(msg.topic + ": " + parsed.error);
        return;
    }
    run(*parsed.command, msg.topic);
}

void MqttBridge::clear_retained_command(const std::string& topic) {
    log_mqtt("ignored a retained command on " + topic +
             " (commands must not be retained); removed it from the broker");
    cleared_commands_.insert(topic);
    client_->publish(topic, "", true);
}

void MqttBridge::run(const MqttCommand& c, const std::string& topic) {
    // Refusals and failures are logged; the state reaches MQTT through the
    // gateway's events.
    auto respond = [topic](const Result& r) {
        if (r.status != Status::sent && r.status != Status::queued) {
            log_mqtt(topic + ": " + r.detail);
        }
    };
    if (c.kind == MqttCommand::Kind::estop) {
        const int port = gateway_.find_port(c.name);
        if (port < 0) {
            return log_mqtt(topic + ": no port named \"" + c.name + "\"");
        }
        return gateway_.emergency_stop(who_, port, respond);
    }
    const int card = gateway_.find_card(c.name);
    if (card < 0) {
        return log_mqtt(topic + ": no card named \"" + c.name + "\"");
    }
    if (c.kind == MqttCommand::Kind::pulse) {
        return gateway_.pulse(who_, card, c.relay, c.pulse_ms, true, respond);
    }
    gateway_.switch_relays(who_, card, {RelayEffect{c.relay, c.action}}, true, respond);
}

}  // namespace orvaned
