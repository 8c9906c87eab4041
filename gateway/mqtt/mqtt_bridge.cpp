#include "mqtt/mqtt_bridge.hpp"

#include "core/log.hpp"

#include "core/gateway.hpp"

#include <nlohmann/json.hpp>


namespace orvaned {

using json = nlohmann::json;

namespace {

void log_mqtt(const std::string& line) { orvaned::log_line("mqtt: " + line); }

}  // namespace

// The bridge's place among the gateway's event-feed clients.
class MqttBridge::Feed : public StreamPeer {
public:
    explicit Feed(MqttBridge& bridge) : bridge_(bridge) {}
    void send(std::string text) override { bridge_.on_feed(text); }

private:
    MqttBridge& bridge_;
};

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
    feed_ = std::make_shared<Feed>(*this);
    gateway_.subscribe(feed_);  // the state now, then every change
    client_->start();
}

void MqttBridge::stop() {
    if (client_ && client_->connected()) {
        // Nobody speaks for the ports once the gateway is gone.
        for (const PortConfig& p : config_.ports) {
            client_->publish(topics_.port_status(p.name), port_status_payload(false, false), true);
        }
        client_->publish(topics_.status(), "offline", true);
    }
    if (client_) {
        client_->stop();
    }
    feed_.reset();
}

void MqttBridge::publish_relay(const std::string& card, int relay, const std::string& state) {
    relays_[{card, relay}] = state;
    client_->publish(topics_.relay_state(card, relay), relay_state_payload(state), true);
}

void MqttBridge::publish_port(const std::string& port, const std::string& status) {
    ports_[port] = status;
    client_->publish(topics_.port_status(port), status, true);
}

void MqttBridge::on_feed(const std::string& text) {
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object()) {
        return;
    }
    const auto type = j.value("type", "");
    const auto port = [this](const json& p) {
        publish_port(p.at("name").get<std::string>(),
                     port_status_payload(p.at("online").get<bool>(), p.at("latched").get<bool>()));
    };
    if (type == "state") {
        for (const json& p : j.at("ports")) {
            port(p);
        }
        for (const json& c : j.at("cards")) {
            for (const json& r : c.at("relays")) {
                publish_relay(c.at("name").get<std::string>(), r.at("number").get<int>(),
                              r.at("state").get<std::string>());
            }
        }
    } else if (type == "relay") {
        const json& r = j.at("relay");
        publish_relay(j.at("card").get<std::string>(), r.at("number").get<int>(), r.at("state").get<std::string>());
    } else if (type == "port") {
        port(j.at("port"));
    }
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
    // Failures are logged; the answer's state reaches MQTT through the feed.
    auto respond = [topic](const HttpResponse& r) {
        if (r.status >= 300) {
            const json body = json::parse(r.body, nullptr, false);
            log_mqtt(topic + ": " + (body.is_object() ? body.value("detail", r.body) : r.body));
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
