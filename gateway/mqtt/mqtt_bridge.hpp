// The gateway on MQTT: follows the gateway's events to publish relay states
// and port statuses, announces the entities to Home Assistant, and turns
// messages on the command topics into the gateway's operations.
#ifndef ORVANE_GATEWAY_MQTT_BRIDGE_HPP
#define ORVANE_GATEWAY_MQTT_BRIDGE_HPP

#include "config/config.hpp"
#include "core/events.hpp"
#include "mqtt/ha_discovery.hpp"
#include "mqtt/mqtt_client.hpp"
#include "mqtt/mqtt_topics.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

namespace orvaned {

class Gateway;

class MqttBridge {
public:
    // `config.mqtt` must be set; `password` is the password file's content.
    static std::variant<std::unique_ptr<MqttBridge>, std::string> create(boost::asio::io_context& io,
                                                                         const Config& config, Gateway& gateway,
                                                                         std::optional<std::string> password);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // Follows the gateway and connects to the broker.
    void start();
    // Publishes "offline" for every port and for the gateway, waits (within
    // a bound) for the broker to take them, and disconnects.
    void stop();

private:
    MqttBridge(const Config& config, Gateway& gateway);

    void on_event(const GatewayEvent& event);
    // After a new configuration: what is announced and published follows it.
    void reannounce();
    void publish_port(std::size_t port);
    void on_connected();
    void on_message(const MqttMessage& message);
    void run(const MqttCommand& command, const MqttMessage& message);
    void clear_retained_command(const MqttMessage& message);
    // A command not carried out: logged, published on <base>/error and
    // recorded in the audit log (unless the gateway already has its row).
    void refuse(const MqttMessage& message, const MqttRefusal& refusal, const std::string& port,
                bool recorded = false);
    void tell_refusal(const MqttMessage& message, const MqttRefusal& refusal, const std::string& port,
                      bool recorded);
    void publish_all();
    void publish_relay(const std::string& card, int relay, const std::string& state);
    void publish_port(const std::string& port, const std::string& status);
    // The port of the card of that name, "" when there is none.
    [[nodiscard]] std::string port_of_card(const std::string& card) const;

    const Config& config_;
    const MqttConfig& mqtt_;
    Gateway& gateway_;
    MqttTopics topics_;
    std::vector<DiscoveryConfig> discovery_;
    std::set<std::string> announced_;  // the topics of discovery_
    std::set<std::string> relay_states_;  // the state topics of the configured cards
    // Commands this gateway removed from the broker: the empty message that
    // removes one also reaches us, live, and is no command.
    std::multiset<std::string> cleared_commands_;
    std::string discovery_pattern_;
    std::string who_;  // the audit log's name for commands from MQTT
    // What the gateway last said, published again on every connection.
    std::map<std::pair<std::string, int>, std::string> relays_;
    std::map<std::string, std::string> ports_;
    Subscription feed_;
    std::unique_ptr<MqttClient> client_;
    // Cleared when the bridge goes: an operation's answer may come later.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvaned

#endif
